// Entries whose core operations are not built yet (see fns.h). Move a
// definition out of this file when its family is implemented.
#include "fns/fns.h"

namespace zarnet_bind::fns {

namespace inference {
BindResult<EntryOutput> pls3_confirmatory_test(Inputs& in) { return pending(in); }
}  // namespace inference

}  // namespace zarnet_bind::fns
