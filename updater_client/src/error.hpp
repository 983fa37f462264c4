#pragma once

// The error the update engine gives its caller, and its conversions from
// the general error chain at the response boundary.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "delta_update/src/lib/error.hpp"
#include "support/debug_text.hpp"
#include "support/error_chain.hpp"
#include "support/result.hpp"
#include "support/tagged_union.hpp"
#include "updater_client/src/task_kind.hpp"

namespace updater_client {

// Display and diagnostic text are the same:
//   NoCurrentVersion
//   NoSuchModule("name")
//   InconsistentInstallerState(<chain>)
//   TaskFailed(HostInstall(HostTaskIdentifier { ... }), Patch(...))
//   Patch(<DeltaError>)
//   Other(<chain>)
// The shared payloads let one error stand in a task's Failed answer and in
// the error the task returns at once.
class UpdaterError;

// The alternatives of UpdaterError, declared before it so that its base can name them.
struct UpdaterErrorAlternatives {
  struct NoCurrentVersion {};
  struct NoSuchModule {
    std::shared_ptr<const std::string> name;
  };
  struct InconsistentInstallerState {
    support::ErrorChain error;
  };
  struct TaskFailed {
    TaskKind task;
    std::shared_ptr<const UpdaterError> error;
  };
  struct Patch {
    std::shared_ptr<const delta_update::DeltaError> error;
  };
  struct Other {
    support::ErrorChain error;
  };
};

class UpdaterError
    : public UpdaterErrorAlternatives,
      public support::TaggedUnion<
          UpdaterErrorAlternatives::NoCurrentVersion, UpdaterErrorAlternatives::NoSuchModule,
          UpdaterErrorAlternatives::InconsistentInstallerState,
          UpdaterErrorAlternatives::TaskFailed, UpdaterErrorAlternatives::Patch,
          UpdaterErrorAlternatives::Other> {
 public:
  using TaggedUnion::TaggedUnion;

  static UpdaterError no_current_version() { return NoCurrentVersion{}; }
  static UpdaterError no_such_module(std::string name);
  // The chain holds a message naming the inconsistency.
  static UpdaterError inconsistent_installer_state(std::string message);
  static UpdaterError task_failed(TaskKind task, std::shared_ptr<const UpdaterError> error);
  static UpdaterError patch(delta_update::DeltaError error);
  static UpdaterError other(support::ErrorChain error) { return Other{std::move(error)}; }

  support::DebugNode debug_node() const;
  std::string display() const;
  std::string debug() const;
  // The alternate (multi-line) diagnostic form.
  std::string debug_alternate() const;
  // For Other, the causes of the error its chain holds; none otherwise.
  std::vector<std::string> causes() const;
};

support::DebugNode debug_node(const UpdaterError& value);

// The UpdaterError a chain holds (under any contexts; the rest of the chain
// is dropped), or the same chain back when it holds none.
support::Result<UpdaterError, support::ErrorChain> downcast_updater_error(
    support::ErrorChain chain);

// The conversion at the response boundary: the held UpdaterError, or Other
// carrying the chain.
UpdaterError updater_error_from_chain(support::ErrorChain chain);

}  // namespace updater_client
