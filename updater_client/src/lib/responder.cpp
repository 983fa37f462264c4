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
  std::abort();
}

void Responder::send(UpdaterResponse response) const { (*callback)(id, std::move(response)); }

}  // namespace updater_client
