#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace updater_bootstrap::tests {

// A FILE* that writes into memory, for code that takes an output stream.
class CapturedStream {
 public:
  CapturedStream() : file_(::open_memstream(&buffer_, &size_)) {
    if (file_ == nullptr) std::abort();
  }
  ~CapturedStream() {
    std::fclose(file_);
    std::free(buffer_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  std::FILE* get() const { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

}  // namespace updater_bootstrap::tests
