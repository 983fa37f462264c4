// The update manifest reader on any text. A manifest that reads is written
// back and must read again as the same value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "updater_client/src/update_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = updater_client::manifest_from_json(text);
  if (!manifest) {
    (void)manifest.error().display();
    (void)manifest.error().debug();
    return 0;
  }
  const std::string written = updater_client::manifest_to_json(*manifest);
  auto again = updater_client::manifest_from_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *manifest);
  FUZZ_CHECK(updater_client::manifest_to_json(*again) == written);
  const auto node = updater_client::debug_node(*manifest);
  (void)node.render(false);
  (void)node.render(true);
  return 0;
}
