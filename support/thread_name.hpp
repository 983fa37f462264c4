#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// Linux keeps at most 15 bytes of a thread's name.
inline constexpr std::size_t kMaxThreadNameBytes = 15;

// The name as the kernel will keep it: up to the first NUL, cut to 15 bytes.
std::string cut_thread_name(std::string_view name);

// Names the calling thread; a longer name is cut to 15 bytes.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the kernel reports it.
std::string current_thread_name();

}  // namespace support
