// Calls into native functions: arguments as the module reads them, throws captured, scope
// balance checked, off-thread use and double settles recorded as violations.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/standin_host.h"

namespace {

using standin::Host;

// The native functions below reach the host's table the way a module does: through a copy
// taken before the call.
addon_apis gApi{};

// Each test gets its own Host, and the constructor copies that host's table into gApi, so the free
// native functions below call into this test's host. host is a member and is built before this
// body runs.
class HostCalls : public ::testing::Test {
 protected:
  HostCalls() { gApi = host.apis(); }

  // The function is made with no name and no data. A failed create is reported through EXPECT
  // without stopping the test, and nullptr is then returned.
  addon_value__* makeFunction(addon_function_callback callback) {
    addon_value__* function = nullptr;
    EXPECT_EQ(gApi.create_function(host.env(), nullptr, 0, callback, nullptr, &function), addon_ok);
    return function;
  }

  Host host;
};

// Returns an array of [given count, first, second] as get-arguments reported them.
addon_value__* echoTwoArguments(addon_env__* env, addon_callback_info__* info) {
  // On entry count is how many slots args has. Afterwards it holds how many arguments were
  // actually given, which can exceed 2: the three-argument test expects 3. Slots with no argument
  // are expected to hold undefined.
  size_t count = 2;
  addon_value__* args[2] = {nullptr, nullptr};
  gApi.get_arguments(env, info, &count, args, nullptr, nullptr);
  addon_value__* given = nullptr;
  addon_value__* result = nullptr;
  gApi.create_number(env, static_cast<double>(count), &given);
  gApi.create_array(env, &result);
  // Elements 1 and 2 are the arguments as received. A padded undefined prints as null in toJson,
  // so the test checks its kind separately.
  gApi.set_element(env, result, 0, given);
  gApi.set_element(env, result, 1, args[0]);
  gApi.set_element(env, result, 2, args[1]);
  return result;
}

addon_value__* throwTwice(addon_env__* env, addon_callback_info__*) {
  // The second throw comes while the first is still pending. The test expects the first code and
  // message to be the ones captured and the second to count as exactly one violation.
  gApi.throw_error(env, "E1", "first");
  gApi.throw_error(env, nullptr, "second");
  return nullptr;
}

// The scope is left open when the function returns. The test expects the host to count it as still
// open and record one violation.
addon_value__* leaveScopeOpen(addon_env__* env, addon_callback_info__*) {
  addon_handle_scope__* scope = nullptr;
  gApi.open_handle_scope(env, &scope);
  return nullptr;
}

// Outer is closed while inner is still open, then both are closed. For this whole sequence the
// test expects exactly one violation and one scope still counted open.
addon_value__* closeOuterScopeFirst(addon_env__* env, addon_callback_info__*) {
  addon_handle_scope__* outer = nullptr;
  addon_handle_scope__* inner = nullptr;
  gApi.open_handle_scope(env, &outer);
  gApi.open_handle_scope(env, &inner);
  gApi.close_handle_scope(env, outer);
  gApi.close_handle_scope(env, inner);
  gApi.close_handle_scope(env, outer);
  return nullptr;
}

// Handles and their scopes: each native function below runs twice, the second time given what
// the first returned, and leaves the status of its doubtful host call in gSuspectStatus.
addon_status gSuspectStatus = addon_ok;
// gKept persists across calls. The test resets it to nullptr before each case, so the first call
// creates the object and the second call uses a handle made in a call that has ended.
addon_value__* gKept = nullptr;

// First run: create the object. Second run: write to the handle kept from the first run. That
// write is the one refusal this case expects.
addon_value__* keepHandleForTheNextCall(addon_env__* env, addon_callback_info__*) {
  addon_value__* undefined = nullptr;
  gApi.get_undefined(env, &undefined);
  if (gKept == nullptr) {
    gApi.create_object(env, &gKept);
  } else {
    gSuspectStatus = gApi.set_named_property(env, gKept, "k", undefined);
  }
  return nullptr;
}

// The number's handle is used after the scope it was made in has closed. The same thing happens on
// both runs, hence 2 refusals over the case.
addon_value__* useAfterOwnScopeClosed(addon_env__* env, addon_callback_info__*) {
  addon_handle_scope__* scope = nullptr;
  addon_value__* number = nullptr;
  addon_value__* array = nullptr;
  gApi.open_handle_scope(env, &scope);
  gApi.create_number(env, 1, &number);
  gApi.close_handle_scope(env, scope);
  gApi.create_array(env, &array);
  gSuspectStatus = gApi.set_element(env, array, 0, number);
  return nullptr;
}

// This is the contrast case. The number outlives its closed scope because the object holds it, and
// get_property hands back a fresh handle in the current call, so no refusal is expected.
addon_value__* fetchAgainAfterScopeClosed(addon_env__* env, addon_callback_info__*) {
  addon_handle_scope__* scope = nullptr;
  addon_value__* object = nullptr;
  addon_value__* number = nullptr;
  addon_value__* key = nullptr;
  addon_value__* fetched = nullptr;
  gApi.create_object(env, &object);
  gApi.open_handle_scope(env, &scope);
  gApi.create_number(env, 1, &number);
  gApi.set_named_property(env, object, "n", number);
  gApi.close_handle_scope(env, scope);
  gApi.create_string(env, "n", 1, &key);
  gApi.get_property(env, object, key, &fetched);
  gSuspectStatus = gApi.set_named_property(env, object, "again", fetched);
  return nullptr;
}

// Returns a new object; given one back, sets a property on it.
addon_value__* returnThenUseAgain(addon_env__* env, addon_callback_info__* info) {
  size_t count = 1;
  addon_value__* arg = nullptr;
  // The first call passes no arguments, so arg is padded with undefined and a new object is
  // returned. The second call is given that object back.
  gApi.get_arguments(env, info, &count, &arg, nullptr, nullptr);
  int type = addon_type_undefined;
  gApi.type_of(env, arg, &type);
  if (type == addon_type_undefined) {
    addon_value__* object = nullptr;
    gApi.create_object(env, &object);
    return object;
  }
  // The returned object arrives as an argument and so as a handle of this call. The case expects
  // no refusal.
  gSuspectStatus = gApi.set_named_property(env, arg, "k", arg);
  return nullptr;
}

// Every case starts clean: violations, gKept and gSuspectStatus are reset. Its function is then
// called twice, the second time given the first call's result, or undefined when there was none.
TEST_F(HostCalls, AHandleIsRefusedOnceItsScopeHasClosed) {
  struct Case {
    const char* name;
    addon_function_callback callback;
    // This count also decides what gSuspectStatus must hold: kInvalidArgument when it is above 0,
    // otherwise addon_ok. gSuspectStatus keeps only the last status written.
    size_t refusals;  // over both calls
  };
  const Case cases[] = {
      {"kept from the previous call", keepHandleForTheNextCall, 1},
      {"made inside a scope that has closed", useAfterOwnScopeClosed, 2},
      {"fetched again after its scope closed", fetchAgainAfterScopeClosed, 0},
      {"a call's result given back to the module", returnThenUseAgain, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.clearViolations();
    gKept = nullptr;
    gSuspectStatus = addon_ok;
    addon_value__* function = makeFunction(c.callback);
    standin::CallOutcome first = host.call(function, {});
    host.call(function, {first.result != nullptr ? first.result : host.undefined()});
    const std::vector<std::string> violations = host.violations();
    const addon_status expected =
        c.refusals > 0 ? addon_status{standin::kInvalidArgument} : addon_ok;
    EXPECT_EQ(gSuspectStatus, expected);
    EXPECT_EQ(violations.size(), c.refusals);
    for (const std::string& violation : violations) {
      // Each violation must be about a closed scope, so a refusal for some other reason does not
      // count toward the expected total.
      EXPECT_NE(violation.find("after its handle scope closed"), std::string::npos) << violation;
    }
  }
}

TEST_F(HostCalls, ArgumentsArePaddedWithUndefinedAndTheGivenCountReported) {
  standin::CallOutcome one = host.call(makeFunction(echoTwoArguments), {host.string("a")});
  EXPECT_EQ(host.toJson(one.result), "[1,\"a\",null]");
  EXPECT_EQ(host.kindOf(host.elementsOf(one.result)[2]), standin::Kind::Undefined);

  std::vector<addon_value__*> three = {host.number(1), host.number(2), host.number(3)};
  standin::CallOutcome extra = host.call(makeFunction(echoTwoArguments), three);
  // count reports all three arguments given, even though only two slots were filled.
  EXPECT_EQ(host.toJson(extra.result), "[3,1,2]");
  EXPECT_TRUE(host.violations().empty());
}

TEST_F(HostCalls, AThrowIsCapturedAndASecondPendingThrowIsAViolation) {
  standin::CallOutcome outcome = host.call(makeFunction(throwTwice), {});
  EXPECT_TRUE(outcome.threw);
  EXPECT_FALSE(outcome.thrownCodeIsNull);
  EXPECT_EQ(outcome.thrownCode, "E1");
  EXPECT_EQ(outcome.thrownMessage, "first");
  EXPECT_EQ(outcome.result, nullptr);
  ASSERT_EQ(host.violations().size(), 1u);
}

TEST_F(HostCalls, UnbalancedScopesAreDetected) {
  host.call(makeFunction(leaveScopeOpen), {});
  EXPECT_EQ(host.openScopes(), 1);
  EXPECT_EQ(host.violations().size(), 1u);

  host.clearViolations();
  host.call(makeFunction(closeOuterScopeFirst), {});
  EXPECT_EQ(host.violations().size(), 1u) << "closing the outer scope first";
  EXPECT_EQ(host.openScopes(), 1);
}

// create_number is called from a thread other than the host's scripting thread. The test expects
// kWrongThread, out left untouched, and the attempt recorded as a violation.
TEST_F(HostCalls, SlotsRefuseOtherThreads) {
  addon_status status = addon_ok;
  addon_value__* out = nullptr;
  std::thread worker([&] { status = gApi.create_number(host.env(), 1, &out); });
  worker.join();
  EXPECT_EQ(status, standin::kWrongThread);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(host.violations().size(), 1u);
}

// The test-side helpers report off-thread use by throwing std::logic_error rather than returning a
// status. Each use is caught on its own, so all three are counted.
TEST_F(HostCalls, TestSideValueUseOffTheScriptingThreadThrows) {
  addon_value__* number = host.number(1);
  std::vector<std::string> errors;
  std::thread worker([&] {
    for (const auto& use : std::vector<std::function<void()>>{
             [&] { host.number(2); }, [&] { host.kindOf(number); }, [&] { host.toJson(number); }}) {
      try {
        use();
      } catch (const std::logic_error& error) {
        errors.push_back(error.what());
      }
    }
  });
  worker.join();
  EXPECT_EQ(errors.size(), 3u);
}

TEST_F(HostCalls, APromiseSettledTwiceIsAViolation) {
  addon_deferred__* deferred = nullptr;
  addon_value__* promise = nullptr;
  ASSERT_EQ(gApi.create_promise(host.env(), &deferred, &promise), addon_ok);
  EXPECT_EQ(host.promiseState(promise), standin::PromiseState::Pending);
  ASSERT_EQ(gApi.resolve_deferred(host.env(), deferred, host.number(1)), addon_ok);
  // A second settle, even of the other kind, must fail. The promise keeps its first value, and one
  // violation is recorded.
  EXPECT_NE(gApi.reject_deferred(host.env(), deferred, host.number(2)), addon_ok);
  EXPECT_EQ(host.promiseState(promise), standin::PromiseState::Resolved);
  EXPECT_EQ(host.numberOf(host.promiseValue(promise)), 1);
  EXPECT_EQ(host.violations().size(), 1u);
}

}  // namespace
