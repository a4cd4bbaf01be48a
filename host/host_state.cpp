// The stand-in host's bookkeeping: value nodes and the handles given out for them, the call log
// and fault plan every slot goes through, recorded violations and the run-request queues.
#include "host/host_state.h"

#include <algorithm>

namespace standin::detail {
namespace {

// Stored into every State at construction and compared by isState, so that stateOf can tell the
// environment handle of a Host from other pointers cast to one.
constexpr uint64_t kStateMagic = 0x76656c7472616e65;  // "veltrane"

}  // namespace

State::State() : scriptingThread(std::this_thread::get_id()), magic_(kStateMagic) {
  // No scope is open while the State is being built, so make gives both shared singletons scope 0
  // and their handles never die.
  undefinedNode = make(Kind::Undefined);
  nullNode = make(Kind::Null);
}

bool State::isState() const { return magic_ == kStateMagic; }

// A null env yields null; any other pointer is treated as a State and accepted only when its magic
// field matches.
State* stateOf(addon_env__* env) {
  auto* state = reinterpret_cast<State*>(env);
  return state != nullptr && state->isState() ? state : nullptr;
}

// The call is logged and counted before the thread and fault checks, so a refused or failed call
// still shows in the log and still takes a call number. For example, the third call of an op gets
// callNumber 3 whatever the outcome.
addon_status State::beginCall(Op op, bool anyThread) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back(op);
  called_.notify_all();
  int callNumber = ++totalCalls_[op];
  // An off-thread call returns kWrongThread before the fault plan is consulted, although its call
  // number has already been used.
  if (!anyThread && std::this_thread::get_id() != scriptingThread) {
    violations_.push_back("slot " + std::to_string(static_cast<int>(op)) +
                          " called off the scripting thread");
    return kWrongThread;
  }
  if (faultFires(op, callNumber)) return kInjectedFailure;
  return addon_ok;
}

// Runs under mutex_, called from beginCall. Checks every planned fault for this op. A one-shot
// fault fires only on call number `at` and is then marked spent. A persistent fault fires on every
// call from `at` onward. With a one-shot fault at 3, calls 1 and 2 are below `at`, call 3 fires,
// and call 4 is skipped because the fault is spent.
bool State::faultFires(Op op, int callNumber) {
  bool fires = false;
  for (Fault& fault : faults_) {
    if (fault.op != op || fault.spent || callNumber < fault.at) continue;
    if (!fault.persistent && callNumber != fault.at) continue;
    fault.spent = !fault.persistent;
    fires = true;
  }
  // Sticky: stays true until clearFaults, even when later calls pass.
  faultFired_ = faultFired_ || fires;
  return fires;
}

// Returns the status unchanged, so a slot can record and fail in a single `return`.
addon_status State::refuse(addon_status status, const std::string& why) {
  addViolation(why);
  return status;
}

addon_status State::refuseNullOut(const char* operation) {
  return refuse(kInvalidArgument, std::string(operation) + ": null out-pointer");
}

// Locked because a slot running on a worker thread can record too.
void State::addViolation(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  violations_.push_back(what);
}

bool State::onScriptingThread() const { return std::this_thread::get_id() == scriptingThread; }

// Each node is owned through its own unique_ptr, so growth of storage_ never moves it and the raw
// pointer can serve as the handle. nodes_ registers it for isKnown. The new node belongs to the
// innermost open scope.
Node* State::make(Kind kind) {
  storage_.push_back(std::make_unique<Node>());
  Node* node = storage_.back().get();
  node->kind = kind;
  node->scope = innermostScope();
  nodes_.insert(node);
  return node;
}

// Ids start at 1 and only grow. 0 stays reserved for the script's never-closed scope, and a closed
// id is never reused.
uintptr_t State::openScope() {
  liveScopes_.insert(++lastScopeId_);
  return lastScopeId_;
}

// Closing frees nothing; it only makes isLive false for nodes bound to this id. An unknown or
// already closed id is ignored.
void State::closeScope(uintptr_t id) { liveScopes_.erase(id); }

// Scopes nest, so the innermost open one is the one opened last.
uintptr_t State::innermostScope() const { return liveScopes_.empty() ? 0 : *liveScopes_.rbegin(); }

bool State::isLive(const Node& node) const {
  return node.scope == 0 || liveScopes_.count(node.scope) != 0;
}

