#pragma once

// Named places where a test build (CMake option UB_KILL_POINTS) can kill the
// process with SIGKILL, so that tests see what a later run finds on disk.
// In every other build both macros expand to nothing and their arguments are
// not evaluated.
//
// The environment of a test build chooses the point:
//   UB_KILL_AT=NAME     the first time the point NAME is reached;
//   UB_KILL_AT=NAME:N   the N-th time it is reached;
//   UB_KILL_AFTER=N     the N-th point reached, whatever its name;
//   UB_KILL_TRACE=PATH  appends the name of every point reached to PATH, one a
//                       line, before any kill.

#if defined(UB_KILL_POINTS)

#include <string_view>

namespace support {

// Counts the point and kills the process when the environment asks for it.
void kill_point(std::string_view name);

}  // namespace support

#define UB_KILL_POINT(name) ::support::kill_point(name)
#define UB_KILL_POINT_IF(condition, name)       \
  do {                                          \
    if (condition) ::support::kill_point(name); \
  } while (false)

#else

#define UB_KILL_POINT(name) static_cast<void>(0)
#define UB_KILL_POINT_IF(condition, name) static_cast<void>(0)

#endif
