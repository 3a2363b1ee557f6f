/*
 * Tests the concurrency toolkit with gtest: Signal sets once under many waiters and setters,
 * WaitGroup counts down across detached threads, a small-stack Thread joins when destroyed, Ticker
 * ends a wait on Stop, and Timer fires in order and can be cancelled. Several tests depend on
 * destruction order, because destroying a Thread joins it.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace brivola::base {
namespace {

using namespace std::chrono_literals;

TEST(Signal, SetOnceWakesAllWaiters) {
  Signal s;
  EXPECT_FALSE(s.IsSet());
  EXPECT_FALSE(s.WaitFor(5ms));
  std::atomic<int> woke{0};
  std::vector<Thread> ts;
  for (int i = 0; i < 4; i++) ts.emplace_back([&] {
      s.Wait();
      woke++;
    });
  EXPECT_TRUE(s.Set());
  EXPECT_FALSE(s.Set());
  // Clearing the vector destroys each Thread, and each destructor joins. All four waiters have
  // therefore incremented woke before it is read.
  ts.clear();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(Signal, ConcurrentSettersSetExactlyOnce) {
  Signal s;
  std::atomic<int> winners{0};
  std::vector<Thread> ts;
  for (int i = 0; i < 8; i++) ts.emplace_back([&] {
      // Eight threads race to Set. Only one can see true, so winners ends at exactly 1.
      if (s.Set()) winners++;
    });
  ts.clear();
  EXPECT_EQ(winners.load(), 1);
}

TEST(WaitGroup, WaitsForAllDone) {
  WaitGroup wg;
  std::atomic<int> done{0};
  wg.Add(5);
  for (int i = 0; i < 5; i++) Go([&] {
      std::this_thread::sleep_for(5ms);
      done++;
      wg.Done();
    });
  EXPECT_TRUE(wg.WaitFor(5s));
  EXPECT_EQ(done.load(), 5);
}

TEST(Thread, SmallStackRunsAndJoins) {
  int v = 0;
  { Thread t([&] { v = 42; }, 64 * 1024); }
  EXPECT_EQ(v, 42);
}

TEST(Ticker, TicksUntilStopped) {
  Ticker t(10ms);
  EXPECT_TRUE(t.Wait());
  EXPECT_TRUE(t.Wait());
  Thread stopper([&] {
    std::this_thread::sleep_for(5ms);
    t.Stop();
  });
  // Stopping ends a wait that would otherwise tick.
  for (int i = 0; i < 1000 && t.Wait(); i++) {
  }
  // After the loop has ended on false, a stopped Ticker must keep returning false on later waits.
  EXPECT_FALSE(t.Wait());
}

TEST(Timer, FiresInOrderAndStopPreventsRunning) {
  std::mutex mu;
  std::vector<int> order;
  Signal last;
  Timer a(30ms, [&] {
    std::lock_guard<std::mutex> l(mu);
    order.push_back(2);
    last.Set();
  });
  Timer b(10ms, [&] {
    std::lock_guard<std::mutex> l(mu);
    order.push_back(1);
  });
  Timer c(20ms, [&] {
    std::lock_guard<std::mutex> l(mu);
    order.push_back(99);
  });
  // c is stopped before its 20 ms deadline, so 99 never reaches order. The second Stop returns
  // false because nothing is left to cancel.
  EXPECT_TRUE(c.Stop());
  EXPECT_FALSE(c.Stop());
  ASSERT_TRUE(last.WaitFor(5s));
  EXPECT_FALSE(a.Stop());  // already ran
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Timer, PastTimeFiresPromptly) {
  Signal s;
  Timer t(Now() - 1s, [&] { s.Set(); });
  EXPECT_TRUE(s.WaitFor(5s));
}

}  // namespace
}  // namespace brivola::base