// A node whose last scope is still open keeps that older scope, so handing it out again never
// shortens its life. A node from a closed scope is rebound to the innermost open one, or to 0 when
// none is open.
Node* State::handOut(Node* node) {
  if (!isLive(*node)) node->scope = innermostScope();
  return node;
}

addon_status State::resolve(addon_value__* handle, Node*& node, const char* what) {
  // A null handle is what a module passes on after a failed create: refused, not a breach.
  if (handle == nullptr) return kInvalidArgument;
  node = nodeOf(handle);
  // Membership is checked before isLive dereferences the pointer.
  if (!isKnown(node)) {
    node = nullptr;
    return refuse(kInvalidArgument, std::string(what) + ": a value handle the host never made");
  }
  // A known node is refused only when its scope has closed. Both refusals clear `node`, so a
  // caller never keeps a pointer that was refused.
  if (!isLive(*node)) {
    node = nullptr;
    return refuse(kInvalidArgument,
                  std::string(what) + ": a value used after its handle scope closed");
  }
  return addon_ok;
}

// The Deferred is owned by deferreds_; its address is the deferred handle.
Deferred* State::makeDeferred(Node* promise) {
  deferreds_.push_back(std::make_unique<Deferred>());
  deferreds_.back()->promise = promise;
  return deferreds_.back().get();
}

// Linear scan comparing pointers. A handle that was never made gives null without being
// dereferenced.
Deferred* State::findDeferred(addon_deferred__* handle) {
  auto* wanted = reinterpret_cast<Deferred*>(handle);
  for (const auto& deferred : deferreds_) {
    if (deferred.get() == wanted) return wanted;
  }
  return nullptr;
}

// nth counts from the calls made so far. With 5 earlier calls and nth 2, `at` becomes 7. An nth of
// 0 or less is clamped to 1, meaning the next call. The count comes from totalCalls_, so clearLog
// does not shift the plan.
void State::planFault(Op op, int nth, bool persistent) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(Fault{op, totalCalls_[op] + std::max(nth, 1), persistent});
}

// totalCalls_ is left alone, so later plans keep counting from every call ever made.
void State::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
  faultFired_ = false;
}

bool State::faultFired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faultFired_;
}

int State::callCount(Op op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted from log_, so clearLog resets this count, unlike the numbering the fault plan uses.
  return static_cast<int>(std::count(log_.begin(), log_.end(), op));
}

bool State::waitForCalls(Op op, int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is rechecked on each notification from beginCall. The result is false when the
  // timeout passes first.
  return called_.wait_for(lock, timeout,
                          [&] { return std::count(log_.begin(), log_.end(), op) >= count; });
}

std::vector<Op> State::callLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void State::clearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

std::vector<std::string> State::violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

void State::clearViolations() {
  std::lock_guard<std::mutex> lock(mutex_);
  violations_.clear();
}

// Only scripting-queue requests add to queuedSinceRun_. Waiters are notified after the lock is
// released.
void State::queue(bool mainThread, const Request& request) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (mainThread) {
      mainQueue_.push_back(request);
    } else {
      scriptingQueue_.push_back(request);
      ++queuedSinceRun_;
    }
  }
  queued_.notify_all();
}

// First in, first out. Finding the queue empty resets queuedSinceRun_, so waitForQueued counts
// requests queued since the queue was last drained.
std::optional<Request> State::takeScriptingRequest() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (scriptingQueue_.empty()) {
    queuedSinceRun_ = 0;
    return std::nullopt;
  }
  Request request = scriptingQueue_.front();
  scriptingQueue_.pop_front();
  return request;
}

bool State::waitForQueued(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  return queued_.wait_for(lock, timeout, [&] { return queuedSinceRun_ >= count; });
}

std::deque<Request> State::takeMainRequests() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  // Leaves the main queue empty and returns its requests in arrival order.
  return std::exchange(mainQueue_, {});
}

// Scripting requests come first, then main ones. queuedSinceRun_ is not reset here.
std::deque<Request> State::takeAllRequests() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  std::deque<Request> all = std::exchange(scriptingQueue_, {});
  for (const Request& request : mainQueue_) all.push_back(request);
  mainQueue_.clear();
  return all;
}

// Counts the scripting queue only; main-thread requests are not included.
size_t State::pendingCount() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return scriptingQueue_.size();
}

}  // namespace standin::detail
