// The edges of the host's lifecycle: the module reached after its static destruction,
// termination or exit reached from one of the pool's own workers (whose join cannot succeed), and
// re-initialisation while workers hand jobs back (run under TSan, which sees an unordered table
// copy).
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include "tests/module/module_fixture.h"
#include "tests/module/worker_gate.h"

namespace veltrane::moduletest {
namespace {

constexpr auto kHangGuard = std::chrono::minutes(2);

// Each scenario runs in a host process of its own (see exit_host_main.cpp) that reaches the
// module from an atexit handler running after the module's static destructors.
struct ExitScenario {
  const char* name;
  const char* modulePath;
};

void PrintTo(const ExitScenario& scenario, std::ostream* out) { *out << scenario.name; }

class ExitScenarioTest : public ::testing::TestWithParam<ExitScenario> {};

TEST_P(ExitScenarioTest, EndsNormally) {
  const std::string command = std::string("'") + VELTRANE_EXIT_HOST_PATH + "' " + GetParam().name +
                              " '" + GetParam().modulePath + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(
    AfterStaticDestruction, ExitScenarioTest,
    ::testing::Values(
        // Termination does nothing harmful.
        ExitScenario{"late-terminate", VELTRANE_MODULE_PATH},
        // Initialisation publishes nothing, returns null; decodeAsync makes an error, no promise.
        ExitScenario{"late-init", VELTRANE_MODULE_PATH},
        // A decode running at exit ends without being handed back to the host.
        ExitScenario{"exit-while-decoding", VELTRANE_SEAMS_MODULE_PATH}),
    [](const ::testing::TestParamInfo<ExitScenario>& info) {
      std::string name = info.param.name;
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name;
    });

// What the worker that terminates the module reports back; seams take plain function pointers,
// so this is file-wide.
struct WorkerTermination {
  standin::Module* module = nullptr;
  std::promise<CallOutcome> outcome;
  std::promise<void> exited;
};
WorkerTermination* gWorkerTermination = nullptr;

// Fulfils `exited` when the worker thread ends, after its last touch of the pool.
struct ThreadExitSignal {
  ~ThreadExitSignal() { gWorkerTermination->exited.set_value(); }
};

// A worker decode that, once the gate opens, terminates the module from the worker itself, as a
// host would that ends its addons from whatever thread calls into it. The worker is the
// scripting thread of a host of its own, which receives the report.
DecodeResult terminateFromWorker(const std::string& path, int audioStream, int channel,
                                 double startSec, double durationSec, int sampleRate) {
  thread_local ThreadExitSignal exitSignal;
  DecodeResult result = gatedDecode(path, audioStream, channel, startSec, durationSec, sampleRate);
  standin::Host workerHost;
  gWorkerTermination->outcome.set_value(gWorkerTermination->module->terminate(workerHost));
  return result;
}

class WorkerTerminationTest : public SeamsModuleTest {
 protected:
  void SetUp() override {
    resetGate();
    termination.module = module.get();
    gWorkerTermination = &termination;
    seams().setWorkerDecode(&terminateFromWorker);
    SeamsModuleTest::SetUp();
  }
  void TearDown() override {
    openGate();
    SeamsModuleTest::TearDown();
    gWorkerTermination = nullptr;
  }

  WorkerTermination termination;
};

// The worker cannot join itself: it is detached, the queued job is freed all the same, the
// failure reaches the script with the terminate lead-in, and the process goes on.
TEST_F(WorkerTerminationTest, FailedJoinIsReportedAndNothingIsLost) {
  seams().setHardwareConcurrency(1);
  const long jobsBefore = seams().liveJobs();
  const DecodeRequest request{stereoRampWav(), 0, 0, 0.0, 0.05, 0};
  addon_value__* running = decodeAsync(request);
  addon_value__* queued = decodeAsync(request);
  ASSERT_TRUE(waitForStartedDecodes(1));
  openGate();

  std::future<CallOutcome> reported = termination.outcome.get_future();
  ASSERT_EQ(reported.wait_for(kHangGuard), std::future_status::ready);
  const CallOutcome outcome = reported.get();
  const std::string joinFailure =
      std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)).what();
  EXPECT_TRUE(outcome.threw);
  EXPECT_TRUE(outcome.thrownCodeIsNull);
  EXPECT_EQ(outcome.thrownMessage, "Error occured while addon terminate : " + joinFailure);

  ASSERT_EQ(termination.exited.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(seams().liveJobs(), jobsBefore);  // the worker freed its job, termination the other
  EXPECT_EQ(host.pendingCount(), 0u);
  EXPECT_EQ(host.promiseState(running), PromiseState::Pending);
  EXPECT_EQ(host.promiseState(queued), PromiseState::Pending);

  // The module starts afresh.
  seams().setWorkerDecode(nullptr);
  init();
  addon_value__* promise = decodeAsync(request);
  settle(1);
  expectResolved(promise, decodeDirectly(request));
}

DecodeResult exitFromWorker(const std::string&, int, int, double, double, int) { std::exit(0); }

using WorkerExitTest = SeamsModuleTest;

// The pool is destroyed on the worker that exits, which cannot join itself: the worker is
// detached and the process still ends as it asked, not through std::terminate.
TEST_F(WorkerExitTest, ExitFromAWorkerEndsTheProcessNormally) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";  // the child loads a module of its own
  EXPECT_EXIT(
      {
        seams().setWorkerDecode(&exitFromWorker);
        decodeAsync(DecodeRequest{stereoRampWav(), 0, 0, 0.0, 0.05, 0});
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      ::testing::ExitedWithCode(0), "");
}

class ReinitialisationTest : public SeamsModuleTest {
 protected:
  void SetUp() override {
    resetGate();
    openGate();
    seams().setWorkerDecode(&gatedFailure);
    SeamsModuleTest::SetUp();
  }
};

// The host initialises again just as the workers hand their jobs back, with a termination now
// and then. Every job is settled or freed, none twice. The wait is on the decodes' end, which
// orders nothing of the hand-back that follows it, so TSan sees any table copy made outside the
// lock that the hand-back holds.
TEST_F(ReinitialisationTest, InitAndTerminateWhileWorkersHandBack) {
  constexpr int kCycles = 200;
  constexpr int kJobs = 8;
  seams().setHardwareConcurrency(14);
  const long jobsBefore = seams().liveJobs();
  const DecodeRequest request{stereoRampWav(), 0, 0, 0.0, 0.01, 0};
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    std::vector<addon_value__*> promises;
    for (int i = 0; i < kJobs; ++i) promises.push_back(decodeAsync(request));
    ASSERT_TRUE(waitForFinishedDecodes((cycle + 1) * kJobs));
    init();  // replaces the table copy while the workers hand back
    if (cycle % 4 == 3) {
      terminate();  // a job not yet handed back is freed, its promise left pending
      init();
      host.runPending();
      continue;
    }
    settle(kJobs);
    for (addon_value__* promise : promises) expectRejected(promise, "decode failed");
  }
  terminate();
  host.runPending();
  EXPECT_EQ(seams().liveJobs(), jobsBefore);
}

}  // namespace
}  // namespace veltrane::moduletest
