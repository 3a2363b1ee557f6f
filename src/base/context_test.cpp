/*
 * Tests Context behaviour. It covers Background never ending, cancellation reaching descendants
 * but not ancestors, and deadline errors and inherited deadlines. It also covers children of an
 * ended parent, AfterFunc running and being stopped, and deriving contexts while another thread
 * cancels the root.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"

namespace brivola::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(10ms));
}

TEST(Context, CancelEndsContextAndItsChildrenButNotItsParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  cancelChild();
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  // Listeners run inside cancelChild, so the grandchild has already ended when this wait begins.
  EXPECT_TRUE(grandchild.WaitFor(2s));
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  EXPECT_FALSE(parent.Err());
  cancelChild();  // a second cancel changes nothing
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  cancelParent();
  cancelGrandchild();
}

TEST(Context, DeadlineEndsWithTimeoutError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(ctx.Err().Timeout());
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  cancel();  // after the deadline the first error stays
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
}

TEST(Context, PastDeadlineHasEndedAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Now() - 1s);
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  cancel();
}

TEST(Context, ChildKeepsTheEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 50ms);
  // A 1h timeout under a 50ms parent keeps the parent's deadline, so the child ends with the
  // deadline error copied from the parent.
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
  c1();
  c2();
}

TEST(Context, ChildOfEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  c2();
}

TEST(Context, AfterFuncRunsOnceOnEndAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal ran;
  std::atomic<int> runs{0};
  auto stop = ctx.AfterFunc([&] {
    runs++;
    ran.Set();
  });
  std::atomic<int> stoppedRuns{0};
  auto stop2 = ctx.AfterFunc([&] { stoppedRuns++; });
  // Stopping before cancel removes the listener, so stoppedRuns must stay 0.
  EXPECT_TRUE(stop2());
  cancel();
  cancel();
  EXPECT_TRUE(ran.WaitFor(5s));
  EXPECT_FALSE(stop());  // already started
  // The pause leaves time for any second run to show up before the counts are checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(stoppedRuns.load(), 0);
}

TEST(Context, AfterFuncOnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Signal ran;
  ctx.AfterFunc([&] { ran.Set(); });
  EXPECT_TRUE(ran.WaitFor(5s));
}

TEST(Context, ConcurrentCancelAndDerive) {
  for (int round = 0; round < 50; round++) {
    auto [root, cancel] = WithCancel(Context::Background());
    std::vector<Thread> ts;
    std::atomic<int> ended{0};
    for (int i = 0; i < 8; i++) {
      // root is copied into each thread. A thread may derive its context before or after cancel,
      // and both paths must end it.
      ts.emplace_back([&, root = root] {
        // root has no deadline, so this takes the timer path of WithDeadline.
        auto [c, cc] = WithTimeout(root, 1h);
        if (c.WaitFor(5s)) ended++;
        cc();
      });
    }
    cancel();
    ts.clear();  // joins
    // Each of the 8 threads must see its context end long before its 1h timeout.
    EXPECT_EQ(ended.load(), 8);
  }
}

}  // namespace
}  // namespace brivola::base
