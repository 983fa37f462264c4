#pragma once

// The stored form of a package manifest read the fast way, for the text that
// write_json gives: members in their written order, paths in ascending order
// of their bytes with none twice, every entry in its written form.

#include "delta_update/src/lib/manifest.hpp"
#include "support/json/canonical_text.hpp"

namespace delta_update {

// False for any other text, with `out` and the cursor's position then
// unspecified: the general reader reads such text and tells what is wrong.
bool read_canonical_manifest(support::json::CanonicalText& in, Manifest& out);

// Steps over a manifest as read_canonical_manifest would read it, building
// nothing: true exactly when that would succeed.
bool skip_canonical_manifest(support::json::CanonicalText& in);

}  // namespace delta_update
