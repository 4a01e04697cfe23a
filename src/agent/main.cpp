// The orwen-agent program: runs the agent and turns a start-up error into one line on standard
// error and exit status 1.

#include <malloc.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "agent/agent.hpp"

int main(int argc, char** argv) {
  // One malloc arena for the whole process: the agent has the event loop and a source worker,
  // and an arena of its own for the worker would keep a few hundred kilobytes of memory that a
  // shared one does not need.
  ::mallopt(M_ARENA_MAX, 1);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto st = orwen::agent::Run(args, orwen::base::ProcessEnv);
  if (!st) {
    std::cerr << "orwen-agent: " << st.error().text() << '\n';
    return 1;
  }
  return 0;
}
