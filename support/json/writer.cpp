/*
 * Writes compact JSON into a string the caller owns. Every value-writing call first runs
 * before_value, which puts commas between siblings using a first flag for each open container,
 * writes no comma right after a key, and may hand the text so far to a spill callback. The end
 * calls only close the container and pop its flag, so each begin needs its matching end.
 */
#include "support/json/writer.hpp"

#include <charconv>
#include <iterator>
#include <utility>

namespace support::json {

void write_escaped_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the characters that stand as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void Writer::spill_over(std::size_t limit, std::function<void(std::string_view)> spill) {
  spill_limit_ = limit;
  spill_ = std::move(spill);
}

// The spill check runs before any comma is added, so the text is handed over only between values.
// A value right after a key gets no comma and leaves the flag alone, because the key's own call
// has already cleared it.
void Writer::before_value() {
  if (spill_ && out_.size() >= spill_limit_) {
    spill_(out_);
    out_.clear();
  }
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view name) {
  before_value();
  write_escaped_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}
Writer& Writer::string(std::string_view text) {
  before_value();
  write_escaped_string(out_, text);
  return *this;
}
Writer& Writer::unsigned_number(std::uint64_t value) {
  before_value();
  // Twenty chars hold the largest 64-bit value, 18446744073709551615, so to_chars always has room.
  char digits[20];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out_.append(digits, static_cast<std::size_t>(end - digits));
  return *this;
}
Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}
Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace support::json
