/*
 * Reads the wall clock first, then the monotonic clock.
 */
#include "base/clock.hpp"

namespace orwen::base {

Time Now() { return Time{std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }

}  // namespace orwen::base
