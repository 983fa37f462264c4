#pragma once

// SHA-256 on OpenSSL's EVP interface. The digest algorithm is fetched once
// per process and shared by every hasher.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace support {

class Sha256 {
 public:
  static constexpr std::size_t kDigestSize = 32;
  using Digest = std::array<unsigned char, kDigestSize>;

  Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Ends the hash; the hasher starts over afterwards.
  Digest finish();
  // Ends the hash and gives 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// 64 lower-case hexadecimal digits.
std::string to_hex(const Sha256::Digest& digest);
std::string sha256_hex(std::string_view bytes);
// The digest of one buffer in one call.
Sha256::Digest sha256_digest(const void* data, std::size_t size);

}  // namespace support
