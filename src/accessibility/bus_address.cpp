/*
 * Checks a D-Bus address string before the bridge connects, and checks the connected daemon's
 * identity afterwards. is_connectable_bus_address splits the address at ';' and passes each entry
 * to is_connectable_entry, which splits it at ',' and '=' and counts the keys that name a socket.
 * One refused entry refuses the whole address. peer_is_effective_user asks the kernel for the
 * socket peer's credentials.
 */
#include "src/accessibility/bus_address.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace updater_bootstrap::accessibility {

namespace {

// One entry: "unix:" then ','-separated key=value pairs.
bool is_connectable_entry(std::string_view entry) {
  constexpr std::string_view kUnix = "unix:";
  if (!entry.starts_with(kUnix)) return false;
  std::string_view rest = entry.substr(kUnix.size());
  int names = 0;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const std::size_t equals = pair.find('=');
    // A pair with no '=', an empty key or an empty value refuses the entry; "unix:path=" has '='
    // at 4 and size 5, so it is refused.
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == pair.size()) return false;
    const std::string_view key = pair.substr(0, equals);
    if (key == "path" || key == "abstract") {
      ++names;
    } else if (key == "tmpdir" || key == "dir" || key == "runtime") {
      return false;
    }
  }
  // Zero naming keys, as in a bare "unix:", or two, as in "unix:path=/a,abstract=b", refuse the
  // entry.
  return names == 1;
}

}  // namespace

bool is_connectable_bus_address(std::string_view address) {
  // An empty entry, such as the one after a trailing ';', fails the "unix:" prefix check in
  // is_connectable_entry.
  if (address.empty()) return false;
  for (;;) {
    const std::size_t semicolon = address.find(';');
    if (!is_connectable_entry(address.substr(0, semicolon))) return false;
    if (semicolon == std::string_view::npos) return true;
    address.remove_prefix(semicolon + 1);
  }
}

bool peer_is_effective_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  // A returned length other than the full struct counts as a mismatch, so a partly filled ucred is
  // never compared.
  return length == sizeof credentials && credentials.uid == ::geteuid();
}

}  // namespace updater_bootstrap::accessibility
