#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace delta_update {

// The components of a '/' separated path: a leading "/" is a component of
// its own, empty components and "." components after the first are
// dropped, so "a//b/" and "a/./b" are both {"a", "b"} while "./a" keeps its
// leading ".".
std::vector<std::string_view> path_components(std::string_view path);

// Whether two paths have the same components.
bool same_path(std::string_view a, std::string_view b);

}  // namespace delta_update
