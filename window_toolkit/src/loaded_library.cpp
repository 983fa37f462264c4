#include <dlfcn.h>

#include <utility>

#include "window_toolkit/src/library_probe.hpp"

namespace window_toolkit {

LoadedLibrary::LoadedLibrary(void* handle, std::string file_name)
    : handle_(handle), file_name_(std::move(file_name)) {}

LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), file_name_(std::move(other.file_name_)) {}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    file_name_ = std::move(other.file_name_);
  }
  return *this;
}

LoadedLibrary::~LoadedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace window_toolkit
