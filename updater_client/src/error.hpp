#pragma once

// The error the update engine gives its caller, and its conversions from
// the general error chain at the response boundary.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "delta_update/src/error.hpp"
#include "support/debug_text.hpp"
#include "support/error_chain.hpp"
#include "support/result.hpp"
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
class UpdaterError {
 public:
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
  using Variant = std::variant<NoCurrentVersion, NoSuchModule, InconsistentInstallerState,
                               TaskFailed, Patch, Other>;

  UpdaterError(NoCurrentVersion v) : value_(v) {}
  UpdaterError(NoSuchModule v) : value_(std::move(v)) {}
  UpdaterError(InconsistentInstallerState v) : value_(std::move(v)) {}
  UpdaterError(TaskFailed v) : value_(std::move(v)) {}
  UpdaterError(Patch v) : value_(std::move(v)) {}
  UpdaterError(Other v) : value_(std::move(v)) {}

  static UpdaterError no_current_version() { return NoCurrentVersion{}; }
  static UpdaterError no_such_module(std::string name);
  // The chain holds a message naming the inconsistency.
  static UpdaterError inconsistent_installer_state(std::string message);
  static UpdaterError task_failed(TaskKind task, std::shared_ptr<const UpdaterError> error);
  static UpdaterError patch(delta_update::DeltaError error);
  static UpdaterError other(support::ErrorChain error) { return Other{std::move(error)}; }

  const Variant& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }

  support::DebugNode debug_node() const;
  std::string display() const;
  std::string debug() const;
  // The alternate (multi-line) diagnostic form.
  std::string debug_alternate() const;
  // For Other, the causes of the error its chain holds; none otherwise.
  std::vector<std::string> causes() const;

 private:
  Variant value_;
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
