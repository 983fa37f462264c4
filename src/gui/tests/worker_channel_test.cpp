// The channel from installation threads to the window.

#include "src/gui/worker_channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace updater_bootstrap::gui {
namespace {

WorkerMessage progress(std::string text) {
  return worker_message::Progress{ProgressSummary{std::move(text), std::nullopt, {}}};
}

std::string text_of(const WorkerMessage& message) {
  if (const auto* p = std::get_if<worker_message::Progress>(&message)) return p->summary.text;
  const auto& result = std::get<worker_message::Finished>(message).result;
  return result ? "finished " + updater_client::to_string(*result) : "failed " + result.error();
}

TEST(WorkerChannel, EmptyUntilSentThenDisconnectedOnlyOnceEverySenderIsGoneAndAllIsRead) {
  auto [sender, receiver] = make_worker_channel();
  EXPECT_EQ(receiver.try_receive().error(), TryReceiveError::Empty);
  {
    WorkerSender copy = sender;
    EXPECT_TRUE(copy.send(progress("a")));
  }
  EXPECT_TRUE(sender.send(worker_message::Finished{support::fail(std::string("x"))}));
  { WorkerSender gone = std::move(sender); }
  auto first = receiver.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first), "a");
  auto second = receiver.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(text_of(*second), "failed x");
  EXPECT_EQ(receiver.try_receive().error(), TryReceiveError::Disconnected);
  EXPECT_FALSE(receiver.receive());
}

TEST(WorkerChannel, SendingAfterTheReceiverIsGoneDropsTheMessage) {
  auto channel = make_worker_channel();
  WorkerSender sender = channel.first;
  { WorkerReceiver gone = std::move(channel.second); }
  EXPECT_FALSE(sender.send(progress("lost")));
}

// Many threads send without waiting; the receiver gets each thread's messages
// in its order, and waits until the last sender is gone.
TEST(WorkerChannel, ManyProducersKeepTheirOwnOrder) {
  auto [sender, receiver] = make_worker_channel();
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, copy = sender] {
      for (int i = 0; i < kEach; ++i)
        copy.send(progress(std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  { WorkerSender gone = std::move(sender); }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  while (auto message = receiver.receive()) {
    const std::string text = text_of(*message);
    const int t = std::stoi(text.substr(0, text.find(':')));
    EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[t]++);
    ++received;
  }
  EXPECT_EQ(received, kThreads * kEach);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace updater_bootstrap::gui
