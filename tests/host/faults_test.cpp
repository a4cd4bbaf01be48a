// The fault plan and call log: the nth call fails once or from then on, leaves outputs and
// queues untouched, and every call is logged in order.
#include <gtest/gtest.h>

#include <thread>

#include "host/standin_host.h"

namespace {

using standin::Host;
using standin::Op;

// Calls create_number count times with the values 0 to count-1 and returns the statuses in call
// order. Any failed call must also leave out as nullptr.
std::vector<addon_status> createNumbers(Host& host, int count) {
  std::vector<addon_status> statuses;
  for (int i = 0; i < count; ++i) {
    addon_value__* out = nullptr;
    statuses.push_back(host.apis().create_number(host.env(), i, &out));
    if (statuses.back() != addon_ok) {
      EXPECT_EQ(out, nullptr) << "a failed call leaves out alone";
    }
  }
  return statuses;
}

TEST(HostFaults, FailOnceAndFailFromFailTheNthCallOnceOrOnwards) {
  const addon_status ok = addon_ok;
  const addon_status no = standin::kInjectedFailure;
  struct Case {
    bool persistent;
    int nth;
    std::vector<addon_status> expected;
  };
  const Case cases[] = {
      {false, 1, {no, ok, ok, ok}},
      {false, 3, {ok, ok, no, ok}},
      {true, 2, {ok, no, no, no}},
  };
  for (const Case& c : cases) {
    Host host;
    addon_value__* warmUp = nullptr;
    // Because one call is made before planning, a case with nth 1 would fail if counting began at
    // host creation rather than at the plan.
    host.apis().create_number(host.env(), 0, &warmUp);  // counting starts when planned
    if (c.persistent) {
      host.failFrom(Op::CreateNumber, c.nth);
    } else {
      host.failOnce(Op::CreateNumber, c.nth);
    }
    EXPECT_FALSE(host.faultFired());
    // Example: persistent with nth 2 gives ok for the first call and a failure for every call
    // after it, that is {ok, no, no, no}.
    EXPECT_EQ(createNumbers(host, 4), c.expected) << c.persistent << " " << c.nth;
    EXPECT_TRUE(host.faultFired());
    // Clearing removes even a persistent plan, so the next call succeeds.
    host.clearFaults();
    EXPECT_EQ(createNumbers(host, 1), std::vector<addon_status>{ok});
  }
}

TEST(HostFaults, AFailingRunRequestQueuesNothing) {
  Host host;
  host.failOnce(Op::RunOnScriptingThread);
  int finalised = 0;
  auto count = [](void* data) { ++*static_cast<int*>(data); };
  EXPECT_EQ(host.apis().run_on_scripting_thread(host.env(), nullptr, &finalised, count),
            standin::kInjectedFailure);
  EXPECT_EQ(host.pendingCount(), 0u);
  EXPECT_EQ(host.runPending(), 0u);
  // Because the request was refused, its finaliser never runs.
  EXPECT_EQ(finalised, 0) << "the caller still owns the data";
}

TEST(HostFaults, WaitForCallsSeesAFailedCallFromAnotherThread) {
  Host host;
  host.failOnce(Op::RunOnScriptingThread);
  std::thread worker([&] {
    int data = 0;
    host.apis().run_on_scripting_thread(host.env(), nullptr, &data, nullptr);
  });
  // Failed calls count toward the wait, and so do calls made on other threads. Two minutes is only
  // an upper bound on the wait.
  EXPECT_TRUE(host.waitForCalls(Op::RunOnScriptingThread, 1, std::chrono::minutes(2)));
  worker.join();
  EXPECT_TRUE(host.faultFired());
  // Only one call was ever made, so waiting for a second one times out and returns false.
  EXPECT_FALSE(host.waitForCalls(Op::RunOnScriptingThread, 2, std::chrono::milliseconds(1)));
}

TEST(HostFaults, EveryCallIsLoggedInOrderFailedOrNot) {
  Host host;
  host.failOnce(Op::CreateObject);
  addon_value__* out = nullptr;
  host.apis().create_object(host.env(), &out);
  host.apis().create_string(host.env(), "x", 1, &out);
  host.apis().set_named_property(host.env(), host.object(), "k", out);
  // The failed CreateObject is still logged, in its place.
  EXPECT_EQ(host.callLog(),
            (std::vector<Op>{Op::CreateObject, Op::CreateString, Op::SetNamedProperty}));
  EXPECT_EQ(host.callCount(Op::CreateObject), 1);
  host.clearLog();
  EXPECT_TRUE(host.callLog().empty());
  // Clearing the log resets the per-op counts as well.
  EXPECT_EQ(host.callCount(Op::CreateObject), 0);
}

}  // namespace
