/*
 * Turns a DeltaError into a tree of debug nodes and renders it. NodeOf maps each alternative to a
 * node, and display, debug and debug_alternate all render that one tree. display and debug both
 * use the single-line form, so they give the same text.
 */
#include "delta_update/src/lib/error.hpp"

#include "support/error_chain.hpp"

namespace delta_update {

// A compile-time check that DeltaError meets the requirements for taking part in an error chain.
static_assert(support::ChainableError<DeltaError>);

namespace {

struct NodeOf {
  support::DebugNode operator()(const DeltaError::MissingManifest&) const {
    return support::DebugNode::leaf("MissingManifest");
  }
  support::DebugNode operator()(const DeltaError::InvalidFormat& v) const {
    return support::DebugNode::tuple("InvalidFormat").push(support::DebugNode::string(v.text));
  }
  support::DebugNode operator()(const DeltaError::PatchFailed& v) const {
    return support::DebugNode::tuple("PatchFailed").push(support::DebugNode::string(v.text));
  }
  // The inner errors keep their own one-line diagnostic forms, also in the
  // alternate form.
  support::DebugNode operator()(const DeltaError::Io& v) const {
    // The inner error's own debug text goes in as a leaf, so the tree neither quotes it again nor
    // splits it apart.
    return support::DebugNode::tuple("Io").push(support::DebugNode::leaf(v.error.debug()));
  }
  support::DebugNode operator()(const DeltaError::Json& v) const {
    return support::DebugNode::tuple("Json").push(support::DebugNode::leaf(v.error.debug()));
  }
};

}  // namespace

support::DebugNode DeltaError::debug_node() const { return visit(NodeOf{}); }

std::string DeltaError::display() const { return debug(); }

std::string DeltaError::debug() const { return debug_node().render(false); }

std::string DeltaError::debug_alternate() const { return debug_node().render(true); }

}  // namespace delta_update
