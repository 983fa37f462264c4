/*
 * Tests the channel made by make_channel. Values keep their send order, and the channel ends only
 * after the last sender is gone or the receiver closes it. Values already sent are delivered even
 * after that. A send made after the receiver is gone hands the value back inside its error.
 */
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "support/channel.hpp"

namespace support {
namespace {

TEST(Channel, KeepsOrderAndEndsAfterTheLastSenderIsGone) {
  auto [sender, receiver] = make_channel<int>();
  // The copy sits in an optional so it can be dropped partway through receiving.
  std::optional<Sender<int>> copy(sender);
  // Odd numbers go through the copy and even ones through the original, and both feed a single
  // queue in send order.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE((i % 2 ? *copy : sender).send(i));
  { auto gone = std::move(sender); }

  // The original sender is already gone, yet the copy keeps the channel open.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(receiver.receive(), i);
  EXPECT_EQ(receiver.try_receive(), 50);
  copy.reset();
  // Every value sent before the end is still delivered, by either call.
  EXPECT_EQ(receiver.try_receive(), 51);
  for (int i = 52; i < 100; ++i) EXPECT_EQ(receiver.receive(), i);
  // With both senders gone and the queue empty, receive returns none and try_receive reports
  // Closed rather than Empty.
  EXPECT_EQ(receiver.receive(), std::nullopt);
  EXPECT_EQ(receiver.try_receive(), fail(TryReceiveError::Closed));
}

TEST(Channel, WaitingReceiverWakesForValueAndForEnd) {
  auto [sender, receiver] = make_channel<int>();
  std::thread producer([sender = std::move(sender)] { ASSERT_TRUE(sender.send(7)); });
  EXPECT_EQ(receiver.receive(), 7);
  // The producer's sender is the last: its end wakes the waiting receiver.
  EXPECT_EQ(receiver.receive(), std::nullopt);
  producer.join();
}

TEST(Channel, ManyProducersEachInOrderNothingLost) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 2000;
  auto [sender, receiver] = make_channel<std::pair<int, int>>();
  std::latch start(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer owns a copy of the sender, and the latch releases them all together so their
    // sends interleave.
    producers.emplace_back([sender = sender, p, &start] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(sender.send({p, i}));
    });
  }
  { auto gone = std::move(sender); }

  std::vector<int> next(kProducers, 0);
  int received = 0;
  // The loop ends only once every producer's copy has been destroyed along with its thread's
  // callable.
  while (auto item = receiver.receive()) {
    auto [p, i] = *item;
    // Order is checked within each producer only, since sends from different producers interleave
    // freely.
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
    ++received;
  }
  EXPECT_EQ(received, kProducers * kPerProducer);
  for (auto& producer : producers) producer.join();
}

TEST(Channel, SendAfterTheReceiverIsGoneGivesTheValueBack) {
  // A unique_ptr value can only come back by being moved into the error.
  auto [sender, receiver] = make_channel<std::unique_ptr<int>>();
  auto value = std::make_shared<int>(1);
  {
    auto [s, r] = make_channel<std::shared_ptr<int>>();
    ASSERT_TRUE(s.send(value));
    EXPECT_EQ(value.use_count(), 2);
    { auto gone = std::move(r); }
    // Buffered values die with the receiver.
    EXPECT_EQ(value.use_count(), 1);
  }

  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.is_closed());
  auto refused = sender.send(std::make_unique<int>(42));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().value, nullptr);
  EXPECT_EQ(*refused.error().value, 42);
}

TEST(Channel, CloseRefusesSendsButDeliversWhatWasSent) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_EQ(receiver.try_receive(), fail(TryReceiveError::Empty));
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(sender.send(2));
  // Closing from the receiving side refuses new sends at once, even while senders are still alive.
  receiver.close();
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send(3));
  EXPECT_EQ(receiver.receive(), 1);
  EXPECT_EQ(receiver.receive(), 2);
  // Senders still exist, yet the closed channel ends instead of waiting.
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

}  // namespace
}  // namespace support
