// The decode pool through the module's test build: worker counts from the hardware count,
// first-in first-out, the worker's failure texts, and termination while decodes run or wait.
// The gated worker decode holds jobs mid-decode so that the pool's state can be observed.
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "tests/module/module_fixture.h"
#include "tests/module/worker_gate.h"

namespace veltrane::moduletest {
namespace {

// Workers by hardware thread count, written out; 14 and more give 6.
const std::map<long, int> kWorkersByHardware = {{0, 1},  {1, 1},  {2, 1},  {3, 1},  {4, 1},
                                                {5, 1},  {6, 2},  {7, 2},  {8, 3},  {9, 3},
                                                {10, 4}, {11, 4}, {12, 5}, {13, 5}, {14, 6}};

int workersFor(long hardware) { return kWorkersByHardware.at(std::min(hardware, 14L)); }

class PoolTest : public SeamsModuleTest {
 protected:
  void SetUp() override {
    resetGate();
    seams().setWorkerDecode(&gatedDecode);
    SeamsModuleTest::SetUp();
  }
  void TearDown() override {
    openGate();  // never leave a worker held: termination would wait for it
    SeamsModuleTest::TearDown();
  }
  double numberFrom(const std::string& name, const std::vector<addon_value__*>& args = {}) {
    const CallOutcome outcome = callExport(name, args);
    EXPECT_FALSE(outcome.threw);
    EXPECT_EQ(host.kindOf(outcome.result), Kind::Number);
    return host.numberOf(outcome.result);
  }
  // Posts `count` gated jobs, each a window of its own starting at 0.1 s steps.
  std::vector<addon_value__*> postWindows(int count, double firstStart = 0.0) {
    std::vector<addon_value__*> promises;
    for (int i = 0; i < count; ++i) promises.push_back(decodeAsync(window(firstStart + 0.1 * i)));
    return promises;
  }
  DecodeRequest window(double startSec) { return {stereoRampWav(), 0, 0, startSec, 0.05, 0}; }
  void expectWindowsResolved(const std::vector<addon_value__*>& promises, double firstStart = 0.0) {
    for (size_t i = 0; i < promises.size(); ++i) {
      expectResolved(promises[i], decodeDirectly(window(firstStart + 0.1 * i)));
    }
  }
  // Holds n decodes in the gate, then checks one more job waits for a worker of the same n.
  void expectWorkerCount(int n) {
    const std::vector<addon_value__*> promises = postWindows(n + 1);
    ASSERT_TRUE(waitForStartedDecodes(n)) << "fewer workers than " << n;
    openGate();
    settle(promises.size());
    EXPECT_EQ(decodingThreads().size(), static_cast<size_t>(n));
    expectWindowsResolved(promises);
  }
};

class WorkerCountTest : public PoolTest, public ::testing::WithParamInterface<long> {};

TEST_P(WorkerCountTest, WorkersFollowTheHardwareCount) {
  const long hardware = GetParam();
  seams().setHardwareConcurrency(hardware);
  const int workers = workersFor(hardware);
  EXPECT_EQ(numberFrom("decodeThreads"), workers);
  EXPECT_EQ(numberFrom("cpuCount"), hardware == 0 ? 4 : hardware);
  expectWorkerCount(workers);
  EXPECT_EQ(numberFrom("decodeThreads"), workers);  // the same once workers run
}

INSTANTIATE_TEST_SUITE_P(Hardware, WorkerCountTest,
                         ::testing::Values(0, 1, 2, 3, 4, 5, 6, 7, 13, 14, 64));

TEST_F(PoolTest, WorkerCountTable) {
  std::vector<std::pair<long, int>> table(kWorkersByHardware.begin(), kWorkersByHardware.end());
  table.insert(table.end(), {{15, 6}, {64, 6}, {1024, 6}});
  for (const auto& [hardware, workers] : table) {
    seams().setHardwareConcurrency(hardware);
    EXPECT_EQ(numberFrom("decodeThreads"), workers) << "hardware " << hardware;
  }
}

TEST_F(PoolTest, RestartStartsAFreshSetOfWorkers) {
  seams().setHardwareConcurrency(6);
  expectWorkerCount(2);
  terminate();
  init();
  resetGate();
  // The first set was joined, so only new workers can hold two decodes at once.
  expectWorkerCount(2);
}

TEST_F(PoolTest, OneWorkerDecodesInPostingOrder) {
  seams().setHardwareConcurrency(1);
  const std::vector<addon_value__*> promises = postWindows(3);
  ASSERT_TRUE(waitForStartedDecodes(1));
  openGate();
  settle(3);
  EXPECT_EQ(decodedStartTimes(), (std::vector<double>{0.0, 0.1, 0.2}));
  expectWindowsResolved(promises);
}

TEST_F(PoolTest, JobQueuedWhileStoppedRunsFirstAfterRestart) {
  seams().setHardwareConcurrency(1);
  openGate();
  terminate();
  const long started = seams().startedWorkers();
  addon_value__* early = decodeAsync(window(0.5));
  ASSERT_EQ(seams().startedWorkers(), started);  // a stopped pool starts no worker
  init();
  ASSERT_EQ(seams().startedWorkers(), started);  // nor does initialisation
  addon_value__* late = decodeAsync(window(0.0));
  EXPECT_EQ(seams().startedWorkers(), started + 1);
  settle(2);
  EXPECT_EQ(decodedStartTimes(), (std::vector<double>{0.5, 0.0}));
  expectResolved(early, decodeDirectly(window(0.5)));
  expectResolved(late, decodeDirectly(window(0.0)));
}

// A host that refuses the hand-back keeps nothing: the worker frees the job, the promise stays
// pending, and the pool goes on serving.
TEST_F(PoolTest, RefusedHandBackFreesTheJob) {
  seams().setHardwareConcurrency(1);
  openGate();
  const long jobsBefore = seams().liveJobs();
  host.failOnce(Op::RunOnScriptingThread);
  addon_value__* refused = decodeAsync(window(0.0));
  ASSERT_TRUE(host.waitForCalls(Op::RunOnScriptingThread, 1, std::chrono::minutes(2)));
  addon_value__* served = decodeAsync(window(0.1));
  settle(1);
  EXPECT_TRUE(host.faultFired());
  EXPECT_EQ(host.promiseState(refused), PromiseState::Pending);
  expectResolved(served, decodeDirectly(window(0.1)));
  terminate();  // joins the worker, so the refused job's fate is settled
  EXPECT_EQ(seams().liveJobs(), jobsBefore);
}

TEST_F(PoolTest, WorkerFailuresRejectWithTheirTexts) {
  struct Case {
    VeltraneWorkerDecode decode;
    const char* message;
  };
  const Case cases[] = {
      {&throwBadAlloc, "out of memory while decoding"},
      {&throwRuntimeError, "decode crashed"},
      {&failWithoutMessage, "decode failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    seams().setWorkerDecode(c.decode);
    addon_value__* promise = decodeAsync(window(0.0));
    settle(1);
    expectRejected(promise, c.message);
  }
}

TEST_F(PoolTest, TerminationWaitsForTheRunningDecodeAndFreesItsJob) {
  seams().setHardwareConcurrency(1);
  addon_value__* promise = decodeAsync(window(0.0));
  ASSERT_TRUE(waitForStartedDecodes(1));
  host.clearLog();
  // Released from inside termination, once the module is marked gone and before the join.
  seams().setBeforeJoin(&openGate);
  terminate();
  EXPECT_EQ(finishedDecodes(), 1);  // termination returned only after the decode ended
  EXPECT_EQ(host.callLog(), std::vector<Op>{});
  EXPECT_EQ(host.pendingCount(), 0u);
  EXPECT_EQ(host.promiseState(promise), PromiseState::Pending);
}

TEST_F(PoolTest, TerminationFreesQueuedJobsWithoutRunningThem) {
  seams().setHardwareConcurrency(1);
  const std::vector<addon_value__*> promises = postWindows(4);
  ASSERT_TRUE(waitForStartedDecodes(1));
  host.clearLog();
  seams().setBeforeJoin(&openGate);
  terminate();
  EXPECT_EQ(startedDecodes(), 1);  // the stopped pool wins over the three waiting jobs
  EXPECT_EQ(host.callLog(), std::vector<Op>{});
  EXPECT_EQ(host.pendingCount(), 0u);
  for (addon_value__* promise : promises) {
    EXPECT_EQ(host.promiseState(promise), PromiseState::Pending);
  }
}

TEST_F(PoolTest, TerminationWithIdleWorkersMakesNoHostCall) {
  seams().setHardwareConcurrency(14);
  openGate();
  const std::vector<addon_value__*> promises = postWindows(3);
  settle(3);
  expectWindowsResolved(promises);
  host.clearLog();
  terminate();
  EXPECT_EQ(host.callLog(), std::vector<Op>{});
}

// The deliverable itself, on this machine's real hardware count.
using MachineTest = ModuleTest;

TEST_F(MachineTest, DecodeThreadsAndCpuCountFollowThisMachine) {
  const unsigned hardware = std::thread::hardware_concurrency();
  const CallOutcome threads = callExport("decodeThreads");
  const CallOutcome cpus = callExport("cpuCount");
  EXPECT_EQ(host.numberOf(threads.result), workersFor(hardware));
  EXPECT_EQ(host.numberOf(cpus.result), hardware == 0 ? 4.0 : hardware);
  // Arguments change nothing.
  EXPECT_EQ(host.numberOf(callExport("decodeThreads", {host.number(5)}).result),
            host.numberOf(threads.result));
  EXPECT_EQ(host.numberOf(callExport("cpuCount", {host.string("x"), host.null()}).result),
            host.numberOf(cpus.result));
  EXPECT_EQ(host.callCount(Op::GetArguments), 0);
}

}  // namespace
}  // namespace veltrane::moduletest
