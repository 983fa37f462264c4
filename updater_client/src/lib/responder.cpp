/*
 * Turns an operation's failure into its Error answer, and wraps a response callback so that
 * answers stop once a stop is requested.
 */
#include "updater_client/src/lib/responder.hpp"

#include <cstdlib>
#include <utility>

#include "updater_client/src/error.hpp"

namespace updater_client {

UpdaterResponse error_response(support::ErrorChain error, ErrorAnswer how) {
  switch (how) {
    case ErrorAnswer::Wrap:
      return {UpdaterResponse::Error{UpdaterError::other(std::move(error))}};
    case ErrorAnswer::Extract:
      return {UpdaterResponse::Error{updater_error_from_chain(std::move(error))}};
  }
  // Reached only for an ErrorAnswer value outside its two enumerators, which aborts rather than
  // answer.
  std::abort();
}

SharedResponseCallback answer_until_stopped(SharedResponseCallback respond, std::stop_token stop) {
  return std::make_shared<const ResponseCallback>(
      [respond = std::move(respond), stop = std::move(stop)](request_id id,
                                                             UpdaterResponse response) {
        // The stop is checked per answer, just before the call.
        if (!stop.stop_requested()) (*respond)(id, std::move(response));
      });
}

}  // namespace updater_client
