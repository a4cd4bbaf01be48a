// Hosts that reach the module while the process exits, after its static destructors have run,
// with an atexit handler registered before the module was loaded. Usage:
//   module_exit_host late-terminate <module>  init and decodeAsync; terminate from the handler
//   module_exit_host late-init <module>       init; init, decodeAsync and terminate from the
//   handler module_exit_host exit-while-decoding <test-build module>
//                                             exit while a decode runs; the handler checks that
//                                             its end was not handed back to the host
// Exits 0 when the module did no harm, 1 with a line on stderr when it did, 2 to 4 when the
// scenario could not be set up.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/standin_host.h"
#include "module/test_seams.h"

namespace {

using standin::CallOutcome;
using standin::Op;

constexpr char kInitLeadIn[] = "Error occured while addon initialize : ";

std::unique_ptr<standin::Host> gHost;
std::unique_ptr<standin::Module> gModule;
addon_value__* gDecodeAsync = nullptr;  // from the initialisation made in main

void (*gLateScenario)() = nullptr;  // set once the scenario is under way

std::atomic<bool> gDecodeStarted{false};
std::atomic<bool> gJoinBegun{false};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::_Exit(1);
}

// Ends the host (finalising what it still holds) and unloads the module; exits 1 on a breach.
void finish() {
  std::vector<std::string> violations = gHost->violations();
  gHost.reset();
  gModule.reset();
  if (!violations.empty()) fail("host violation: " + violations.front());
}

CallOutcome callDecodeAsync(addon_value__* decodeAsync) {
  // The file's absence only makes the decode quick.
  std::vector<addon_value__*> args = {gHost->string("/no/such/file.wav")};
  for (double number : {0.0, -1.0, 0.0, 1.0, 0.0}) args.push_back(gHost->number(number));
  return gHost->call(decodeAsync, args);
}

void terminateLate() {
  const CallOutcome outcome = gModule->terminate(*gHost);
  if (outcome.threw) fail("late termination threw: " + outcome.thrownMessage);
  finish();
}

// The pool is gone: initialisation creates and publishes no function, leaving the exports object
// it was given empty.
void checkLateInitialisation() {
  addon_value__* exports = gHost->object();
  const int functionsBefore = gHost->callCount(Op::CreateFunction);
  const int propertiesBefore = gHost->callCount(Op::SetNamedProperty);
  const CallOutcome init = gModule->init(*gHost, exports);
  if (init.result != nullptr) fail("late initialisation returned the exports object");
  if (init.thrownMessage.rfind(kInitLeadIn, 0) != 0) {
    fail("late initialisation reported: " + init.thrownMessage);
  }
  if (!gHost->keysOf(exports).empty()) {
    fail("late initialisation set " + gHost->keysOf(exports).front() + " on the exports object");
  }
  if (gHost->callCount(Op::CreateFunction) != functionsBefore ||
      gHost->callCount(Op::SetNamedProperty) != propertiesBefore) {
    fail("late initialisation created or published a function");
  }
}

// A function published before may not queue work on what is left of the pool, nor make a
// promise that nothing would settle.
void checkLateDecodeAsync() {
  const int promisesBefore = gHost->callCount(Op::CreatePromise);
  const CallOutcome decode = callDecodeAsync(gDecodeAsync);
  if (decode.result == nullptr || gHost->kindOf(decode.result) != standin::Kind::Error) {
    fail("late decodeAsync did not return an error value");
  }
  if (gHost->callCount(Op::CreatePromise) != promisesBefore) {
    fail("late decodeAsync created a promise");
  }
}

void initialiseLate() {
  checkLateInitialisation();
  checkLateDecodeAsync();
  terminateLate();
}

// The pool's destructor joined the decode that was running at exit; by then the module was no
// longer alive, so its worker freed the job instead of asking the host to settle it.
void checkNothingHandedBack() {
  if (!gJoinBegun) fail("the pool's workers were never joined");
  if (gHost->callCount(Op::RunOnScriptingThread) != 0) fail("a decode was handed back at exit");
  finish();
}

// Waits until flag is set, or gives up after long enough that only a fault could delay it.
bool waitFor(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!flag && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return flag;
}

// Worker decode of the test build: runs until the pool's stop sequence is about to join it.
veltrane::DecodeResult decodeUntilJoined(const std::string&, int, int, double, double, int) {
  gDecodeStarted = true;
  waitFor(gJoinBegun);
  return veltrane::DecodeResult();
}

void noteJoinBegun() { gJoinBegun = true; }

const VeltraneTestSeams* seams() {
  using SeamsFunction = const VeltraneTestSeams* (*)();
  auto function = reinterpret_cast<SeamsFunction>(gModule->symbol("veltrane_test_seams"));
  return function != nullptr ? function() : nullptr;
}

void runLateScenario() {
  if (gLateScenario != nullptr) gLateScenario();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc == 3 ? argv[1] : "";
  void (*lateHandler)() = scenario == "late-terminate"        ? terminateLate
                          : scenario == "late-init"           ? initialiseLate
                          : scenario == "exit-while-decoding" ? checkNothingHandedBack
                                                              : nullptr;
  if (lateHandler == nullptr) {
    std::fprintf(stderr, "usage: %s late-terminate|late-init|exit-while-decoding <module>\n",
                 argv[0]);
    return 2;
  }
  // Registered before the module's statics exist, so it runs after their destructors.
  std::atexit(runLateScenario);
  try {
    gHost = std::make_unique<standin::Host>();
    gModule = std::make_unique<standin::Module>(argv[2]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  if (scenario == "exit-while-decoding") {
    const VeltraneTestSeams* testSeams = seams();
    if (testSeams == nullptr) return 2;
    testSeams->setWorkerDecode(decodeUntilJoined);
    testSeams->setBeforeJoin(noteJoinBegun);
  }
  const CallOutcome init = gModule->init(*gHost);
  gDecodeAsync = init.result ? gHost->get(init.result, "decodeAsync") : nullptr;
  if (gDecodeAsync == nullptr) return 3;
  gLateScenario = lateHandler;
  if (scenario != "late-init" && callDecodeAsync(gDecodeAsync).result == nullptr) return 4;
  if (scenario == "exit-while-decoding" && !waitFor(gDecodeStarted)) return 4;
  return 0;  // the module's statics go first, then the late handler
}
