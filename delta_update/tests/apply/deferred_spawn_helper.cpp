// Runs its arguments as one child with `run_child` and exits with 0 when
// the child succeeded, 1 when it failed and 2 when it could not be started.

#include <cstdio>
#include <string>
#include <vector>

#include "delta_update/src/apply/zucchini.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto exit = delta_update::run_child(args);
  if (!exit) {
    std::fprintf(stderr, "%s\n", exit.error().display().c_str());
    return 2;
  }
  return exit->success() ? 0 : 1;
}
