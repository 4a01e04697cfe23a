#pragma once
// Running a short helper program and collecting what it prints.

#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace orwen::host {

// Runs `program` without arguments, standard input from /dev/null, and returns its standard
// output and standard error together. The program runs in a process group of its own; when it
// has not exited within `timeout` the whole group is killed. The child is always reaped and no
// descriptor outlives the call. An exit status other than 0 is an error.
base::Result<std::string> RunCombinedOutput(const std::string& program, base::Duration timeout);

}  // namespace orwen::host
