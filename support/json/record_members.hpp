#pragma once

// What both readers share about the shape of records, tuples and
// enumerations: the expectation texts, the variant lookup and the members of
// a record in object form.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/deserializer.hpp"

namespace support::json {

// "struct Point"
std::string struct_expectation(const RecordSpec& spec);
// "struct Point with 2 elements"
std::string length_expectation(const RecordSpec& spec);
// "tuple struct Triple with 3 elements"
std::string tuple_length_expectation(std::string_view name, std::size_t count);
// "2 elements in sequence"
std::string in_seq_expectation(std::size_t count);

// The variant named `name`; otherwise "unknown variant" listing them all.
JResult<std::size_t> find_variant(const EnumSpec& spec, std::string_view name);

// The members of one record in object form as a reader meets them: each name
// looked up once, a field given twice refused, the missing ones checked at
// the end in declaration order.
class RecordMembers {
 public:
  explicit RecordMembers(const RecordSpec& spec) : spec_(spec), seen_(spec.fields.size(), false) {}

  // The field named `key`, or nullopt for a member the record does not
  // know; a field met before is a duplicate.
  JResult<std::optional<std::size_t>> find(std::string_view key);

  // Hands a member's value to its field, to `unknown`, or skips it.
  static JResult<void> read(std::optional<std::size_t> field, std::string key, Deserializer& value,
                            const FieldFn& read_field, const MemberFn* unknown);

  // After the last member: a missing field, else `at_end`.
  JResult<void> finish(const EndFn* at_end) const;

 private:
  const RecordSpec& spec_;
  std::vector<bool> seen_;
};

}  // namespace support::json
