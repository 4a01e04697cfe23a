#pragma once
// Why an operation of the loop ended before it finished: the awaiting coroutine was cancelled
// (the agent's stop, or the end of what it was part of), or its time limit passed. Recognise
// them with Error::Is; wrap them in what the operation was doing.

#include "base/error.hpp"

namespace orwen::runtime {

extern const base::Error kErrCanceled;          // "context canceled"
extern const base::Error kErrDeadlineExceeded;  // "context deadline exceeded"

}  // namespace orwen::runtime
