// The binding entries of the 21 public functions (two registry rows share an
// entry with another: plssvd_fit runs pls3::pls3_fit, plssvd_transform runs
// pls3::pls3_transform), and the helpers the entries share.
//
// Every entry takes the call's Inputs, reads its arguments in registry order,
// runs Inputs::finish, calls the core and returns (result value, warnings).
//
// How the entries are filled in: the registry table (registry.cpp) names the
// functions declared here and never changes when an entry is implemented.
// An entry whose core operation is not available yet is defined in
// pending.cpp as a one-line call of `pending`, which fails with code
// "internal" and "{name} is not available in this build". To implement a
// family, move its definitions out of pending.cpp into the family's own file
// (fns/pls1.cpp, fns/pls3.cpp, fns/find_k.cpp, fns/inference.cpp,
// fns/rotate.cpp) — one family at a time, nothing else to touch.
#pragma once

#include <optional>

#include "bind_error.h"
#include "inputs.h"
#include "registry.h"
#include "value.h"

namespace zarnet_bind::fns {

using registry::EntryOutput;

// The placeholder of an entry whose core operation is not built yet.
BindResult<EntryOutput> pending(Inputs& in);

// (the result as a record value, [warning] or []).
EntryOutput with_warning(value::Record result, std::optional<value::Record> warning);

// The Y argument of the PLS3 functions: a 1-D Y is refused with a hint to the
// PLS1 functions; other refusals are "Y {problem}".
BindResult<value::MatF64> pls3_y(Inputs& in);

namespace pls1 {
BindResult<EntryOutput> preprocess(Inputs& in);
BindResult<EntryOutput> pls1_fit(Inputs& in);
BindResult<EntryOutput> pls1_predict(Inputs& in);
BindResult<EntryOutput> spls1_fit(Inputs& in);
}  // namespace pls1

namespace find_k {
BindResult<EntryOutput> pls1_find_k_optimal(Inputs& in);
BindResult<EntryOutput> pls1_find_k_sequence(Inputs& in);
BindResult<EntryOutput> spls1_find_keep_optimal(Inputs& in);
BindResult<EntryOutput> spls1_find_k_optimal(Inputs& in);
BindResult<EntryOutput> spls1_find_k_sequence(Inputs& in);
}  // namespace find_k

namespace pls3 {
BindResult<EntryOutput> pls3_fit(Inputs& in);  // also plssvd_fit
BindResult<EntryOutput> pls3_transform(Inputs& in);  // also plssvd_transform
BindResult<EntryOutput> spls3_fit(Inputs& in);
}  // namespace pls3

namespace inference {
BindResult<EntryOutput> pls1_confirmatory_test(Inputs& in);
BindResult<EntryOutput> split_nb_gate(Inputs& in);
BindResult<EntryOutput> pls1_perm_null(Inputs& in);
BindResult<EntryOutput> pls3_confirmatory_test(Inputs& in);
BindResult<EntryOutput> pls1_perm_alpha(Inputs& in);
BindResult<EntryOutput> pls1_rotation_stability(Inputs& in);
}  // namespace inference

namespace rotate {
BindResult<EntryOutput> rotate(Inputs& in);
}  // namespace rotate

}  // namespace zarnet_bind::fns
