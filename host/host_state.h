// The stand-in host's inner state, shared by its source files only: the value nodes behind the
// handles, the call log and fault plan, recorded violations and the queues of run requests.
// Values are touched on the scripting thread alone; everything a worker thread can reach
// (log, faults, violations, queues) sits behind a mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/standin_host.h"

namespace standin::detail {

struct Node {
  Kind kind = Kind::Undefined;
  bool boolean = false;
  double number = 0;
  std::string text;                                       // a string's bytes, a function's name
  std::vector<std::pair<std::string, Node*>> properties;  // insertion order
  std::vector<Node*> elements;
  std::vector<uint8_t> bytes;  // never resized after creation: its data pointer is handed out
  addon_function_callback callback = nullptr;
  void* data = nullptr;
  PromiseState promiseState = PromiseState::Pending;
  Node* promiseValue = nullptr;
  // The scope whose handle to this node was given out last (0: the script's own, never closed).
  uintptr_t scope = 0;
};

struct CallInfo {
  std::vector<addon_value__*> args;
  addon_value__* thisArg = nullptr;
  void* data = nullptr;
};

struct Deferred {
  Node* promise = nullptr;
  bool settled = false;
};

struct Request {
  addon_run_callback callback = nullptr;
  void* data = nullptr;
  addon_finalizer finalizer = nullptr;
};

struct PendingThrow {
  bool codeIsNull = true;
  std::string code;
  std::string message;
};

struct Fault {
  Op op;
  int at;  // the call number (1-based, counted since the Host was made) that fails first
  bool persistent;
  bool spent = false;
};

// Runs batches of main-thread requests on a thread of its own, one batch at a time.
class MainThreadRunner {
 public:
  MainThreadRunner();
  ~MainThreadRunner();
  void runBatch(std::deque<Request> batch);  // returns when the whole batch has run

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Request> batch_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

inline addon_value__* handleOf(Node* node) { return reinterpret_cast<addon_value__*>(node); }
inline Node* nodeOf(addon_value__* handle) { return reinterpret_cast<Node*>(handle); }

class State {
 public:
  State();
  bool isState() const;

  // --- Calls into the slots. ---
  // Logs the call and decides how it starts: kWrongThread off the scripting thread (unless the
  // operation may be called from anywhere), kInjectedFailure when the fault plan says so.
  addon_status beginCall(Op op, bool anyThread = false);
  addon_status refuse(addon_status status, const std::string& why);  // records a violation
  addon_status refuseNullOut(const char* operation);
  void addViolation(const std::string& what);
  bool onScriptingThread() const;

  // --- Values (scripting thread). ---
  Node* make(Kind kind);
  bool isKnown(const Node* node) const { return nodes_.count(node) != 0; }
  // Finds the node behind an input handle: kInvalidArgument for null, and a violation too for a
  // handle the host never gave out or one whose scope has closed.
  addon_status resolve(addon_value__* handle, Node*& node, const char* what);
  Node* undefinedNode = nullptr;
  Node* nullNode = nullptr;
  int arrayTypeCode = addon_type_object;

  Deferred* makeDeferred(Node* promise);
  Deferred* findDeferred(addon_deferred__* handle);

  // --- Handle scopes and throws (scripting thread). ---
  std::vector<uintptr_t> scopes;  // the module's own, innermost last
  std::optional<PendingThrow> pendingThrow;
  // A scope of the module's, or the implicit one of a call into the module. Handles made or
  // given out inside belong to the innermost open scope and die with it, as in a real engine.
  uintptr_t openScope();
  void closeScope(uintptr_t id);
  // A handle to an existing node, given out now: it lives in the innermost open scope unless the
  // scope of an earlier handle to it is still open.
  Node* handOut(Node* node);
  // A handle the script holds (a call's result, anything a test reads): it never dies.
  static void root(Node* node) { node->scope = 0; }

