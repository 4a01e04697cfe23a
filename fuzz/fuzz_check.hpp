#pragma once
// Shared by the fuzz targets: a failed property stops the run as a crash, so that libFuzzer
// keeps the input that broke it.

namespace orwen::fuzz {

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace orwen::fuzz
