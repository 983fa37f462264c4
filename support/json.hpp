#pragma once

// The JSON reader and writer that every record of the system uses: records
// are read through the `Deserializer` interface, over text or over a parsed
// `Value`, and written with the compact `Writer`.

#include "support/json/deserializer.hpp"
#include "support/json/error.hpp"
#include "support/json/text_reader.hpp"
#include "support/json/value.hpp"
#include "support/json/value_reader.hpp"
#include "support/json/writer.hpp"
