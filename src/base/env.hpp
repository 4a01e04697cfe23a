#pragma once
// Environment variables, read through one function type, so that code that reads them can be
// handed a fixed set in tests instead of the process's own.

#include <functional>
#include <string>
#include <string_view>

namespace orwen::base {

// The value of the variable `name`; empty when it is unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// The process's own environment, read at every call.
std::string ProcessEnv(std::string_view name);

}  // namespace orwen::base
