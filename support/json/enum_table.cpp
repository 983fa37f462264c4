/*
 * Reports an enumeration value missing from its table as a broken invariant naming the
 * enumeration.
 */
#include "support/json/enum_table.hpp"

#include <string>

#include "support/broken_invariant.hpp"

namespace support::json {

void missing_enum_entry(std::string_view enumeration) {
  broken_invariant("enumeration " + std::string(enumeration) + ": a value without a table entry");
}

}  // namespace support::json
