#include "support/json/enum_table.hpp"

#include <cstdio>
#include <cstdlib>

namespace support::json {

void missing_enum_entry(std::string_view enumeration) {
  std::fprintf(stderr, "enumeration %.*s: a value without a table entry\n",
               static_cast<int>(enumeration.size()), enumeration.data());
  std::abort();
}

}  // namespace support::json
