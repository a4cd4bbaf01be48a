// The gate that holds the pool's workers mid-decode, and the throwing worker decodes.
#include "tests/module/worker_gate.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>

namespace veltrane::moduletest {
namespace {

// The whole record of decodes going into and out of the gate. Each field is touched only under the
// mutex, and changed is notified whenever started, finished or open changes.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int started = 0;
  int finished = 0;
  std::vector<double> startTimes;
  // A set of thread ids, so a thread that decodes several times appears once and the size is the
  // number of distinct threads.
  std::set<std::thread::id> threads;
};

// A function-local static, built on first use; C++ makes that initialisation happen once even when
// threads race.
Gate& gate() {
  static Gate instance;
  return instance;
}

// The upper bound for every wait, so a condition that never comes true ends the wait instead of
// hanging the run.
constexpr auto kHangGuard = std::chrono::minutes(2);

}  // namespace

void resetGate() {
  Gate& g = gate();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.open = false;
  g.started = 0;
  g.finished = 0;
  g.startTimes.clear();
  // Nothing is notified here, since nothing waits for the gate to close.
  g.threads.clear();
}

void openGate() {
  Gate& g = gate();
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.open = true;
  }
  // The notify comes after the lock is released, so woken threads can take the mutex straight
  // away.
  g.changed.notify_all();
}

bool waitForStartedDecodes(int count) {
  Gate& g = gate();
  std::unique_lock<std::mutex> lock(g.mutex);
  // wait_for returns the predicate's last value, so this is false only if fewer than count decodes
  // have started within the guard.
  return g.changed.wait_for(lock, kHangGuard, [&] { return g.started >= count; });
}

bool waitForFinishedDecodes(int count) {
  Gate& g = gate();
  std::unique_lock<std::mutex> lock(g.mutex);
  return g.changed.wait_for(lock, kHangGuard, [&] { return g.finished >= count; });
}

int startedDecodes() {
  std::lock_guard<std::mutex> lock(gate().mutex);
  return gate().started;
}

int finishedDecodes() {
  std::lock_guard<std::mutex> lock(gate().mutex);
  return gate().finished;
}

std::vector<double> decodedStartTimes() {
  std::lock_guard<std::mutex> lock(gate().mutex);
  return gate().startTimes;
}

std::set<std::thread::id> decodingThreads() {
  std::lock_guard<std::mutex> lock(gate().mutex);
  return gate().threads;
}

namespace {

// Records the decode's start, then holds it until the gate is open.
void passGate(double startSec) {
  Gate& g = gate();
  std::unique_lock<std::mutex> lock(g.mutex);
  ++g.started;
  g.startTimes.push_back(startSec);
  g.threads.insert(std::this_thread::get_id());
  // The notify comes before this worker blocks, so waitForStartedDecodes sees the new count while
  // the worker is still held.
  g.changed.notify_all();
  // The result is ignored: once the guard runs out, the decode goes on even if the gate is still
  // closed.
  g.changed.wait_for(lock, kHangGuard, [&] { return g.open; });
}

void noteFinished() {
  Gate& g = gate();
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    ++g.finished;
  }
  g.changed.notify_all();
}

}  // namespace

DecodeResult gatedDecode(const std::string& path, int audioStream, int channel, double startSec,
                         double durationSec, int sampleRate) {
  passGate(startSec);
  // The real engine call runs after the gate and outside the lock, so held workers do not block
  // one another's decoding.
  DecodeResult result = decodeMono(path, audioStream, channel, startSec, durationSec, sampleRate);
  // A decode is counted as finished only once decodeMono returns; one that throws is never
  // counted.
  noteFinished();
  return result;
}

DecodeResult gatedFailure(const std::string&, int, int, double startSec, double, int) {
  passGate(startSec);
  noteFinished();
  // A default-constructed result is returned without calling the engine.
  return DecodeResult{};
}

DecodeResult throwBadAlloc(const std::string&, int, int, double, double, int) {
  throw std::bad_alloc();
}

DecodeResult throwRuntimeError(const std::string&, int, int, double, double, int) {
  throw std::runtime_error("seam failure");
}

DecodeResult failWithoutMessage(const std::string&, int, int, double, double, int) {
  return DecodeResult{};
}

}  // namespace veltrane::moduletest
