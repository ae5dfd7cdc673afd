#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "util/rendezvous.h"

namespace brinmoor::util {
namespace {

using namespace std::chrono_literals;

TEST(Channel, SenderWaitsWhileFullAndCloseRefusesWithoutLosingQueuedValues) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  int extra = 3;
  EXPECT_FALSE(ch.TrySend(extra));

  std::atomic<bool> sent{false};
  std::thread blocked([&] { sent = ch.Send(3); });
  std::this_thread::sleep_for(50ms);  // the sender must still be waiting
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 1);
  blocked.join();
  EXPECT_TRUE(sent.load());

  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, CloseWakesAWaitingSender) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  auto pending = std::async(std::launch::async, [&] { return ch.Send(2); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  EXPECT_FALSE(pending.get());
}

TEST(Rendezvous, GiverWaitsUntilTheValueIsTaken) {
  Rendezvous<int> r;
  std::atomic<bool> given{false};
  std::thread giver([&] {
    r.Give(7);
    given = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(given.load());
  EXPECT_EQ(r.Take(), 7);
  giver.join();
  EXPECT_TRUE(given.load());
}

}  // namespace
}  // namespace brinmoor::util
