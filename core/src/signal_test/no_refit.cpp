#include "signal_test/no_refit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>

#include "base.h"
#include "block_stream.h"
#include "correlation.h"
#include "linalg.h"
#include "splits.h"
#include "standardize.h"
#include "tolerances.h"
#include "stream.h"

namespace zarnet::signal_test {

namespace {

constexpr double kEps = tol::kEps;
// Outcome-column chunks: about 2 MiB of outcome rows (training rows, test
// rows and prediction), at most 256 columns.
constexpr std::uint64_t kChunkBytes = std::uint64_t{1} << 21;
constexpr std::uint64_t kMaxChunk = 256;

// Euclidean norm, squares summed in index order from +0.0.
double plain_norm(const double* v, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

// Rows `rows` of columns [j0, j1) of y, times the row multipliers when given.
void gather_rows(const MatView& y, std::size_t j0, std::size_t j1, std::span<const std::size_t> rows,
                 const std::optional<VectorXd>& mult, MatrixXd& out) {
  out.resize(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(j1 - j0));
  for (std::size_t j = j0; j < j1; ++j) {
    for (std::size_t a = 0; a < rows.size(); ++a) {
      const auto e = static_cast<Eigen::Index>(a);
      const double v = y(rows[a], j);
      out(e, static_cast<Eigen::Index>(j - j0)) = mult ? v * (*mult)[e] : v;
    }
  }
}

// Frobenius norm of a block: the plain sum of squares when it stays well
// inside the range of doubles (one cheap pass), else the overflow- and
// underflow-safe norm. An underflowed sum must never shrink the bound.
double block_fro(const MatrixXd& z) {
  const double* v = z.data();
  const auto len = static_cast<std::size_t>(z.size());
  // Four running sums (the order only moves the bound by rounding).
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    a0 += v[i] * v[i];
    a1 += v[i + 1] * v[i + 1];
    a2 += v[i + 2] * v[i + 2];
    a3 += v[i + 3] * v[i + 3];
  }
  for (; i < len; ++i) a0 += v[i] * v[i];
  const double s = (a0 + a1) + (a2 + a3);
  if (s >= 0x1p-900 && s <= 0x1p900) return std::sqrt(s);
  if (s == 0.0 && z.isZero(0.0)) return 0.0;
  return linalg::fro_norm(MatView::of(z));
}

// Adds (sum over rows i in order from -0.0 of r_i z_il)^2 for every column l
// in order to q (r_i = 1 without multipliers). Four columns run side by side,
// each still summed in row order, so the bits are those of one column at a
// time.
double add_centring_residual(const MatrixXd& z, const double* r, double q) {
  const auto rows = static_cast<std::size_t>(z.rows());
  const auto cols = static_cast<std::size_t>(z.cols());
  std::size_t l = 0;
  for (; l + 4 <= cols; l += 4) {
    const double* c0 = z.data() + l * rows;
    const double* c1 = c0 + rows;
    const double* c2 = c1 + rows;
    const double* c3 = c2 + rows;
    double s0 = -0.0, s1 = -0.0, s2 = -0.0, s3 = -0.0;
    if (r) {
      for (std::size_t i = 0; i < rows; ++i) {
        s0 += r[i] * c0[i];
        s1 += r[i] * c1[i];
        s2 += r[i] * c2[i];
        s3 += r[i] * c3[i];
      }
    } else {
      for (std::size_t i = 0; i < rows; ++i) {
        s0 += c0[i];
        s1 += c1[i];
        s2 += c2[i];
        s3 += c3[i];
      }
    }
    q += s0 * s0;
    q += s1 * s1;
    q += s2 * s2;
    q += s3 * s3;
  }
  for (; l < cols; ++l) {
    const double* c = z.data() + l * rows;
    double s = -0.0;
    for (std::size_t i = 0; i < rows; ++i) s += r ? r[i] * c[i] : c[i];
    q += s * s;
  }
  return q;
}

}  // namespace

std::uint64_t nr_split_bytes(const NrSplitShape& s) noexcept {
  const std::uint64_t n_tr = s.n_train, n_te = s.n_test;
  const std::uint64_t w = stream::stream_block_width(std::max({s.n_train, s.n_test, std::size_t{1}}));
  const std::uint64_t chunk = nr_column_chunk(s.n_train, s.n_test);
  const std::uint64_t rows = sat_add(pad8(n_tr), sat_mul(2, pad8(n_te)));
  const std::uint64_t outcome = sat_mul(sat_mul(8, s.cols), rows);
  const std::uint64_t products =
      s.cross ? sat_mul(sat_mul(8, pad8(n_te)), n_tr) : sat_mul(sat_mul(8, w), std::min<std::uint64_t>(chunk, s.cols));
  const std::uint64_t wp = std::min<std::uint64_t>(w, s.p);
  const std::uint64_t block = sat_mul(sat_mul(8, wp), sat_add(sat_add(pad8(n_tr), pad8(n_te)), 3));
  const std::uint64_t vectors = sat_mul(8, sat_add(sat_mul(5, n_tr), sat_mul(2, n_te)));
  const std::uint64_t blocks = s.p / w + (s.p % w != 0 ? 1 : 0);
  const std::uint64_t norms = sat_mul(32, blocks);  // two lists, grown by doubling
  return sat_add(sat_add(sat_add(outcome, products), sat_add(block, vectors)), norms);
}

NrPlan nr_plan(std::size_t n_splits, const NrSplitShape& all) {
  const std::uint64_t whole = nr_split_bytes(all);
  // units_at_once of one-byte units is the budget itself (1 for a zero budget).
  const std::uint64_t budget = resample::units_at_once(~std::uint64_t{0}, 1);
  const std::uint64_t conc = std::min<std::uint64_t>(resample::pool_threads(), std::max<std::size_t>(n_splits, 1));
  if (all.cols == 0 || sat_mul(conc, whole) <= budget) return NrPlan{all.cols, whole};
  const std::size_t chunk = nr_column_chunk(all.n_train, all.n_test);
  // Past one chunk the bytes grow by `per` with every further chunk.
  NrSplitShape one = all;
  one.cols = chunk;
  const std::uint64_t first = nr_split_bytes(one);
  const std::uint64_t per = sat_mul(sat_mul(8, chunk), sat_add(pad8(all.n_train), sat_mul(2, pad8(all.n_test))));
  const auto chunks_within = [&](std::uint64_t share) -> std::uint64_t {
    return share < first ? 0 : 1 + (share - first) / per;
  };
  // Keep as many splits in flight as the pool has threads while each still
  // gets a whole chunk (a narrower block only costs further passes over X,
  // and none with the cross kernel); else all columns of one split at a time
  // when they fit; else the widest block one split can hold, at least a chunk.
  std::uint64_t k = chunks_within(budget / conc);
  if (k == 0 && whole <= budget) return NrPlan{all.cols, whole};
  if (k == 0) k = std::max<std::uint64_t>(1, chunks_within(budget));
  NrPlan plan;
  plan.cols_at_once = static_cast<std::size_t>(std::min<std::uint64_t>(all.cols, sat_mul(k, chunk)));
  NrSplitShape used = all;
  used.cols = plan.cols_at_once;
  plan.bytes_per_split = nr_split_bytes(used);
  return plan;
}

double nr_prescale(VecView y) noexcept {
  double a = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double v = std::fabs(y[i]);
    if (v > a) a = v;  // NaN never wins
  }
  return linalg::pow2_prescale(a).scale_down;
}

