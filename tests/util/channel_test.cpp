#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "util/rendezvous.h"

namespace brinmoor::util {
namespace {

TEST(Channel, SenderWaitsWhileFullAndCloseRefusesWithoutLosingQueuedValues) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  int extra = 3;
  EXPECT_FALSE(ch.TrySend(extra));

  // The sender cannot have sent while the channel is full, whenever it got to its Send.
  std::atomic<bool> sent{false};
  std::thread blocked([&] { sent = ch.Send(3); });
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
  // Refused whether the close comes while the sender waits or before it got to its Send.
  auto pending = std::async(std::launch::async, [&] { return ch.Send(2); });
  ch.Close();
  EXPECT_FALSE(pending.get());
}

TEST(Rendezvous, GiverWaitsUntilTheTakerIsDone) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "taken");
    Rendezvous<int> r;
    std::atomic<bool> given{false};
    std::thread giver([&] {
      r.Give(7);
      given = true;
    });
    EXPECT_FALSE(given.load());  // nobody has taken the value yet
    EXPECT_EQ(held ? r.Hold() : r.Take(), 7);
    if (held) {
      // A held value keeps its giver waiting until it is released.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(given.load());
      r.Release();
    }
    giver.join();
    EXPECT_TRUE(given.load());
  }
}

}  // namespace
}  // namespace brinmoor::util
