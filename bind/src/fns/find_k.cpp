// Entries of the choice-of-k family: the keep-grid sweep of sparse PLS1.
//
// Host arrays reach the core as borrowed views; the result record owns its
// maps and grid.
#include <optional>

#include "convert.h"
#include "find_k.h"
#include "fns/fns.h"
#include "methods.h"

namespace zarnet_bind::fns::find_k {

BindResult<EntryOutput> spls1_find_keep_optimal(Inputs& in) {
  BIND_TRY(value::MatF64 X, in.mat("X"));
  BIND_TRY(value::VecF64 y, in.vec("y"));
  BIND_TRY(std::uint64_t k, in.usize("k"));
  BIND_TRY(std::optional<value::Record> args, in.opt_record("args"));
  BIND_TRY(std::optional<std::uint64_t> seed, in.seed("seed"));
  BIND_TRY(bool verbose, in.boolean("verbose"));
  BIND_TRY(std::optional<value::VecF64> weights, in.opt_vec("weights"));
  BIND_TRY_VOID(in.finish());
  BIND_TRY(zarnet::find_k::FindKeepOptimalOptions opts,
           methods::keep_optimal_opts(args ? &*args : nullptr, seed, verbose));

  std::optional<zarnet::VecView> wv;
  if (weights) wv = weights->view();
  auto out = zarnet::find_k::spls1_find_keep_optimal(X.as_mat(), y.view(), k, wv, opts);
  if (!out) return Fail(BindError::from_core(out.error()));
  return EntryOutput(value::Value::record(convert::find_keep_optimal(*out)), {});
}

}  // namespace zarnet_bind::fns::find_k
