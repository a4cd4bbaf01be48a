// The deliverable's entry points: what it exports, how initialisation registers the five
// functions, termination's silence towards the host, restarts, and tables other than the host's
// own (a second table, a registration that throws, a host that throws during a completion).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/module/module_fixture.h"

namespace veltrane::moduletest {
namespace {

const std::vector<std::string> kExportNames = {"probe", "decode", "decodeAsync", "decodeThreads",
                                               "cpuCount"};

// The names of the defined dynamic symbols of a shared library, as `nm` lists them.
std::set<std::string> exportedSymbols(const std::string& path) {
  const std::string command = "nm -D --defined-only '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::set<std::string> names;
  char line[4096];
  while (fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::istringstream words(line);
    std::string address, type, name;
    // Lines read "address type name"; an absolute symbol may have no address.
    if (words >> address >> type >> name)
      names.insert(name);
    else if (!type.empty())
      names.insert(type);
  }
  return names;
}

using LifecycleTest = ModuleTest;

TEST_F(LifecycleTest, DeliverableExportsExactlyTheTwoEntryPoints) {
  EXPECT_EQ(exportedSymbols(VELTRANE_MODULE_PATH),
            (std::set<std::string>{"uxp_addon_init", "uxp_addon_terminate"}));
  EXPECT_NE(module->symbol("uxp_addon_init"), nullptr);
  EXPECT_NE(module->symbol("uxp_addon_terminate"), nullptr);
  EXPECT_EQ(module->symbol("veltrane_test_seams"), nullptr);
  EXPECT_EQ(
      exportedSymbols(VELTRANE_SEAMS_MODULE_PATH),
      (std::set<std::string>{"uxp_addon_init", "uxp_addon_terminate", "veltrane_test_seams"}));
}

TEST_F(LifecycleTest, InitRegistersFiveFunctionsInOrderThroughTheGivenTable) {
  EXPECT_EQ(host.keysOf(exports), kExportNames);
  for (const std::string& name : kExportNames) {
    EXPECT_EQ(host.kindOf(host.get(exports, name)), Kind::Function) << name;
  }
  std::vector<Op> expected;
  for (size_t i = 0; i < kExportNames.size(); ++i) {
    expected.push_back(Op::CreateFunction);
    expected.push_back(Op::SetNamedProperty);
  }
  EXPECT_EQ(host.callLog(), expected);
}

// A refused creation publishes nothing under its name and goes unnoticed; every other name gets
// its own function.
TEST_F(LifecycleTest, RefusedFunctionLeavesOnlyItsOwnNameOut) {
  for (size_t refused = 0; refused < kExportNames.size(); ++refused) {
    SCOPED_TRACE("refused " + kExportNames[refused]);
    terminate();
    host.clearLog();
    host.failOnce(Op::CreateFunction, static_cast<int>(refused) + 1);
    addon_value__* fresh = init();
    EXPECT_TRUE(host.faultFired());
    EXPECT_EQ(host.callCount(Op::CreateFunction), 5);
    EXPECT_EQ(host.callCount(Op::SetNamedProperty), 5);
    std::vector<std::string> published = kExportNames;
    published.erase(published.begin() + refused);
    EXPECT_EQ(host.keysOf(fresh), published);
    std::set<addon_value__*> functions;
    for (const std::string& name : published) functions.insert(host.get(fresh, name));
    EXPECT_EQ(functions.size(), published.size());
    // The functions with a usage text of their own each answer with it.
    const std::pair<const char*, const char*> usages[] = {
        {"probe", "probe(path) expects a string"},
        {"decode", "decode(path, audioStream, channel, startSec, durationSec, sampleRate)"},
        {"decodeAsync",
         "decodeAsync(path, audioStream, channel, startSec, durationSec, sampleRate)"},
    };
    for (const auto& [name, usage] : usages) {
      if (name != kExportNames[refused]) expectThrown(callOn(fresh, name), usage);
    }
    host.clearFaults();
  }
}

TEST_F(LifecycleTest, RefusedPropertyGoesUnnoticed) {
  terminate();
  host.failOnce(Op::SetNamedProperty, 3);
  addon_value__* second = init();
  EXPECT_TRUE(host.faultFired());
  EXPECT_EQ(host.keysOf(second),
            (std::vector<std::string>{"probe", "decode", "decodeThreads", "cpuCount"}));
}

TEST_F(LifecycleTest, IdleTerminationMakesNoHostCall) {
  const DecodeRequest request{stereoRampWav(), 0, 0, 0.0, 0.5, 0};
  addon_value__* promise = decodeAsync(request);
  settle(1);
  expectResolved(promise, decodeDirectly(request));
  host.clearLog();
  terminate();
  terminate();  // a second termination finds nothing to do
  EXPECT_EQ(host.callLog(), std::vector<Op>{});
}

TEST_F(LifecycleTest, ExitWithoutTerminationStopsTheWorkersAndExitsCleanly) {
  // The child is a fresh run of this test, so its module has workers of its own.
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const DecodeRequest request{stereoRampWav(), 0, -1, 0.0, 2.0, 0};
  EXPECT_EXIT(
      {
        for (int i = 0; i < 16; ++i) decodeAsync(request);
        std::exit(0);  // the module's pool is destroyed with decodes running and jobs queued
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LifecycleTest, JobsQueuedWhileStoppedAreFreedUnsettledByTheNextTermination) {
  terminate();
  const DecodeRequest request{stereoRampWav(), 0, 0, 0.0, 0.5, 0};
  std::vector<addon_value__*> promises;
  for (int i = 0; i < 3; ++i) promises.push_back(decodeAsync(request));
  host.clearLog();
  terminate();
  EXPECT_EQ(host.callLog(), std::vector<Op>{});
  EXPECT_EQ(host.pendingCount(), 0u);
  for (addon_value__* promise : promises) {
    EXPECT_EQ(host.promiseState(promise), PromiseState::Pending);
  }
}

TEST_F(LifecycleTest, JobHandedBackBeforeTerminationIsStillSettled) {
  const DecodeRequest request{monoToneFlac(), 0, 0, 0.5, 1.0, 0};
  addon_value__* promise = decodeAsync(request);
  // Waits for the hand-back without running it (generous bound, only against a hang).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (host.pendingCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(host.pendingCount(), 1u);
  terminate();
  EXPECT_EQ(host.promiseState(promise), PromiseState::Pending);
  EXPECT_EQ(host.runPending(), 1u);
  expectResolved(promise, decodeDirectly(request));
}

TEST_F(LifecycleTest, RestartServesRequestsAgain) {
  const DecodeRequest request{stereoRampWav(), 0, -1, 0.25, 0.5, 0};
  const DecodeResult expected = decodeDirectly(request);
  addon_value__* first = decodeAsync(request);
  settle(1);
  expectResolved(first, expected);

  terminate();
  addon_value__* secondExports = init();
  EXPECT_EQ(host.keysOf(secondExports), kExportNames);
  addon_value__* second = decodeAsync(request);
  settle(1);
  expectResolved(second, expected);
  const CallOutcome sync = callOn(secondExports, "decode", decodeArgs(request));
  expectDecodeObject(sync.result, expected);
}

TEST_F(LifecycleTest, SecondInitWithoutTerminationKeepsBothExportsWorking) {
  const DecodeRequest request{stereoRampWav(), 0, 1, 0.0, 0.5, 0};
  const DecodeResult expected = decodeDirectly(request);
  addon_value__* firstPromise = decodeAsync(request);
  addon_value__* firstExports = exports;
  addon_value__* secondExports = init();
  ASSERT_NE(firstExports, secondExports);
  EXPECT_EQ(host.keysOf(secondExports), kExportNames);
  const CallOutcome secondPromise = callOn(secondExports, "decodeAsync", decodeArgs(request));
  ASSERT_EQ(host.kindOf(secondPromise.result), Kind::Promise);
  settle(2);
  expectResolved(firstPromise, expected);
  expectResolved(secondPromise.result, expected);
  expectDecodeObject(callOn(firstExports, "decode", decodeArgs(request)).result, expected);
}

// A table like the host's whose throw-error is counted, whose third create-function can be made
// to throw, and whose scope and resolve slots can be made to throw as a faulty host might. Slots
// are plain function pointers, so the state is file-wide.
struct AlteredTable {
  static inline addon_apis real{};
  static inline int creations = 0;
  static inline int reports = 0;
  static inline void (*throwOnThirdCreation)() = nullptr;
  static inline std::optional<Op> throwingOp;

  static void throwIf(Op op) {
    if (throwingOp == op) throw std::runtime_error("host fault");
  }
  static addon_status createFunction(addon_env__* env, const char* name, size_t length,
                                     addon_function_callback callback, void* data,
                                     addon_value__** out) {
    if (++creations == 3 && throwOnThirdCreation != nullptr) throwOnThirdCreation();
    return real.create_function(env, name, length, callback, data, out);
  }
  static addon_status throwError(addon_env__* env, const char* code, const char* message) {
    ++reports;
    return real.throw_error(env, code, message);
  }
  static addon_status openScope(addon_env__* env, addon_handle_scope__** out) {
    throwIf(Op::OpenHandleScope);
    return real.open_handle_scope(env, out);
  }
  static addon_status closeScope(addon_env__* env, addon_handle_scope__* scope) {
    const addon_status status = real.close_handle_scope(env, scope);
    throwIf(Op::CloseHandleScope);  // after closing, so only the throw is left to survive
    return status;
  }
  static addon_status resolve(addon_env__* env, addon_deferred__* deferred, addon_value__* value) {
    throwIf(Op::ResolveDeferred);
    return real.resolve_deferred(env, deferred, value);
  }
  static addon_apis make(const addon_apis& host, void (*thrower)(),
                         std::optional<Op> throwing = std::nullopt) {
    real = host;
    creations = 0;
    reports = 0;
    throwOnThirdCreation = thrower;
    throwingOp = throwing;
    addon_apis table = host;
    table.create_function = &createFunction;
    table.throw_error = &throwError;
    table.open_handle_scope = &openScope;
    table.close_handle_scope = &closeScope;
    table.resolve_deferred = &resolve;
    return table;
  }
};

class AlteredTableTest : public ModuleTest {
 protected:
  CallOutcome initWith(const addon_apis& table, addon_value__* exportsObject) {
    auto entry = reinterpret_cast<uxp_addon_init_fn>(module->symbol("uxp_addon_init"));
    return host.callNative("uxp_addon_init",
                           [&] { return entry(host.env(), exportsObject, &table); });
  }
};

TEST_F(AlteredTableTest, SecondInitReplacesTheTableCopy) {
  const addon_apis table = AlteredTable::make(host.apis(), nullptr);
  addon_value__* second = host.object();
  const CallOutcome outcome = initWith(table, second);
  EXPECT_FALSE(outcome.threw) << outcome.thrownMessage;
  EXPECT_EQ(outcome.result, second);
  EXPECT_EQ(AlteredTable::creations, 5);  // registration went through the table given
  // A usage error is thrown through the module's copy, which is now the second table.
  expectThrown(callOn(exports, "probe"), "probe(path) expects a string");
  EXPECT_EQ(AlteredTable::reports, 1);
}

TEST_F(AlteredTableTest, FailedInitThrowsTheLeadInThroughTheNewTableAndReturnsNull) {
  struct Case {
    void (*thrower)();
    const char* message;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("registration refused"); },
       "Error occured while addon initialize : registration refused"},
      {[] { throw 42; }, "Error occured while addon initialize : unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    terminate();
    const addon_apis table = AlteredTable::make(host.apis(), c.thrower);
    addon_value__* fresh = host.object();
    expectThrown(initWith(table, fresh), c.message);
    EXPECT_EQ(AlteredTable::reports, 1);
    // What was done before the failure stays done: two functions, and a module that works.
    EXPECT_EQ(host.keysOf(fresh), (std::vector<std::string>{"probe", "decode"}));
    const DecodeRequest request{stereoRampWav(), 0, 0, 0.0, 0.25, 0};
    expectDecodeObject(callOn(fresh, "decode", decodeArgs(request)).result,
                       decodeDirectly(request));
    alive = true;
  }
}

TEST_F(AlteredTableTest, HostThrowingDuringCompletionIsContainedAndTheScopeClosed) {
  struct Case {
    Op throwing;
    PromiseState state;
  };
  const Case cases[] = {
      {Op::OpenHandleScope, PromiseState::Pending},
      {Op::ResolveDeferred, PromiseState::Pending},
      {Op::CloseHandleScope, PromiseState::Resolved},
  };
  const DecodeRequest request{stereoRampWav(), 0, 0, 0.0, 0.25, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE("throwing op " + std::to_string(static_cast<int>(c.throwing)));
    const addon_apis table = AlteredTable::make(host.apis(), nullptr, c.throwing);
    addon_value__* fresh = host.object();
    ASSERT_EQ(initWith(table, fresh).result, fresh);
    const CallOutcome outcome = callOn(fresh, "decodeAsync", decodeArgs(request));
    ASSERT_EQ(host.kindOf(outcome.result), Kind::Promise);
    settle(1);  // an exception out of the completion would end the test here
    EXPECT_EQ(host.promiseState(outcome.result), c.state);
    EXPECT_EQ(host.openScopes(), 0);
  }
}

class TerminateFirstTest : public ModuleTest {
 protected:
  void SetUp() override {}
};

TEST_F(TerminateFirstTest, TerminationBeforeInitIsQuietAndInitStillWorks) {
  terminate();
  EXPECT_EQ(host.callLog(), std::vector<Op>{});
  init();
  const DecodeRequest request{stereoRampWav(), 0, 0, 0.0, 0.5, 0};
  addon_value__* promise = decodeAsync(request);
  settle(1);
  expectResolved(promise, decodeDirectly(request));
}

}  // namespace
}  // namespace veltrane::moduletest
