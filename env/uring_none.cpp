// Built without liburing: threads fetch the tables, as where the system
// refuses io_uring.
#include "env/ring.h"

namespace lexiweave::sys {

std::unique_ptr<Ring> NewSystemRing(unsigned) { return nullptr; }

std::unique_ptr<Fetcher> NewRing(unsigned) { return nullptr; }

}  // namespace lexiweave::sys