  // --- Fault plan, log, violations (any thread). ---
  void planFault(Op op, int nth, bool persistent);
  void clearFaults();
  bool faultFired() const;
  int callCount(Op op) const;
  bool waitForCalls(Op op, int count, std::chrono::milliseconds timeout) const;
  std::vector<Op> callLog() const;
  void clearLog();
  std::vector<std::string> violations() const;
  void clearViolations();

  // --- Run requests (any thread). ---
  void queue(bool mainThread, const Request& request);
  std::optional<Request> takeScriptingRequest();  // resets the queued count when empty
  bool waitForQueued(size_t count, std::chrono::milliseconds timeout);
  std::deque<Request> takeMainRequests();
  std::deque<Request> takeAllRequests();
  size_t pendingCount() const;

  addon_apis apis{};
  std::thread::id scriptingThread;
  std::unique_ptr<MainThreadRunner> mainThread;

 private:
  bool faultFires(Op op, int callNumber);

  bool isLive(const Node& node) const;
  uintptr_t innermostScope() const;

  const uint64_t magic_;
  uintptr_t lastScopeId_ = 0;
  std::set<uintptr_t> liveScopes_;  // scripting thread only
  std::vector<std::unique_ptr<Node>> storage_;
  std::unordered_set<const Node*> nodes_;
  std::vector<std::unique_ptr<Deferred>> deferreds_;

  mutable std::mutex mutex_;  // guards the members below, up to queueMutex_
  std::vector<Op> log_;
  mutable std::condition_variable called_;  // notified whenever log_ grows
  std::map<Op, int> totalCalls_;            // never cleared: the fault plan counts from these
  std::vector<Fault> faults_;
  bool faultFired_ = false;
  std::vector<std::string> violations_;

  mutable std::mutex queueMutex_;  // never held while a request runs
  std::condition_variable queued_;
  std::deque<Request> scriptingQueue_;
  std::deque<Request> mainQueue_;
  size_t queuedSinceRun_ = 0;
};

// The state behind an environment handle, or null for a handle that is not a Host's.
State* stateOf(addon_env__* env);

// Objects, arrays, errors, promises, functions and ArrayBuffers carry properties.
bool isObjectLike(Kind kind);
// object[key], with index-text keys reaching an array's elements; null when absent.
Node* propertyOf(State& state, const Node& object, const std::string& key);
// object[key] = value: replaces in place, appends a new key, extends an array.
void setPropertyOf(State& state, Node& object, const std::string& key, Node* value);

// Fills the slots of the table that each source file implements.
void fillValueSlots(addon_apis& apis);
void fillObjectSlots(addon_apis& apis);
void fillCallSlots(addon_apis& apis);

// Finalises every request never run (the finaliser alone), at the Host's end.
void finaliseUnrun(State& state);

// Runs a slot body: finds the state, logs the call, applies thread check and fault plan, and
// keeps exceptions from crossing into the module.
template <typename Body>
addon_status runSlot(addon_env__* env, Op op, Body&& body, bool anyThread = false) {
  State* state = stateOf(env);
  if (state == nullptr) return kInvalidArgument;
  addon_status status = state->beginCall(op, anyThread);
  if (status != addon_ok) return status;
  try {
    return body(*state);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

// Runs a slot that looks at one value: refuses a null out-pointer, resolves the handle, then
// `inspect(node, *out)` writes the answer and returns addon_ok, or returns a failing status.
template <typename T, typename Inspect>
addon_status inspectValue(addon_env__* env, Op op, const char* operation, addon_value__* value,
                          T* out, Inspect&& inspect) {
  return runSlot(env, op, [&](State& state) -> addon_status {
    if (out == nullptr) return state.refuseNullOut(operation);
    Node* node = nullptr;
    addon_status status = state.resolve(value, node, operation);
    if (status != addon_ok) return status;
    return inspect(*node, *out);
  });
}

}  // namespace standin::detail
