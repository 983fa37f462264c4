// The package manifest reader on any bytes. A manifest that reads is written
// in the stored form, which both the stored reader and the package reader
// must read back as the same manifest.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "delta_update/src/lib/manifest.hpp"
#include "fuzz/fuzz_check.hpp"
#include "support/byte_stream.hpp"
#include "support/json.hpp"

namespace {

using delta_update::Manifest;
namespace json = support::json;

constexpr std::string_view kMemberPrefix = "{\"distro_manifest\":";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  support::MemoryReader input(std::string_view(reinterpret_cast<const char*>(data), size));
  auto manifest = delta_update::deserialize_manifest(input);
  if (!manifest) {
    (void)manifest.error().display();
    (void)manifest.error().debug();
    return 0;
  }

  std::string record;
  json::Writer writer(record);
  writer.begin_object();
  delta_update::write_distro_manifest_json(writer, *manifest);
  writer.end_object();
  FUZZ_CHECK(record.starts_with(kMemberPrefix) && record.ends_with("}"));
  const std::string_view value = std::string_view(record).substr(
      kMemberPrefix.size(), record.size() - kMemberPrefix.size() - 1);

  auto stored = json::from_text<std::optional<Manifest>>(
      value, [](json::Deserializer& de) { return delta_update::read_distro_manifest(de); });
  FUZZ_CHECK(stored.has_value() && stored->has_value());
  FUZZ_CHECK(**stored == *manifest);

  support::MemoryReader again_input(value);
  auto again = delta_update::deserialize_manifest(again_input);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *manifest);
  return 0;
}
