#pragma once

// Compact JSON writer: no white space, members in the order written, the
// standard escapes (\" \\ \b \f \n \r \t, other controls as \u00xx).

#include <cstddef>
#include <cstdint>
#include <functional>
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

  // From now on, whenever the text written so far reaches `limit` bytes, it
  // is handed to `spill` and the text is emptied; what is left at the end
  // stays in the text.
  void spill_over(std::size_t limit, std::function<void(std::string_view)> spill);

 private:
  void before_value();

  std::string& out_;
  std::size_t spill_limit_ = 0;
  std::function<void(std::string_view)> spill_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

void write_escaped_string(std::string& out, std::string_view text);

}  // namespace support::json
