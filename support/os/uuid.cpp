/*
 * Draws a random UUID from libuuid and returns its lower-case text.
 */
#include "support/os/uuid.hpp"

#include <uuid/uuid.h>

namespace support::os {

std::string random_uuid() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // Holds the 36 characters of the text plus the terminator that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

}  // namespace support::os