namespace {

// Column j of the outcome matrix: y[pi[i]] s in row i.
void write_outcome_column(VecView y, double s, std::span<const std::size_t> pi, std::size_t j, double* col) {
  const std::size_t n = y.size();
  ZARNET_ASSERT(pi.size() == n, "nr_outcome_matrix: permutation " + std::to_string(j) + " has " +
                                    std::to_string(pi.size()) + " entries, y has " + std::to_string(n));
  for (std::size_t i = 0; i < n; ++i) {
    ZARNET_ASSERT(pi[i] < n, "nr_outcome_matrix: permutation index out of range");
    col[i] = y[pi[i]] * s;
  }
}

MatrixXd outcome_with_first_column(VecView y, double s, std::uint64_t n_cols) {
  const std::size_t n = y.size();
  if (n_cols > static_cast<std::uint64_t>(PTRDIFF_MAX) / std::max<std::uint64_t>(n, 1)) throw std::bad_alloc();
  MatrixXd out(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n_cols));
  for (std::size_t i = 0; i < n; ++i) out(static_cast<Eigen::Index>(i), 0) = y[i] * s;
  return out;
}

}  // namespace

MatrixXd nr_outcome_matrix(VecView y, double s, std::span<const std::vector<std::size_t>> perms) {
  MatrixXd out = outcome_with_first_column(y, s, sat_add(static_cast<std::uint64_t>(perms.size()), 1));
  for (std::size_t j = 0; j < perms.size(); ++j)
    write_outcome_column(y, s, perms[j], j, out.col(static_cast<Eigen::Index>(j + 1)).data());
  return out;
}

