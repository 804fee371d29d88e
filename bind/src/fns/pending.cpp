// Entries whose core operations are not built yet (see fns.h). Move a
// definition out of this file when its family is implemented; every entry is
// implemented at present.
#include "fns/fns.h"

namespace zarnet_bind::fns {}  // namespace zarnet_bind::fns
