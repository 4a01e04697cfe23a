#include "runtime/errors.hpp"

namespace orwen::runtime {

const base::Error kErrCanceled("context canceled");
const base::Error kErrDeadlineExceeded("context deadline exceeded");

}  // namespace orwen::runtime
