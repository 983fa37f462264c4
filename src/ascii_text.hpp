#pragma once

#include <string>
#include <string_view>

namespace updater_bootstrap {

// Makes a UTF-8 text ASCII-only for the terminal and the log: dashes become
// "-", the ellipsis "...", any other non-ASCII character "\u{<hex>}".
// Invalid UTF-8 is read as U+FFFD.
std::string to_ascii(std::string_view text);

}  // namespace updater_bootstrap
