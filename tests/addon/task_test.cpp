// Task and TaskWrapper through the stand-in host: the road from the scripting thread to the
// host's main thread and back, the refusals, exceptions inside the thunks and who keeps the task
// alive.
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "addon/task.h"
#include "addon_fixture.h"

namespace {

using standin::Op;
using standin::PromiseState;

// A scripting-thread handler that resolves the promise with the stored result.
void ResolveWithResult(Task& task, addon_env__* env, addon_deferred__* deferred) {
  // The flag GetResult reports is ignored; the stored value is converted and resolved through the
  // table the fixture installed.
  bool flag = false;
  addon_value__* value = task.GetResult(flag).Convert(env);
  VozAvuvoInterface::instance().resolve_deferred(env, deferred, value);
}

class TaskTest : public AddonTest {
 protected:
  // A fresh task per test, made only through Task::Create, so that use_count starts at 1.
  std::shared_ptr<Task> task = Task::Create();
};

TEST_F(TaskTest, NewTaskHasNoResult) {
  // The flag starts true so the test shows GetResult writes false to it even when it throws.
  bool flag = true;
  EXPECT_EQ(ThrownText([&] { task->GetResult(flag); }), "No result was set");
  EXPECT_FALSE(flag);
}

TEST_F(TaskTest, LaterResultReplacesTheEarlierOne) {
  task->SetResult(Value(1.0), true);
  task->SetResult(Value(std::string("second")), false);
  bool flag = true;
  const Value& result = task->GetResult(flag);
  EXPECT_EQ(result.GetString(), "second");
  EXPECT_FALSE(flag);
  // GetResult returns a reference to the stored value, so repeated calls give the same address.
  EXPECT_EQ(&task->GetResult(flag), &result);
}

TEST_F(TaskTest, FullRoadSettlesThePromiseOnTheScriptingThread) {
  const std::thread::id scriptingThread = std::this_thread::get_id();
  std::thread::id mainHandlerThread;
  std::thread::id settlingThread;
  addon_value__* promise = task->ScheduleOnMainThread(env(), [&](Task& self) {
    mainHandlerThread = std::this_thread::get_id();
    self.SetResult(Value(42.0), true);
    self.ScheduleOnScriptingThread(
        [&](Task& same, addon_env__* scriptEnv, addon_deferred__* deferred) {
          settlingThread = std::this_thread::get_id();
          bool flag = false;
          same.GetResult(flag);
          EXPECT_TRUE(flag);
          ResolveWithResult(same, scriptEnv, deferred);
        });
  });
  // Scheduling only creates the promise and queues the main request; no handler has run yet.
  EXPECT_EQ(host.callLog(), (std::vector<Op>{Op::CreatePromise, Op::RunOnMainThread}));
  EXPECT_EQ(host.promiseState(promise), PromiseState::Pending);

  // The main request runs on the runner thread and queues the scripting request, so the promise is
  // still pending until runPending.
  EXPECT_EQ(host.runMainThreadPending(), 1u);
  EXPECT_NE(mainHandlerThread, scriptingThread);
  EXPECT_EQ(host.callCount(Op::RunOnScriptingThread), 1);
  EXPECT_EQ(host.promiseState(promise), PromiseState::Pending);

  EXPECT_EQ(host.runPending(), 1u);
  EXPECT_EQ(settlingThread, scriptingThread);
  ASSERT_EQ(host.promiseState(promise), PromiseState::Resolved);
  EXPECT_EQ(host.numberOf(host.promiseValue(promise)), 42);
  EXPECT_EQ(task.use_count(), 1);  // both wrappers finalised
}

TEST_F(TaskTest, SecondScheduleIsRefusedWhileThePromiseIsHeld) {
  int firstRuns = 0;
  addon_value__* first = task->ScheduleOnMainThread(env(), [&](Task& self) {
    ++firstRuns;
    self.SetResult(Value(true), false);
    self.ScheduleOnScriptingThread(&ResolveWithResult);
  });
  EXPECT_EQ(ThrownText([&] { task->ScheduleOnMainThread(env(), [](Task&) { FAIL(); }); }),
            "Tasks can only be used to schedule one operation");
  EXPECT_EQ(host.callCount(Op::CreatePromise), 1);
  EXPECT_EQ(host.callCount(Op::RunOnMainThread), 1);

  host.runMainThreadPending();
  host.runPending();
  EXPECT_EQ(firstRuns, 1);
  EXPECT_EQ(host.promiseState(first), PromiseState::Resolved);

  addon_value__* second = task->ScheduleOnMainThread(env(), [](Task&) {});
  EXPECT_NE(second, first);
}

TEST_F(TaskTest, FailedPromiseSchedulesNothing) {
  host.failOnce(Op::CreatePromise);
  int refusedRuns = 0;
  EXPECT_EQ(ThrownText([&] { task->ScheduleOnMainThread(env(), [&](Task&) { ++refusedRuns; }); }),
            "error");
  EXPECT_EQ(host.callCount(Op::RunOnMainThread), 0);
  EXPECT_EQ(task.use_count(), 1);
  task->InvokeMainThreadHandler();  // the refused call's handler was stored before the promise
  EXPECT_EQ(refusedRuns, 1);

  int runs = 0;  // the stored handler is replaced by the next schedule
  task->ScheduleOnMainThread(env(), [&](Task&) { ++runs; });
  host.runMainThreadPending();
  EXPECT_EQ(runs, 1);
}

TEST_F(TaskTest, LaterScriptingHandlerReplacesTheEarlierOne) {
  addon_value__* promise = task->ScheduleOnMainThread(env(), [](Task&) {});
  host.runMainThreadPending();
  int firstRuns = 0;
  std::vector<addon_deferred__*> handed;
  task->ScheduleOnScriptingThread([&](Task&, addon_env__*, addon_deferred__*) { ++firstRuns; });
  task->SetResult(Value(), false);
  task->ScheduleOnScriptingThread(
      [&](Task& self, addon_env__* scriptEnv, addon_deferred__* deferred) {
        handed.push_back(deferred);
        ResolveWithResult(self, scriptEnv, deferred);
      });

  // Both queued requests run, yet the stored handler runs only once, and it is the later one.
  EXPECT_EQ(host.runPending(), 2u);
  EXPECT_EQ(firstRuns, 0);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_NE(handed[0], nullptr);
  EXPECT_EQ(host.promiseState(promise), PromiseState::Resolved);
}

TEST_F(TaskTest, DirectInvocationRunsTheHandlerOnce) {
  int runs = 0;
  task->ScheduleOnMainThread(env(), [&](Task&) { ++runs; });
  // The direct call empties the handler. The queued request still runs and finalises its wrapper,
  // but it finds nothing left to call.
  task->InvokeMainThreadHandler();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(host.runMainThreadPending(), 1u);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(task.use_count(), 1);
}

TEST_F(TaskTest, ScriptingStepWithoutHandlerDropsThePromise) {
  addon_value__* promise = task->ScheduleOnMainThread(env(), [](Task&) {});
  task->InvokeScriptingThreadHandler();
  EXPECT_EQ(host.promiseState(promise), PromiseState::Pending);
  // With no handler set, the scripting step still gives up the promise, so a new schedule is
  // accepted although the old promise stays pending.
  EXPECT_EQ(ThrownText([&] { task->ScheduleOnMainThread(env(), [](Task&) {}); }), kNothingThrown);
}

TEST_F(TaskTest, DirectInvocationPassesTheExceptionOnAndEmptiesTheField) {
  int runs = 0;
  task->ScheduleOnMainThread(env(), [&](Task&) {
    ++runs;
    throw std::runtime_error("handler failed");
  });
  EXPECT_THROW(task->InvokeMainThreadHandler(), std::runtime_error);
  // The field was emptied before the throw escaped, so this second call does nothing and runs
  // stays at 1.
  task->InvokeMainThreadHandler();
  EXPECT_EQ(runs, 1);
}

// Whatever a handler throws inside a thunk ends there; the host still finalises the wrapper.
TEST_F(TaskTest, ThunksSwallowWhatHandlersThrow) {
  const std::vector<std::function<void()>> throwers = {
      [] { throw "text"; },
      [] { throw std::runtime_error("standard"); },
      [] { throw 7; },
  };
  for (const auto& thrower : throwers) {
    std::shared_ptr<Task> failing = Task::Create();
    addon_value__* promise = failing->ScheduleOnMainThread(env(), [&](Task&) { thrower(); });
    EXPECT_EQ(host.runMainThreadPending(), 1u);
    EXPECT_EQ(host.promiseState(promise), PromiseState::Pending);
    // After each step, the wrapper has been finalised, leaving the test's pointer as the only
    // owner.
    EXPECT_EQ(failing.use_count(), 1);

    failing->ScheduleOnScriptingThread([&](Task&, addon_env__*, addon_deferred__*) { thrower(); });
    EXPECT_EQ(host.runPending(), 1u);
    EXPECT_EQ(host.promiseState(promise), PromiseState::Pending);
    EXPECT_EQ(failing.use_count(), 1);
  }
}

TEST_F(TaskTest, WrapperKeepsTheTaskAliveAfterTheUserDropsIt) {
  std::weak_ptr<Task> watcher = task;
  int runs = 0;
  addon_value__* promise = task->ScheduleOnMainThread(env(), [&](Task& self) {
    ++runs;
    self.SetResult(Value(5.0), true);
    self.ScheduleOnScriptingThread(&ResolveWithResult);
  });
  // Two owners: the test's pointer and the queued main request's wrapper.
  EXPECT_EQ(task.use_count(), 2);
  task.reset();
  EXPECT_FALSE(watcher.expired());

  host.runMainThreadPending();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(watcher.expired());  // the scripting step's wrapper holds it now
  host.runPending();
  EXPECT_TRUE(watcher.expired());
  EXPECT_EQ(host.numberOf(host.promiseValue(promise)), 5);
}

TEST_F(TaskTest, EachWrapperIsFinalisedOnce) {
  task->ScheduleOnMainThread(env(), [](Task&) {});
  EXPECT_EQ(task.use_count(), 2);
  host.runMainThreadPending();
  EXPECT_EQ(task.use_count(), 1);
  // Nothing is left queued after the first run, so a second run runs nothing and use_count is
  // unchanged.
  EXPECT_EQ(host.runMainThreadPending(), 0u);
  EXPECT_EQ(task.use_count(), 1);
}

// A host that refuses a run request keeps nothing, so the wrapper and its owner of the task are
// freed at once; the promise is still returned, and stays pending.
TEST_F(TaskTest, RefusedRunRequestFreesItsWrapper) {
  host.failOnce(Op::RunOnMainThread);
  int mainRuns = 0;
  addon_value__* promise = task->ScheduleOnMainThread(env(), [&](Task&) { ++mainRuns; });
  EXPECT_TRUE(host.faultFired());
  ASSERT_NE(promise, nullptr);
  EXPECT_EQ(host.promiseState(promise), PromiseState::Pending);
  // Only the test's pointer remains, and no request is queued, so nothing runs afterwards.
  EXPECT_EQ(task.use_count(), 1);
  EXPECT_EQ(host.runMainThreadPending(), 0u);
  EXPECT_EQ(mainRuns, 0);

  host.failOnce(Op::RunOnScriptingThread);
  task->ScheduleOnScriptingThread([](Task&, addon_env__*, addon_deferred__*) { FAIL(); });
  EXPECT_TRUE(host.faultFired());
  EXPECT_EQ(task.use_count(), 1);
  EXPECT_EQ(host.runPending(), 0u);
}

// Only Task::Create makes a task, so every task has the shared owner the scheduling calls need.
TEST(TaskTypeTest, TaskCanBeNeitherCopiedNorMoved) {
  EXPECT_FALSE(std::is_copy_constructible_v<Task>);
  EXPECT_FALSE(std::is_move_constructible_v<Task>);
  EXPECT_FALSE(std::is_copy_assignable_v<Task>);
  EXPECT_FALSE(std::is_move_assignable_v<Task>);
}

// The finaliser frees exactly what it is given: null leaves every task alone, a wrapper gives up
// its share of the task.
TEST(TaskWrapperTest, FinaliserReleasesOnlyTheWrapperItIsGiven) {
  const std::shared_ptr<Task> task = Task::Create();
  TaskWrapperDestructor(nullptr);
  EXPECT_EQ(task.use_count(), 1);
  // The wrapper holds a second share of the task until the finaliser deletes it, bringing the
  // count back to 1.
  TaskWrapperDestructor(new TaskWrapper{task});
  EXPECT_EQ(task.use_count(), 1);
}

}  // namespace
