/*
 * Builds UpdaterError values and renders them. NodeOf turns every alternative into a DebugNode,
 * and display, debug and the alternate form all render that one node, so display and debug always
 * give the same text. The chain conversions pull an UpdaterError out of an ErrorChain when one is
 * held, and otherwise wrap the whole chain as Other.
 */
#include "updater_client/src/error.hpp"

namespace updater_client {

using support::DebugNode;

// The name goes into a shared const string, so copies of the error point at one buffer instead of
// each owning a string.
UpdaterError UpdaterError::no_such_module(std::string name) {
  return NoSuchModule{std::make_shared<const std::string>(std::move(name))};
}

UpdaterError UpdaterError::inconsistent_installer_state(std::string message) {
  return InconsistentInstallerState{support::ErrorChain::msg(std::move(message))};
}

UpdaterError UpdaterError::task_failed(TaskKind task, std::shared_ptr<const UpdaterError> error) {
  return TaskFailed{std::move(task), std::move(error)};
}

UpdaterError UpdaterError::patch(delta_update::DeltaError error) {
  return Patch{std::make_shared<const delta_update::DeltaError>(std::move(error))};
}

namespace {

// A chain keeps its own layout (message, then its causes), also in the
// alternate form.
DebugNode chain_node(const support::ErrorChain& chain) { return DebugNode::leaf(chain.debug()); }

struct NodeOf {
  DebugNode operator()(const UpdaterError::NoCurrentVersion&) const {
    return DebugNode::leaf("NoCurrentVersion");
  }
  DebugNode operator()(const UpdaterError::NoSuchModule& v) const {
    // A null name is rendered as the empty string instead of being dereferenced.
    return DebugNode::tuple("NoSuchModule").push(DebugNode::string(v.name ? *v.name : ""));
  }
  DebugNode operator()(const UpdaterError::InconsistentInstallerState& v) const {
    return DebugNode::tuple("InconsistentInstallerState").push(chain_node(v.error));
  }
  DebugNode operator()(const UpdaterError::TaskFailed& v) const {
    DebugNode out = DebugNode::tuple("TaskFailed").push(debug_node(v.task));
    // The nested error follows the task as a second field; with a null pointer only the task is
    // shown.
    if (v.error) out.add(v.error->debug_node());
    return out;
  }
  DebugNode operator()(const UpdaterError::Patch& v) const {
    DebugNode out = DebugNode::tuple("Patch");
    // A null payload leaves the bare Patch tuple with no fields.
    if (v.error) out.add(v.error->debug_node());
    return out;
  }
  DebugNode operator()(const UpdaterError::Other& v) const {
    return DebugNode::tuple("Other").push(chain_node(v.error));
  }
};

}  // namespace

DebugNode UpdaterError::debug_node() const { return visit(NodeOf{}); }

std::string UpdaterError::display() const { return debug(); }

std::string UpdaterError::debug() const { return debug_node().render(false); }

std::string UpdaterError::debug_alternate() const { return debug_node().render(true); }

std::vector<std::string> UpdaterError::causes() const {
  // Only Other is asked for causes; the chain inside InconsistentInstallerState is not, so that
  // alternative also gives an empty list.
  if (const auto* other = get_if<Other>()) return other->error.causes();
  return {};
}

DebugNode debug_node(const UpdaterError& value) { return value.debug_node(); }

support::Result<UpdaterError, support::ErrorChain> downcast_updater_error(
    support::ErrorChain chain) {
  if (const UpdaterError* held = chain.find<UpdaterError>()) return *held;
  return support::fail(std::move(chain));
}

UpdaterError updater_error_from_chain(support::ErrorChain chain) {
  auto held = downcast_updater_error(std::move(chain));
  // A held UpdaterError is returned as it was, not wrapped again in Other.
  if (held) return std::move(*held);
  return UpdaterError::other(std::move(held.error()));
}

}  // namespace updater_client
