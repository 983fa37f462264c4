/*
 * Renders requests and their options as debug trees for diagnostic text, and decides whether an
 * update forces a module. The NodeOf visitor gives one node per UpdaterRequest alternative.
 * Alternatives with options push their optional UpdateOptions. Empty ones become bare leaves.
 * SetManifests pushes its optional manifest and then its kind.
 */
#include "updater_client/src/requests.hpp"

#include "updater_client/src/detail.hpp"

namespace updater_client {

using detail::bool_node;
using support::DebugNode;

// force_all_modules overrides the map. Otherwise a name is forced only when it is present and
// mapped to true, so a missing name and one mapped to false both give false.
bool UpdateOptions::is_module_forced(const std::string& name) const {
  if (force_all_modules) return true;
  const auto it = force_modules.find(name);
  return it != force_modules.end() && it->second;
}

DebugNode debug_node(const UpdateOptions& value) {
  DebugNode forced = DebugNode::map();
  // The map is ordered, so the forced modules come out sorted by name and the text is the same for
  // equal options.
  for (const auto& [name, flag] : value.force_modules) {
    forced.field(support::debug_str(name), bool_node(flag));
  }
  // The timeout goes through optional_node with a lambda that renders a present value as a number.
  return DebugNode::record("UpdateOptions")
      .with("manifest_timeout_ms",
            detail::optional_node(value.manifest_timeout_ms,
                                  [](std::uint64_t v) { return detail::number_node(v); }))
      .with("force_modules", std::move(forced))
      .with("force_host", bool_node(value.force_host))
      .with("force_all_modules", bool_node(value.force_all_modules))
      .with("skip_optional_update", bool_node(value.skip_optional_update))
      .with("stream_install_progress", bool_node(value.stream_install_progress));
}

DebugNode debug_node(ManifestKind value) {
  switch (value) {
    case ManifestKind::Running:
      return DebugNode::leaf("Running");
    case ManifestKind::Pinned:
      return DebugNode::leaf("Pinned");
    case ManifestKind::KnownGood:
      return DebugNode::leaf("KnownGood");
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer.
  return DebugNode::leaf("?");
}

namespace {

DebugNode options_node(const std::optional<UpdateOptions>& options) {
  return detail::optional_node(options);
}

struct NodeOf {
  DebugNode operator()(const UpdaterRequest::QueryUpdatePlan& v) const {
    return DebugNode::tuple("QueryUpdatePlan").push(options_node(v.options));
  }
  DebugNode operator()(const UpdaterRequest::QueryCurrentVersion&) const {
    return DebugNode::leaf("QueryCurrentVersion");
  }
  DebugNode operator()(const UpdaterRequest::UpdateToLatest& v) const {
    return DebugNode::tuple("UpdateToLatest").push(options_node(v.options));
  }
  DebugNode operator()(const UpdaterRequest::InstallModule& v) const {
    return DebugNode::tuple("InstallModule")
        .push(DebugNode::string(v.name))
        .push(options_node(v.options));
  }
  DebugNode operator()(const UpdaterRequest::Repair& v) const {
    return DebugNode::tuple("Repair").push(options_node(v.options));
  }
  DebugNode operator()(const UpdaterRequest::CollectGarbage&) const {
    return DebugNode::leaf("CollectGarbage");
  }
  DebugNode operator()(const UpdaterRequest::SetManifests& v) const {
    return DebugNode::tuple("SetManifests")
        .push(detail::optional_node(v.manifest))
        .push(debug_node(v.kind));
  }
  DebugNode operator()(const UpdaterRequest::Ping&) const { return DebugNode::leaf("Ping"); }
};

}  // namespace

// Dispatches on the held alternative. NodeOf has one overload per alternative, so a new request
// alternative needs a matching overload here.
DebugNode debug_node(const UpdaterRequest& value) { return value.visit(NodeOf{}); }

}  // namespace updater_client
