#include <cstddef>
#include <string_view>

#include "updater_client/src/api/client.hpp"

namespace updater_client::api {

// Generated at build time from Debian's CA bundle.
extern const unsigned char kBuiltinRootCertificates[];
extern const std::size_t kBuiltinRootCertificatesSize;

std::string_view builtin_root_certificates() {
  return {reinterpret_cast<const char*>(kBuiltinRootCertificates), kBuiltinRootCertificatesSize};
}

}  // namespace updater_client::api
