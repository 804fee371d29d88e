// Entries whose core operations are not built yet (see fns.h). Move a
// definition out of this file when its family is implemented.
#include "fns/fns.h"

namespace zarnet_bind::fns {

namespace find_k {
BindResult<EntryOutput> pls1_find_k_optimal(Inputs& in) { return pending(in); }
BindResult<EntryOutput> pls1_find_k_sequence(Inputs& in) { return pending(in); }
BindResult<EntryOutput> spls1_find_k_optimal(Inputs& in) { return pending(in); }
BindResult<EntryOutput> spls1_find_k_sequence(Inputs& in) { return pending(in); }
}  // namespace find_k

}  // namespace zarnet_bind::fns
