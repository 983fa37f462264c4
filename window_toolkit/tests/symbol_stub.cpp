// Stands in for libxkbcommon in the symbol checks: it exports every main
// function the toolkit loads (as empty functions under the real names) and
// none of the compose functions, nor any other library's.

#include "window_toolkit/src/xkb_symbols.hpp"

#define TOOLKIT_STUB_DEFINE(name)                                                      \
  extern "C" __attribute__((visibility("default"))) void stub_##name() __asm__(#name); \
  extern "C" void stub_##name() {}

WINDOW_TOOLKIT_XKB_FUNCTIONS(TOOLKIT_STUB_DEFINE)
