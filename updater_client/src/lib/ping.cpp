/*
 * Answers a ping with Ok straight away, opening no database.
 */
#include "updater_client/src/lib/ping.hpp"

namespace updater_client {

asio::awaitable<void> ping(Responder respond) {
  respond.send({UpdaterResponse::Ok{}});
  co_return;
}

}  // namespace updater_client
