#pragma once

#include <string_view>

namespace window_toolkit {

// The display servers the setup window can use, in the order they are tried.
enum class DisplayBackend {
  Wayland,
  X11,
};

constexpr std::string_view display_backend_name(DisplayBackend backend) {
  switch (backend) {
    case DisplayBackend::Wayland:
      return "Wayland";
    case DisplayBackend::X11:
      return "X11";
  }
  return "unknown";
}

}  // namespace window_toolkit
