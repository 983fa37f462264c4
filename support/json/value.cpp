/*
 * Turns a parsed value into the Unexpected description that error messages use for a value of the
 * wrong type, with one case for each alternative of the variant.
 */
#include "support/json/value.hpp"

#include "support/overloaded.hpp"

namespace support::json {

// Scalars carry their content into the description, while arrays and objects give only their kind,
// so no container contents reach an error.
Unexpected Value::unexpected() const {
  return std::visit(Overloaded{
                        [](const Null&) { return Unexpected::null(); },
                        [](bool b) { return Unexpected::boolean_of(b); },
                        [](std::uint64_t n) { return Unexpected::unsigned_of(n); },
                        [](std::int64_t n) { return Unexpected::signed_of(n); },
                        [](double n) { return Unexpected::float_of(n); },
                        [](const std::string& s) { return Unexpected::string_of(s); },
                        [](const Array&) { return Unexpected::seq(); },
                        [](const Object&) { return Unexpected::map(); },
                    },
                    value_);
}

}  // namespace support::json
