// A Task carries one piece of work from the scripting thread to the host's main thread and back,
// with a promise for the script. TaskWrapper is the callback data the host is given for each
// scheduled step: it holds a shared owner so the task outlives every step the host still holds.
// Usage failures are thrown as bare C strings.
#pragma once

#include <functional>
#include <memory>

#include "addon/addon_api.h"
#include "addon/value.h"

class Task : public std::enable_shared_from_this<Task> {
 public:
  using MainThreadHandler = std::function<void(Task&)>;
  using ScriptingThreadHandler = std::function<void(Task&, addon_env__*, addon_deferred__*)>;

  static std::shared_ptr<Task> Create();

  // Neither copied nor moved: a task made any other way than by Create has no shared owner.
  Task(const Task&) = delete;
  Task(Task&&) = delete;
  Task& operator=(const Task&) = delete;
  Task& operator=(Task&&) = delete;

  // Makes the promise, asks the host to run `handler` on its main thread, returns the promise.
  addon_value__* ScheduleOnMainThread(addon_env__* env, const MainThreadHandler& handler);
  // Asks the host to run `handler` on the scripting thread of the environment stored above.
  void ScheduleOnScriptingThread(const ScriptingThreadHandler& handler);

  void InvokeMainThreadHandler();
  void InvokeScriptingThreadHandler();

  void SetResult(Value&& value, bool flag);
  const Value& GetResult(bool& flag) const;

 private:
  Task() = default;  // only Create, so that the scheduling calls find a shared owner

  MainThreadHandler mainThreadHandler;
  ScriptingThreadHandler scriptingThreadHandler;
  addon_deferred__* deferred = nullptr;  // held from the promise's creation to the last step
  std::unique_ptr<Value> result;
  bool resultFlag = false;
  addon_env__* env = nullptr;
};

struct TaskWrapper {
  std::shared_ptr<Task> task;

  // The host's callbacks: they run one step and swallow whatever it throws.
  static void MainThreadThunk(void* data);
  static void ScriptingThreadThunk(void* data);
};

// The host's finaliser for both steps: frees the wrapper (null does nothing).
void TaskWrapperDestructor(void* data);
