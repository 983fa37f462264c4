#include "support/thread_name.hpp"

#include <pthread.h>

namespace support {

std::string cut_thread_name(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  return std::string(name.substr(0, kMaxThreadNameBytes));
}

void set_current_thread_name(std::string_view name) {
  // Cut first: pthread_setname_np refuses a longer name instead of cutting it.
  const std::string cut = cut_thread_name(name);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buffer[kMaxThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace support
