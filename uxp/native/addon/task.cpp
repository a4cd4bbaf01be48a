// Task scheduling over the host's run-on-main-thread and run-on-scripting-thread operations.
// The host owns each TaskWrapper from an accepted run call until it calls TaskWrapperDestructor.
#include "addon/task.h"

#include <memory>
#include <utility>

#include "addon/vozavuvo_interface.h"

namespace {

// Runs one step for the host; nothing may cross back into the host.
void InvokeQuietly(void* data, void (Task::*step)()) {
  try {
    (static_cast<TaskWrapper*>(data)->task.get()->*step)();
  } catch (...) {
  }
}

// A new shared owner of the task, taken first, then the wrapper that will carry it to the host.
std::unique_ptr<TaskWrapper> NewWrapper(Task& task) {
  std::shared_ptr<Task> owner = task.shared_from_this();
  return std::unique_ptr<TaskWrapper>(new TaskWrapper{std::move(owner)});
}

using RunOperation = addon_status (*)(addon_env__*, addon_run_callback, void*, addon_finalizer);

// An accepted request hands the wrapper to the host, which frees it through TaskWrapperDestructor;
// a refused one leaves it here, to be freed now.
void RequestRun(RunOperation run, addon_env__* env, addon_run_callback thunk,
                std::unique_ptr<TaskWrapper> wrapper) {
  if (run(env, thunk, wrapper.get(), &TaskWrapperDestructor) == addon_ok) wrapper.release();
}

}  // namespace

std::shared_ptr<Task> Task::Create() { return std::shared_ptr<Task>(new Task()); }

addon_value__* Task::ScheduleOnMainThread(addon_env__* environment,
                                          const MainThreadHandler& handler) {
  if (deferred != nullptr) throw "Tasks can only be used to schedule one operation";
  mainThreadHandler = handler;
  const addon_apis& apis = VozAvuvoInterface::instance();
  addon_value__* promise = nullptr;
  if (apis.create_promise(environment, &deferred, &promise) != addon_ok) throw "error";
  std::unique_ptr<TaskWrapper> wrapper = NewWrapper(*this);
  env = environment;
  RequestRun(apis.run_on_main_thread, environment, &TaskWrapper::MainThreadThunk,
             std::move(wrapper));
  return promise;
}

void Task::ScheduleOnScriptingThread(const ScriptingThreadHandler& handler) {
  scriptingThreadHandler = handler;
  RequestRun(VozAvuvoInterface::instance().run_on_scripting_thread, env,
             &TaskWrapper::ScriptingThreadThunk, NewWrapper(*this));
}

void Task::InvokeMainThreadHandler() {
  MainThreadHandler handler;
  handler.swap(mainThreadHandler);
  if (handler) handler(*this);
}

void Task::InvokeScriptingThreadHandler() {
  ScriptingThreadHandler handler;
  handler.swap(scriptingThreadHandler);
  addon_deferred__* taken = std::exchange(deferred, nullptr);
  if (handler) handler(*this, env, taken);
}

void Task::SetResult(Value&& value, bool flag) {
  result = std::make_unique<Value>(std::move(value));
  resultFlag = flag;
}

const Value& Task::GetResult(bool& flag) const {
  flag = resultFlag;
  if (!result) throw "No result was set";
  return *result;
}

void TaskWrapper::MainThreadThunk(void* data) {
  InvokeQuietly(data, &Task::InvokeMainThreadHandler);
}

void TaskWrapper::ScriptingThreadThunk(void* data) {
  InvokeQuietly(data, &Task::InvokeScriptingThreadHandler);
}

void TaskWrapperDestructor(void* data) { delete static_cast<TaskWrapper*>(data); }
