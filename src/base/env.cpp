/*
 * Returns a copy of the variable's value, with unset and empty looking the same.
 */
#include "base/env.hpp"

#include <cstdlib>

namespace orwen::base {

std::string ProcessEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace orwen::base
