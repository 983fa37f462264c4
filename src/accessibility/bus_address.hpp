#pragma once

// What the bridge accepts of a bus before it connects to it. A D-Bus address
// is a ';'-separated list of transports that the library tries in order, and
// some transports run a program ("unixexec:", "autolaunch:") or leave the
// machine ("tcp:"), so every entry is checked.

#include <string_view>

namespace updater_bootstrap::accessibility {

// True when the address has at least one entry and every entry is a unix
// socket named by exactly one `path` or `abstract` key ("unix:path=...",
// "unix:abstract=...", with `guid` or other keys beside it). Anything else,
// "unix:tmpdir=", "unix:dir=" and "unix:runtime=" included, is refused.
bool is_connectable_bus_address(std::string_view address);

// Whether the peer of the connected unix socket `fd` (the bus daemon) runs
// as this process's effective user, by the kernel's SO_PEERCRED.
bool peer_is_effective_user(int fd);

}  // namespace updater_bootstrap::accessibility
