// The channel between the engine's threads and the installation run's
// executor.

#include "src/install/response_channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "src/install/install_run.hpp"
#include "support/asio.hpp"
#include "tests/support/run_to_end.hpp"

namespace updater_bootstrap {
namespace {

using updater_client::request_id;
using updater_client::UpdaterMetrics;
using updater_client::UpdaterResponse;

ResponseMessage ok(request_id id) { return {UpdaterResponse{UpdaterResponse::Ok{}}, id}; }

// Everything until the end, in order of arrival.
asio::awaitable<std::vector<request_id>> receive_all(ResponseReceiver& receiver) {
  std::vector<request_id> ids;
  while (std::optional<ResponseMessage> next = co_await receiver.receive()) {
    ids.push_back(next->second);
  }
  co_return ids;
}

TEST(ResponseChannelTest, SendersOnManyThreadsKeepTheirOrderAndTheEndComesAfterTheLast) {
  constexpr int kThreads = 4;
  constexpr request_id kPerThread = 500;
  auto channel = make_response_channel();
  std::vector<std::thread> threads;
  {
    ResponseSender sender = std::move(channel.first);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([sender, t] {
        for (request_id i = 0; i < kPerThread; ++i) {
          EXPECT_TRUE(sender.send(ok(static_cast<request_id>(t) * 1000 + i)));
        }
      });
    }
  }
  const std::vector<request_id> ids = ::tests::support::run_to_end(receive_all(channel.second));
  for (auto& thread : threads) thread.join();

  ASSERT_EQ(ids.size(), kThreads * kPerThread);
  std::vector<request_id> next(kThreads, 0);
  for (request_id id : ids) {
    const auto t = static_cast<std::size_t>(id / 1000);
    ASSERT_LT(t, next.size());
    EXPECT_EQ(id % 1000, next[t]) << "thread " << t;
    next[t] = id % 1000 + 1;
  }
}

// Messages sent before the last sender went are still received; only then
// does the receiver see the end.
TEST(ResponseChannelTest, BufferedMessagesComeBeforeTheEnd) {
  auto channel = make_response_channel();
  {
    ResponseSender sender = std::move(channel.first);
    ResponseSender copy = sender;
    EXPECT_TRUE(sender.send(ok(1)));
    EXPECT_TRUE(copy.send(ok(2)));
  }
  EXPECT_EQ(::tests::support::run_to_end(receive_all(channel.second)),
            (std::vector<request_id>{1, 2}));
}

// A waiting receive leaves the executor's only thread free: a handler
// posted to the same executor runs and its message wakes the receive.
TEST(ResponseChannelTest, AWaitingReceiveDoesNotHoldTheExecutorThread) {
  auto channel = make_response_channel();
  ResponseReceiver receiver = std::move(channel.second);
  auto sender = std::make_shared<ResponseSender>(std::move(channel.first));
  asio::io_context context(1);
  std::optional<std::vector<request_id>> received;
  asio::co_spawn(
      context, receive_all(receiver),
      [&received](std::exception_ptr, std::vector<request_id> ids) { received = std::move(ids); });
  asio::post(context, [sender]() mutable {
    EXPECT_TRUE(sender->send(ok(7)));
    sender.reset();
  });
  sender.reset();
  context.run();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, std::vector<request_id>{7});
}

// After close a send is refused and the message dropped (forward_response
// drops it silently), and what was buffered is destroyed at once.
TEST(ResponseChannelTest, CloseRefusesSendsAndDiscardsTheBuffer) {
  auto channel = make_response_channel();
  auto metrics = std::make_shared<const UpdaterMetrics>();
  std::weak_ptr<const UpdaterMetrics> watch = metrics;
  EXPECT_TRUE(
      channel.first.send({UpdaterResponse{UpdaterResponse::Analytics{std::move(metrics)}}, 3}));
  channel.second.close();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(channel.first.send(ok(4)));
  std::thread late([sender = channel.first] {
    EXPECT_FALSE(sender.send(ok(5)));
    forward_response(sender, 6, UpdaterResponse{UpdaterResponse::Ok{}});
  });
  late.join();
  EXPECT_EQ(::tests::support::run_to_end(channel.second.receive()), std::nullopt);
}

}  // namespace
}  // namespace updater_bootstrap
