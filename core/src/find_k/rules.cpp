/*
 * Turns a fold-by-candidate grid of scores into a mean and a standard error per candidate with
 * column_mean_se, then picks a candidate from the means map with the maximum rule or the
 * one-standard-error rule. select_bic runs a single fit on all rows with pls1_fit_impl. It then
 * rebuilds the response the loop saw and removes each component's q times t from it in turn. Each
 * residual sum of squares becomes a BIC score, and bic_pick chooses k from those scores.
 */
#include "find_k/rules.h"

#include <cmath>
#include <limits>
#include <utility>

#include "fit.h"
#include "linalg.h"
#include "standardize.h"

namespace zarnet::find_k {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct MeanSe {
  double mean;
  double se;
};

// Mean and standard error of the finite entries of one grid column.
MeanSe column_mean_se(const std::vector<std::vector<double>>& grid, std::size_t c) {
  // Starting at -0.0, not 0.0, keeps the sum bit-identical to the sum of the terms alone: a column
  // of -0.0 scores stays -0.0 instead of becoming +0.0.
  double sum = -0.0;
  std::size_t j = 0;
  for (const auto& row : grid) {
    const double s = row[c];
    if (std::isfinite(s)) {
      sum += s;
      ++j;
    }
  }
  // With no finite score the mean is NaN, so the maximum rule skips this candidate.
  if (j == 0) return {kNaN, kNaN};
  const double jd = static_cast<double>(j);
  const double mean = sum / jd;
  double ss = -0.0;
  for (const auto& row : grid) {
    const double s = row[c];
    if (std::isfinite(s)) {
      const double d = s - mean;
      ss += d * d;
    }
  }
  // One finite score: SS is exactly 0, so the divisor 1 gives SE 0.
  const double dof = j >= 2 ? jd - 1.0 : 1.0;
  // Example: finite scores 0.2 and 0.4 give mean 0.3, SS 0.02 and dof 1, so SE = sqrt(0.02) /
  // sqrt(2) = 0.1.
  return {mean, std::sqrt(ss / dof) / std::sqrt(jd)};
}

}  // namespace

Aggregate aggregate_and_pick(const std::vector<std::vector<double>>& grid, std::span<const std::uint64_t> candidates,
                             bool one_se) {
  ZARNET_ASSERT(!candidates.empty(), "aggregate_and_pick: the candidate list is empty");
  for (const auto& row : grid) {
    ZARNET_ASSERT(row.size() == candidates.size(), "aggregate_and_pick: a grid row has another length than the candidates");
  }
  Aggregate out;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const MeanSe m = column_mean_se(grid, c);
    out.means.emplace(candidates[c], m.mean);
    out.std_errors.emplace(candidates[c], m.se);
  }

  // Maximum rule: ties go to the larger key.
  std::optional<std::uint64_t> best;
  // This value is read only after best is set, so its start never decides a pick.
  double best_mean = 0.0;
  for (const auto& [key, mean] : out.means) {
    if (!std::isfinite(mean)) continue;
    // Using >= lets a later equal mean replace the earlier one.
    if (!best || mean >= best_mean) {
      best = key;
      best_mean = mean;
    }
  }
  // This is the answer when no candidate has a finite mean.
  out.selected = candidates.front();
  if (!best) return out;
  if (!one_se) {
    out.selected = *best;
    return out;
  }
  // Example: best mean 0.50 with SE 0.05 gives threshold 0.45, and the first key whose finite mean
  // is at least 0.45 wins, even a key below best. When SE(best) is finite, best itself passes, so
  // the loop finds a key.
  const double threshold = best_mean - out.std_errors.at(*best);
  for (const auto& [key, mean] : out.means) {
    if (std::isfinite(mean) && mean >= threshold) {
      out.selected = key;
      break;
    }
  }
  return out;
}

std::uint64_t bic_pick(const ScoreMap& bic) {
  std::uint64_t k_star = 1;
  double running = std::numeric_limits<double>::infinity();
  for (const auto& [k, value] : bic) {
    if (value < running) {  // false for NaN
      k_star = k;
      running = value;
    }
  }
  return k_star;
}

Result<BicSelection> select_bic(const BicArgs& args) {
  fit::FitOpts opts;
  opts.keep = args.keep;
  opts.pre_standardized = false;
  opts.strict = false;
  opts.force_sequential = false;
  // Because the fit is not strict, one that stops early still returns, and k_used can be below
  // k_max.
  ZARNET_TRY(fit::Pls1Model model, fit::pls1_fit_impl(args.x, args.y, args.k_max, args.weights, opts));

  BicSelection out;
  // With no component, k_star stays 0 and the score map stays empty.
  if (model.W.cols() == 0) return out;

  // The response in the weighted standardized space of the model's scores.
  const std::optional<VecView> w = opt_view(model.weights);
  linalg::StandardizedColumn ys = linalg::standardize1_weighted(args.y, w);
  // Scaling by sqrt(w_i) matches the response fit_standardizing feeds the loop, so each q_k and
  // t_k deflates the same vector it was fitted on.
  VectorXd r = std::move(ys.values);
  if (model.weights) {
    const VectorXd d = linalg::sqrt_col(as_view(*model.weights));
    r = fit::scale_col(as_view(r), as_view(d));
  }

  const double log_n_eff = std::log(args.n_eff);
  const Eigen::Index n = r.size();
  for (std::uint64_t k = 1; k <= model.k_used; ++k) {
    const auto a = static_cast<Eigen::Index>(k - 1);
    const double q = model.Q[a];
    const double* t = model.T.col(a).data();
    double rss = -0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
      // The deflation is done in place, so after step k, r holds the residual of k components, and
      // the same pass adds up its RSS.
      r[i] = r[i] - q * t[i];
      rss += r[i] * r[i];
    }
    // Example: k = 2, n_eff = 100, RSS = 25 gives 2 ln 100 + 100 ln 0.25, about 9.21 - 138.63 =
    // -129.42. An RSS of 0 gives -inf.
    const double bic = static_cast<double>(k) * log_n_eff + args.n_eff * std::log(rss / args.n_eff);
    out.bic_scores.emplace(k, bic);
  }
  out.k_star = bic_pick(out.bic_scores);
  return out;
}

}  // namespace zarnet::find_k
