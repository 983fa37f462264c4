/*
 * Builds progress and analytics answers, and renders responses and task states as debug trees.
 * task_progress clears the byte count for install tasks, and analytics moves the metrics behind a
 * shared pointer. is_final separates the last answer to a request from the interim progress and
 * analytics ones. StateNode and ResponseNode are visitors that give one node per alternative.
 */
#include "updater_client/src/responses.hpp"

#include "updater_client/src/detail.hpp"

namespace updater_client {

using support::DebugNode;

UpdaterResponse UpdaterResponse::task_progress(TaskKind task, TaskState state, double percent,
                                               std::uint64_t bytes_done) {
  // Install reports carry no byte count, so whatever the caller passes is dropped: a HostInstall
  // report given 500 bytes goes out with 0.
  if (task.is_install()) bytes_done = 0;
  return {TaskProgress{std::move(task), std::move(state), percent, bytes_done}};
}

UpdaterResponse UpdaterResponse::analytics(UpdaterMetrics metrics) {
  // The metrics are moved into a shared const object, so copies of this answer point at one
  // UpdaterMetrics.
  return {Analytics{std::make_shared<const UpdaterMetrics>(std::move(metrics))}};
}

// Every answer other than TaskProgress or Analytics ends its request.
bool UpdaterResponse::is_final() const { return !is<TaskProgress>() && !is<Analytics>(); }

namespace {

struct StateNode {
  DebugNode operator()(const TaskState::Waiting&) const { return DebugNode::leaf("Waiting"); }
  DebugNode operator()(const TaskState::Working&) const { return DebugNode::leaf("Working"); }
  DebugNode operator()(const TaskState::Complete&) const { return DebugNode::leaf("Complete"); }
  DebugNode operator()(const TaskState::Failed& v) const {
    return DebugNode::tuple("Failed").push(v.error.debug_node());
  }
};

struct ResponseNode {
  DebugNode operator()(const UpdaterResponse::TaskProgress& v) const {
    return DebugNode::tuple("TaskProgress")
        .push(debug_node(v.task))
        .push(debug_node(v.state))
        .push(DebugNode::leaf(support::json::format_float(v.percent)))
        .push(detail::number_node(v.bytes_done));
  }
  DebugNode operator()(const UpdaterResponse::UpdatePlan& v) const {
    return DebugNode::tuple("UpdatePlan").push(detail::list_node(v.tasks));
  }
  DebugNode operator()(const UpdaterResponse::ManifestInfo& v) const {
    return DebugNode::tuple("ManifestInfo").push(debug_node(v.manifest));
  }
  DebugNode operator()(const UpdaterResponse::VersionInfo& v) const {
    return DebugNode::tuple("VersionInfo").push(debug_node(v.versions));
  }
  DebugNode operator()(const UpdaterResponse::Analytics& v) const {
    DebugNode out = DebugNode::tuple("Analytics");
    // A null metrics pointer yields a bare Analytics tuple with no element.
    if (v.metrics) out.add(debug_node(*v.metrics));
    return out;
  }
  DebugNode operator()(const UpdaterResponse::Error& v) const {
    return DebugNode::tuple("Error").push(v.error.debug_node());
  }
  DebugNode operator()(const UpdaterResponse::Ok&) const { return DebugNode::leaf("Ok"); }
};

}  // namespace

DebugNode debug_node(const TaskState& value) { return value.visit(StateNode{}); }

DebugNode debug_node(const UpdaterResponse& value) { return value.visit(ResponseNode{}); }

}  // namespace updater_client
