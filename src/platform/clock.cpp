/*
 * Pairs a wall-clock reading with a monotonic one.
 */
#include "platform/clock.hpp"

namespace orwen::platform {

// Braces fix the order: system clock first, then steady.
Time Now() { return Time{std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }

}  // namespace orwen::platform
