// Built without liburing: threads open the tables, as where the system
// refuses io_uring.
#include "env/sys.h"

namespace lexiweave::sys {

std::unique_ptr<Loader> NewLoader(unsigned) { return nullptr; }

}  // namespace lexiweave::sys