MatrixXd nr_outcome_matrix(VecView y, double s, std::uint64_t n_perm, rng::Rng& g) {
  MatrixXd out = outcome_with_first_column(y, s, sat_add(n_perm, 1));
  for (std::uint64_t b = 0; b < n_perm; ++b) {
    const std::vector<std::size_t> pi = rng::permutation(y.size(), g);
    write_outcome_column(y, s, pi, static_cast<std::size_t>(b), out.col(static_cast<Eigen::Index>(b + 1)).data());
  }
  return out;
}

namespace {

// What one kernel call keeps across its column blocks: the halves' weights
// and multipliers, the cross kernel (formed once), and the norms and centring
// residual of the first pass over X (every later pass repeats the same
// arithmetic, so they are not taken again).
struct NrHalves {
  std::optional<VectorXd> w_train, w_test, mult_train, mult_test;
  MatrixXd kern;
  std::vector<double> f_terms, g_terms;
  double q = 0.0;
  bool streamed = false;  // the first pass over X has run
};

// The outcome rows and the prediction of one chunk of outcome columns.
struct NrChunk {
  MatrixXd y_tr, y_te, pred;
};

// The outcome rows of columns [c0, c1) in chunks of `chunk` columns (the last
// one narrower), with a zero prediction unless the cross kernel forms it.
std::vector<NrChunk> nr_chunks(const NrSplitInput& in, const NrHalves& h, std::size_t c0, std::size_t c1,
                               std::size_t chunk) {
  const SplitIdx& split = *in.split;
  const std::size_t n_te = split.test.size();
  std::vector<NrChunk> chunks;
  for (std::size_t k0 = c0; k0 < c1; k0 += chunk) {
    const std::size_t k1 = std::min(c1, k0 + chunk);
    NrChunk c;
    gather_rows(in.y, k0, k1, split.train, h.mult_train, c.y_tr);
    gather_rows(in.y, k0, k1, split.test, h.mult_test, c.y_te);
    if (!in.cross) c.pred = MatrixXd::Zero(static_cast<Eigen::Index>(n_te), static_cast<Eigen::Index>(k1 - k0));
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// The predictions of every chunk: X is streamed in column blocks, only one
// block of each standardized half existing at a time. With the cross kernel,
// one pass serves every column (and every later block of columns). The first
// pass also keeps the block norms and the centring residual.
void nr_predict(const NrSplitInput& in, NrHalves& h, std::vector<NrChunk>& chunks) {
  const SplitIdx& split = *in.split;
  const std::size_t n_tr = split.train.size();
  const std::size_t n_te = split.test.size();
  const std::optional<VectorXd>& mult_train = h.mult_train;
  if (in.cross && !h.streamed) {
    h.kern = MatrixXd::Zero(static_cast<Eigen::Index>(n_te), static_cast<Eigen::Index>(n_tr));
  }
  if (!in.cross || !h.streamed) {
    block_stream::BlockStream pass;
    pass.train = split.train;
    pass.train_weights = opt_view(h.w_train);
    pass.train_mult = opt_view(mult_train);
    pass.held_out = split.test;
    pass.held_out_mult = opt_view(h.mult_test);
    pass.width = stream::stream_block_width(std::max({n_tr, n_te, std::size_t{1}}));
    block_stream::for_each_standardized_block(in.x, pass, [&](block_stream::StandardizedBlock& b) {
      const MatrixXd& z_te = b.held_out;
      const MatView z_tr_v = MatView::of(b.train.values);
      if (in.cross) {
        linalg::mat_mul_acc(h.kern, MatView::of(z_te), linalg::transpose(z_tr_v), linalg::Par::Sequential);
      } else {
        for (NrChunk& c : chunks) {
          const MatrixXd t_b =
              linalg::mat_mul(linalg::transpose(z_tr_v), MatView::of(c.y_tr), linalg::Par::Sequential);
          linalg::mat_mul_acc(c.pred, MatView::of(z_te), MatView::of(t_b), linalg::Par::Sequential);
        }
      }
      if (h.streamed) return true;
      h.f_terms.push_back(b.train.fro);
      h.g_terms.push_back(block_fro(z_te));
      // Centring residual: the weighted column sums of the training block are
      // zero up to rounding; their size enters the bound through the mean of
      // the training target. Z_tr already carries the multipliers, and the sum
      // multiplies by them once more, as the bound was derived.
      h.q = add_centring_residual(b.train.values, mult_train ? mult_train->data() : nullptr, h.q);
      return true;
    });
    h.streamed = true;
  }
  if (in.cross) {
    for (NrChunk& c : chunks) {
      c.pred = linalg::mat_mul(MatView::of(h.kern), MatView::of(c.y_tr), linalg::Par::Sequential);
    }
  }
}

// The terms of the error bound shared by every column of a split, from the
// norms and the centring residual of the first pass.
struct NrBounds {
  double q = 0.0;       // centring residual
  double fro_te = 0.0;  // ||Z_te||_F
  double sqrt_v = 0.0;  // norm of the training multipliers (sqrt(n_tr) without)
  double big_a = 0.0;   // rounding of the products, per unit of outcome
  double big_r = 0.0;   // what the training mean brings through the centring residual
  double e_n = 0.0;     // rounding of the prediction's own norm
  double g = 0.0;       // rounding floor of the training block
};

NrBounds nr_bounds(const NrHalves& h, std::size_t n_tr, std::size_t n_te, std::size_t p) {
  const std::optional<VectorXd>& mult_train = h.mult_train;
  NrBounds b;
  b.q = h.q;
  const double fro_tr = linalg::fro_from_terms(h.f_terms);
  b.fro_te = linalg::fro_from_terms(h.g_terms);
  double v_sum = static_cast<double>(n_tr);
  if (mult_train) {
    v_sum = -0.0;
    for (Eigen::Index i = 0; i < mult_train->size(); ++i) v_sum += (*mult_train)[i] * (*mult_train)[i];
  }
  b.sqrt_v = std::sqrt(v_sum);

  const double d_ntr = static_cast<double>(n_tr);
  const double d_nte = static_cast<double>(n_te);
  const double d_p = static_cast<double>(p);
  b.big_a = (d_ntr + d_p + 4.0) * kEps * b.fro_te * fro_tr;
  b.big_r = (std::sqrt(b.q) + d_ntr * kEps * fro_tr * b.sqrt_v) * b.fro_te;
  b.e_n = (d_nte + 2.0) * kEps;
  b.g = std::max(d_ntr, d_p) * kEps * fro_tr;
  return b;
}

// One outcome column of a split: its prediction and test values (n_te
// each), its multiplied training rows (n_tr) and its raw training values.
struct NrColumn {
  VecView yhat;
  VecView u;
  const double* y_tr = nullptr;
  const VectorXd* raw_train = nullptr;
};

// The certified correlation of one column (n_te > 0), or nothing (pending).
std::optional<double> nr_column_r(const NrHalves& h, const NrBounds& bd, const NrColumn& c) {
  const std::size_t n_te = c.u.size();
  const std::size_t n_tr = static_cast<std::size_t>(c.raw_train->size());
  const std::optional<VectorXd>& mult_train = h.mult_train;
  const double q = bd.q, fro_te = bd.fro_te, sqrt_v = bd.sqrt_v;
  const double big_a = bd.big_a, big_r = bd.big_r, e_n = bd.e_n, g = bd.g;
  const VecView yhat = c.yhat;
  const VecView u = c.u;
  const linalg::ColumnMoments my = linalg::scaled_moments(n_te, yhat, std::nullopt);
  const linalg::ColumnMoments mu_ = linalg::scaled_moments(n_te, u, std::nullopt);
  const double norm_y = std::sqrt(my.rss) * my.scale_back;
  const double norm_yc = std::sqrt(my.css) * my.scale_back;
  if (tol::lacks_spread(mu_.css, mu_.rss, n_te)) return 0.0;  // no spread on the test half
  const linalg::StandardizedColumn z = linalg::standardize1_weighted(as_view(*c.raw_train), opt_view(h.w_train));
  double a2 = 0.0;
  for (std::size_t i = 0; i < n_tr; ++i) {
    const auto e = static_cast<Eigen::Index>(i);
    const double t = mult_train ? z.values[e] * (*mult_train)[e] : z.values[e];
    a2 += t * t;
  }
  const double a = std::sqrt(a2);
  if (a == 0.0) return 0.0;  // the training target has no spread
  const double b = plain_norm(c.y_tr, n_tr);
  const double abs_mu = std::fabs(z.mean);
  const double err = abs_mu * big_r + ((sqrt_v * abs_mu + b) * big_a + norm_y * e_n);
  if (std::isnan(norm_y) || std::isnan(norm_yc) || std::isnan(err) || std::isnan(a)) return std::nullopt;
  if (!(norm_yc >= tol::kCertMarginStrict * err)) return std::nullopt;
  const double d = (norm_yc - err) / (z.scale * fro_te);
  if (std::isnan(d)) return std::nullopt;
  if (!(d >= tol::kMinCertified)) return std::nullopt;
  if (!(d >= tol::kCertMarginStrict * g * a)) return std::nullopt;
  if (!((d / a) * (d / a) >= tol::kMinCertified)) return std::nullopt;
  if (!tol::has_spread(my.css, my.rss, n_te)) return std::nullopt;
  // The tests above only say the prediction is not dominated by rounding:
  // its error may be up to an eighth of its spread. The product terms of E
  // are worst cases that real rounding stays far below, but the centring
  // term is not: the prediction is formed from the uncentred training
  // outcome, so mu times the (nonzero) column sums of Z_tr enters it
  // nearly in full, and with a large mean against badly centred columns it
  // moves the correlation in its first digits. A reported value must be
  // the refit's to rounding, so that term must stay below 2^-36 Nc (the
  // correlation moves by at most about twice the ratio).
  if (!(norm_yc >= tol::kNoRefitAgreeRatio * (abs_mu * std::sqrt(q) * fro_te))) return std::nullopt;
  // The rounding of the uncentred products grows with the mean too, and
  // unlike the centring term it is there even when every training column
  // sums to exactly zero (balanced +-1 coding). The training outcome is
  // mu r + Y_c, with r the training multipliers (||r|| = sqrt(V)) and
  // ||Y_c|| = sigma a, so E splits into the part the mean brings,
  //   E_mu = |mu| (R + 2 sqrt(V) A)   (|mu| R, |mu| sqrt(V) A, and B's
  //                                    share |mu| sqrt(V) times A),
  // and the part the centred target alone would carry,
  //   E_c  = sigma a A + N e_n,
  // which bounds the rounding of the same products run on the centred
  // target, as the refit runs them. E_mu is not a loose worst case: the
  // partial sums of Z_tr' Y_tr carry mu times partial column sums, and each
  // addition rounds at their size, so the kernel loses about log2(|mu| /
  // sigma) bits the refit keeps, whatever the sizes of the halves. The
  // reported value must be the refit's to rounding, so the mean may cost
  // at most tol::kNoRefitMeanCost times the centred target's own bound; beyond that
  // (|mu| above a few hundred sigma) the column goes to the refit.
  const double e_mean = abs_mu * (big_r + 2.0 * sqrt_v * big_a);
  const double e_centred = z.scale * a * big_a + norm_y * e_n;
  if (!(e_mean <= tol::kNoRefitMeanCost * e_centred)) return std::nullopt;
  // Both sides have spread, so the guarded correlation is the plain one.
  return correlation::guarded_pearson(n_te, yhat, u);
}

// Columns [c0, c1) of the outcome matrix, written to out[c0..c1). Every
// product over outcome columns runs on one fixed chunk at a time, so the
// arithmetic of a column depends on its chunk alone, never on how many
// chunks a block holds.
void nr_columns(const NrSplitInput& in, NrHalves& h, std::size_t c0, std::size_t c1,
                std::vector<std::optional<double>>& out) {
  const SplitIdx& split = *in.split;
  const std::size_t n_tr = split.train.size();
  const std::size_t n_te = split.test.size();
  const std::size_t chunk = nr_column_chunk(n_tr, n_te);
  std::vector<NrChunk> chunks = nr_chunks(in, h, c0, c1, chunk);
  nr_predict(in, h, chunks);
  const NrBounds bounds = nr_bounds(h, n_tr, n_te, in.x.cols);
  VectorXd v(static_cast<Eigen::Index>(n_tr));
  for (std::size_t j = c0; j < c1; ++j) {
    const NrChunk& ch = chunks[(j - c0) / chunk];
    const auto ej = static_cast<Eigen::Index>((j - c0) % chunk);
    if (n_te == 0) {
      out[j] = 0.0;
      continue;
    }
    for (std::size_t i = 0; i < n_tr; ++i) v[static_cast<Eigen::Index>(i)] = in.y(split.train[i], j);
    const NrColumn col{VecView(ch.pred.col(ej).data(), n_te), VecView(ch.y_te.col(ej).data(), n_te),
                       ch.y_tr.col(ej).data(), &v};
    out[j] = nr_column_r(h, bounds, col);
  }
}

}  // namespace

std::size_t nr_column_chunk(std::size_t n_train, std::size_t n_test) noexcept {
  const std::uint64_t rows = sat_add(pad8(n_train), sat_mul(2, pad8(n_test)));
  const std::uint64_t per_col = rows == 0 ? 8 : sat_mul(8, rows);
  const std::uint64_t c = (kChunkBytes / per_col) / 8 * 8;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(c, 8, kMaxChunk));
}

std::vector<std::optional<double>> nr_split_r(const NrSplitInput& in) {
  ZARNET_ASSERT(in.split != nullptr, "nr_split_r: no split");
  const MatView& x = in.x;
  const MatView& y = in.y;
  const SplitIdx& split = *in.split;
  const std::size_t n = x.rows;
  const std::size_t m = y.cols;
  ZARNET_ASSERT(y.rows == n, "nr_split_r: the outcome matrix has " + std::to_string(y.rows) + " rows, X has " +
                                 std::to_string(n));
  for (std::size_t i : split.train) ZARNET_ASSERT(i < n, "nr_split_r: training index out of range");
  for (std::size_t i : split.test) ZARNET_ASSERT(i < n, "nr_split_r: test index out of range");
  if (in.weights) {
    ZARNET_ASSERT(in.weights->size() == n, "nr_split_r: weights have " + std::to_string(in.weights->size()) +
                                               " entries, X has " + std::to_string(n) + " rows");
  }

  // Per-half weights by the rule of prepare_split, and their row multipliers.
  NrHalves h;
  if (in.weights) {
    h.w_train = splits::half_weights(*in.weights, split.train);
    h.w_test = splits::half_weights(*in.weights, split.test);
  }
  if (h.w_train) h.mult_train = h.w_train->array().sqrt().matrix();
  if (h.w_test) h.mult_test = h.w_test->array().sqrt().matrix();

  // Column blocks of cols_at_once columns (all of them when 0 or at least m),
  // each a whole number of chunks.
  const std::size_t chunk = nr_column_chunk(split.train.size(), split.test.size());
  std::size_t block = m;
  if (in.cols_at_once != 0 && in.cols_at_once < m) block = std::max(chunk, in.cols_at_once / chunk * chunk);
  std::vector<std::optional<double>> out(m);
  for (std::size_t c0 = 0; c0 < m; c0 += block) nr_columns(in, h, c0, std::min(m, c0 + block), out);
  return out;
}

}  // namespace zarnet::signal_test
