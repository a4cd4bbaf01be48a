// Running the queued run requests: scripting-thread requests when a test pumps them, main-thread
// requests on a thread the host owns, and at the end the finalisers of requests never run.
// Each request's callback runs once, then its finaliser once.
#include <stdexcept>

#include "host/host_state.h"

namespace standin {
namespace detail {
namespace {

void runOnce(const Request& request) {
  if (request.callback != nullptr) request.callback(request.data);
  if (request.finalizer != nullptr) request.finalizer(request.data);
}

// A queued callback is a call from the host's loop: it must leave scopes as it found them and
// throw nothing, since no script is there to catch it. Handles it makes die when it returns.
void runScriptingRequest(State& state, const Request& request) {
  size_t depth = state.scopes.size();
  uintptr_t callScope = state.openScope();
  runOnce(request);
  state.closeScope(callScope);
  if (state.scopes.size() != depth) {
    state.addViolation("queued callback: handle scopes unbalanced (" + std::to_string(depth) +
                       " open before, " + std::to_string(state.scopes.size()) + " after)");
  }
  if (state.pendingThrow) {
    state.addViolation("queued callback: uncaught exception: " + state.pendingThrow->message);
    state.pendingThrow.reset();
  }
}

}  // namespace

MainThreadRunner::MainThreadRunner() : thread_([this] { loop(); }) {}

MainThreadRunner::~MainThreadRunner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void MainThreadRunner::runBatch(std::deque<Request> batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  batch_ = std::move(batch);
  busy_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return !busy_; });
}

void MainThreadRunner::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    cv_.wait(lock, [this] { return busy_ || stopping_; });
    if (!busy_) return;
    std::deque<Request> batch = std::exchange(batch_, {});
    lock.unlock();  // requests may queue more work, which takes the host's own locks
    for (const Request& request : batch) runOnce(request);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void finaliseUnrun(State& state) {
  for (const Request& request : state.takeAllRequests()) {
    if (request.finalizer != nullptr) request.finalizer(request.data);
  }
}

}  // namespace detail

size_t Host::runPending() {
  if (!state_->onScriptingThread())
    throw std::logic_error("runPending: called off the scripting thread");
  size_t ran = 0;
  while (std::optional<detail::Request> request = state_->takeScriptingRequest()) {
    detail::runScriptingRequest(*state_, *request);
    ++ran;
  }
  return ran;
}

size_t Host::runPendingWhenQueued(size_t count, std::chrono::milliseconds timeout) {
  state_->waitForQueued(count, timeout);
  return runPending();
}

size_t Host::pendingCount() const { return state_->pendingCount(); }

size_t Host::runMainThreadPending() {
  size_t ran = 0;
  while (true) {
    std::deque<detail::Request> batch = state_->takeMainRequests();
    if (batch.empty()) return ran;
    ran += batch.size();
    state_->mainThread->runBatch(std::move(batch));
  }
}

}  // namespace standin
