/*
 * Computes SHA-256 through OpenSSL's EVP interface. A Sha256 owns one digest context, which is set
 * up at construction and again after each finish(), so one hasher can compute several hashes in
 * turn. A moved-from hasher holds null and refuses both update() and finish(). sha256_hex and
 * sha256_digest are one-shot helpers, and the second one uses no hasher of its own. Every OpenSSL
 * failure goes to broken_invariant.
 */
#include "support/sha256.hpp"

#include <openssl/evp.h>

#include <utility>

#include "support/broken_invariant.hpp"

namespace support {

namespace {

// Fetched once; the algorithm object is never freed, as it lives as long as
// the process.
const EVP_MD* sha256_md() {
  // A function-local static is initialized exactly once, even when several threads make the first
  // call together.
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) broken_invariant("sha256: EVP_MD_fetch failed");
    return fetched;
  }();
  return md;
}

EVP_MD_CTX* as_ctx(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

void init(void* ctx) {
  if (EVP_DigestInit_ex2(as_ctx(ctx), sha256_md(), nullptr) != 1) {
    broken_invariant("sha256: EVP_DigestInit_ex2 failed");
  }
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) broken_invariant("sha256: EVP_MD_CTX_new failed");
  init(ctx_);
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Swapping hands this hasher's old context to `other`, whose destructor then frees it.
  std::swap(ctx_, other.ctx_);
  return *this;
}

// EVP_MD_CTX_free accepts null, so a moved-from hasher needs no check here.
Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
  if (ctx_ == nullptr) broken_invariant("sha256: update of a moved-from hasher failed");
  if (size == 0) return;
  if (EVP_DigestUpdate(as_ctx(ctx_), data, size) != 1)
    broken_invariant("sha256: EVP_DigestUpdate failed");
}

Sha256::Digest Sha256::finish() {
  if (ctx_ == nullptr) broken_invariant("sha256: finish of a moved-from hasher failed");
  Digest digest{};
  unsigned int length = 0;
  // Besides the return code, the reported length must be exactly 32, so no byte of `digest` is
  // left unset.
  if (EVP_DigestFinal_ex(as_ctx(ctx_), digest.data(), &length) != 1 || length != kDigestSize) {
    broken_invariant("sha256: EVP_DigestFinal_ex failed");
  }
  init(ctx_);
  return digest;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

std::string to_hex(const Sha256::Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    // The high nibble comes first: byte 0xa5 gives "a5".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

Sha256::Digest sha256_digest(const void* data, std::size_t size) {
  Sha256::Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, sha256_md(), nullptr) != 1 ||
      length != Sha256::kDigestSize) {
    broken_invariant("sha256: EVP_Digest failed");
  }
  return digest;
}

}  // namespace support
