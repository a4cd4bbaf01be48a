// Run requests: queued from any thread, run only when pumped, callback before finaliser, once
// each, on the thread named; requests never run are finalised when the host ends.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/standin_host.h"

namespace {

using standin::Host;

// What happened to one request: events in order, and the threads they ran on.
struct Trace {
  // The mutex guards both vectors, because note may be called from the worker, the scripting
  // thread or the host's own thread.
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;

  void note(const char* event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    threads.push_back(std::this_thread::get_id());
  }
};

void traceCallback(void* data) { static_cast<Trace*>(data)->note("callback"); }
void traceFinalizer(void* data) { static_cast<Trace*>(data)->note("finalizer"); }

const std::vector<std::string> kCallbackThenFinalizer = {"callback", "finalizer"};

TEST(HostQueues, AScriptingRequestFromAWorkerRunsWhenPumpedOnTheScriptingThread) {
  Host host;
  Trace trace;
  // The value -1 is not addon_ok, so if the worker never wrote status the ASSERT fails.
  addon_status status = -1;
  std::thread worker([&] {
    status = host.apis().run_on_scripting_thread(host.env(), traceCallback, &trace, traceFinalizer);
  });
  worker.join();
  ASSERT_EQ(status, addon_ok);
  EXPECT_EQ(host.pendingCount(), 1u);
  EXPECT_TRUE(trace.events.empty()) << "nothing runs before the queue is pumped";

  // The host waits up to ten seconds for one queued request, then runs it. The test expects
  // exactly one to run, with callback and finaliser both on this thread.
  EXPECT_EQ(host.runPendingWhenQueued(1, std::chrono::seconds(10)), 1u);
  EXPECT_EQ(trace.events, kCallbackThenFinalizer);
  for (std::thread::id thread : trace.threads) EXPECT_EQ(thread, std::this_thread::get_id());
  EXPECT_EQ(host.runPending(), 0u) << "each request runs once";
  EXPECT_TRUE(host.violations().empty());
}

TEST(HostQueues, MainThreadRequestsRunOnTheHostsOwnThread) {
  Host host;
  Trace trace;
  ASSERT_EQ(host.apis().run_on_main_thread(host.env(), traceCallback, &trace, traceFinalizer),
            addon_ok);
  // Main-thread requests sit in their own queue, which runPending does not drain.
  EXPECT_EQ(host.runPending(), 0u) << "not a scripting-thread request";
  EXPECT_EQ(host.runMainThreadPending(), 1u);
  EXPECT_EQ(trace.events, kCallbackThenFinalizer);
  // The callback and finaliser both run on one thread, the host's own, and that thread is not the
  // test's.
  EXPECT_NE(trace.threads[0], std::this_thread::get_id());
  EXPECT_EQ(trace.threads[0], trace.threads[1]);
}

// Each Host is destroyed at the end of the inner block. Every request queued there, including the
// one with a null callback, must get its finaliser exactly once, and no callback may run.
TEST(HostQueues, RequestsNeverRunAreFinalisedOnceAtTheEnd) {
  Trace scripting;
  Trace main;
  Trace withoutCallback;
  {
    Host host;
    host.apis().run_on_scripting_thread(host.env(), traceCallback, &scripting, traceFinalizer);
    host.apis().run_on_main_thread(host.env(), traceCallback, &main, traceFinalizer);
    host.apis().run_on_scripting_thread(host.env(), nullptr, &withoutCallback, traceFinalizer);
  }
  const std::vector<std::string> finalizerOnly = {"finalizer"};
  EXPECT_EQ(scripting.events, finalizerOnly);
  EXPECT_EQ(main.events, finalizerOnly);
  EXPECT_EQ(withoutCallback.events, finalizerOnly);
}

TEST(HostQueues, RequestsQueuedWhileRunningRunInTheSamePump) {
  Host host;
  struct Chain {
    Host* host;
    Trace trace;
  } chain{&host, {}};
  // This callback queues a second request while it is running. The test expects one runPending
  // call to run both, in queue order.
  auto queueAnother = [](void* data) {
    auto* self = static_cast<Chain*>(data);
    self->trace.note("first");
    self->host->apis().run_on_scripting_thread(self->host->env(), traceCallback, &self->trace,
                                               nullptr);
  };
  host.apis().run_on_scripting_thread(host.env(), queueAnother, &chain, nullptr);
  EXPECT_EQ(host.runPending(), 2u);
  EXPECT_EQ(chain.trace.events, (std::vector<std::string>{"first", "callback"}));
}

}  // namespace
