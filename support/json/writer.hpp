#pragma once

// Compact JSON writer: no white space, members in the order written, the
// standard escapes (\" \\ \b \f \n \r \t, other controls as \u00xx).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& unsigned_number(std::uint64_t value);
  Writer& boolean(bool value);
  Writer& null();
  // Inserts already formed JSON as the next value.
  Writer& raw(std::string_view json);

  std::string& out() { return out_; }

 private:
  void before_value();

  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

void write_escaped_string(std::string& out, std::string_view text);

}  // namespace support::json
