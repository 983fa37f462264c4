#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace delta_update {

// The components of a '/' separated path that name something: empty and "."
// ones dropped, a leading "/" with them, ".." kept; so "/a/./b//" and "a/b"
// are both {"a", "b"}.
std::vector<std::string_view> path_parts(std::string_view path);

// The components of a '/' separated path: a leading "/" is a component of
// its own, empty components and "." components after the first are
// dropped, so "a//b/" and "a/./b" are both {"a", "b"} while "./a" keeps its
// leading ".".
std::vector<std::string_view> path_components(std::string_view path);

// What follows the first component of a relative path, as it stands:
// only the empty and "." components at its two ends are dropped, so
// "files/./d//a/" gives "d//a". Empty when nothing follows.
std::string_view path_after_first_component(std::string_view path);

// Whether two paths have the same components.
bool same_path(std::string_view a, std::string_view b);

}  // namespace delta_update
