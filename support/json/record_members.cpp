/*
 * Builds the expectation texts of record and enum errors and tracks a record's object members.
 * find marks each named field in seen_. read sends the value to the field reader, to unknown, or
 * to skip. finish reports the first missing required field in declaration order before running
 * at_end.
 */
#include "support/json/record_members.hpp"

#include <fmt/format.h>

namespace support::json {

namespace {

// E.g. length_expectation for a record Foo with 1 field gives "struct Foo with 1 element", and
// with 2 fields "struct Foo with 2 elements".
std::string_view plural(std::size_t count) { return count == 1 ? "" : "s"; }

}  // namespace

std::string struct_expectation(const RecordSpec& spec) {
  return fmt::format("struct {}", spec.name);
}

std::string length_expectation(const RecordSpec& spec) {
  return fmt::format("struct {} with {} element{}", spec.name, spec.fields.size(),
                     plural(spec.fields.size()));
}

std::string tuple_length_expectation(std::string_view name, std::size_t count) {
  return fmt::format("{} with {} element{}", name, count, plural(count));
}

std::string in_seq_expectation(std::size_t count) {
  return fmt::format("{} element{} in sequence", count, plural(count));
}

JResult<std::size_t> find_variant(const EnumSpec& spec, std::string_view name) {
  for (std::size_t i = 0; i < spec.variants.size(); ++i) {
    if (spec.variants[i].name == name) return i;
  }
  std::vector<std::string_view> names;
  for (const auto& v : spec.variants) names.push_back(v.name);
  // The error lists every variant name through expected_one_of.
  return fail(Error::unknown_variant(name, names));
}

JResult<std::optional<std::size_t>> RecordMembers::find(std::string_view key) {
  for (std::size_t i = 0; i < spec_.fields.size(); ++i) {
    if (spec_.fields[i].name != key) continue;
    // A second member with the same name is refused here, before its value is read.
    if (seen_[i]) return fail(Error::duplicate_field(spec_.fields[i].name));
    seen_[i] = true;
    return std::optional<std::size_t>(i);
  }
  // An empty optional marks a key that names no field.
  return std::optional<std::size_t>();
}

JResult<void> RecordMembers::read(std::optional<std::size_t> field, std::string key,
                                  Deserializer& value, const FieldFn& read_field,
                                  const MemberFn* unknown) {
  if (field) return read_field(*field, value);
  if (unknown) return (*unknown)(std::move(key), value);
  return value.skip();
}

JResult<void> RecordMembers::finish(const EndFn* at_end) const {
  for (std::size_t i = 0; i < spec_.fields.size(); ++i) {
    if (!seen_[i] && !spec_.fields[i].optional) {
      return fail(Error::missing_field(spec_.fields[i].name));
    }
  }
  if (at_end) return (*at_end)();
  return {};
}

}  // namespace support::json
