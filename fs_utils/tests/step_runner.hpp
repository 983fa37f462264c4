#pragma once

#include <optional>
#include <utility>

#include "support/asio.hpp"
#include "tests/support/run_to_end.hpp"

namespace fs_utils::testing {

using ::tests::support::run_to_end;

}  // namespace fs_utils::testing
