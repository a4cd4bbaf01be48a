// Calls into native functions: arguments as the module reads them, throws captured, scope
// balance checked, off-thread use and double settles recorded as violations.
#include <gtest/gtest.h>

#include <thread>

#include "host/standin_host.h"

namespace {

using standin::Host;

// The native functions below reach the host's table the way a module does: through a copy
// taken before the call.
addon_apis gApi{};

class HostCalls : public ::testing::Test {
 protected:
  HostCalls() { gApi = host.apis(); }

  addon_value__* makeFunction(addon_function_callback callback) {
    addon_value__* function = nullptr;
    EXPECT_EQ(gApi.create_function(host.env(), nullptr, 0, callback, nullptr, &function), addon_ok);
    return function;
  }

  Host host;
};

// Returns an array of [given count, first, second] as get-arguments reported them.
addon_value__* echoTwoArguments(addon_env__* env, addon_callback_info__* info) {
  size_t count = 2;
  addon_value__* args[2] = {nullptr, nullptr};
  gApi.get_arguments(env, info, &count, args, nullptr, nullptr);
  addon_value__* given = nullptr;
  addon_value__* result = nullptr;
  gApi.create_number(env, static_cast<double>(count), &given);
  gApi.create_array(env, &result);
  gApi.set_element(env, result, 0, given);
  gApi.set_element(env, result, 1, args[0]);
  gApi.set_element(env, result, 2, args[1]);
  return result;
}

addon_value__* throwTwice(addon_env__* env, addon_callback_info__*) {
  gApi.throw_error(env, "E1", "first");
  gApi.throw_error(env, nullptr, "second");
  return nullptr;
}

addon_value__* leaveScopeOpen(addon_env__* env, addon_callback_info__*) {
  addon_handle_scope__* scope = nullptr;
  gApi.open_handle_scope(env, &scope);
  return nullptr;
}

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

TEST_F(HostCalls, ArgumentsArePaddedWithUndefinedAndTheGivenCountReported) {
  standin::CallOutcome one = host.call(makeFunction(echoTwoArguments), {host.string("a")});
  EXPECT_EQ(host.toJson(one.result), "[1,\"a\",null]");
  EXPECT_EQ(host.kindOf(host.elementsOf(one.result)[2]), standin::Kind::Undefined);

  std::vector<addon_value__*> three = {host.number(1), host.number(2), host.number(3)};
  standin::CallOutcome extra = host.call(makeFunction(echoTwoArguments), three);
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

TEST_F(HostCalls, SlotsRefuseOtherThreads) {
  addon_status status = addon_ok;
  addon_value__* out = nullptr;
  std::thread worker([&] { status = gApi.create_number(host.env(), 1, &out); });
  worker.join();
  EXPECT_EQ(status, standin::kWrongThread);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(host.violations().size(), 1u);
}

TEST_F(HostCalls, APromiseSettledTwiceIsAViolation) {
  addon_deferred__* deferred = nullptr;
  addon_value__* promise = nullptr;
  ASSERT_EQ(gApi.create_promise(host.env(), &deferred, &promise), addon_ok);
  EXPECT_EQ(host.promiseState(promise), standin::PromiseState::Pending);
  ASSERT_EQ(gApi.resolve_deferred(host.env(), deferred, host.number(1)), addon_ok);
  EXPECT_NE(gApi.reject_deferred(host.env(), deferred, host.number(2)), addon_ok);
  EXPECT_EQ(host.promiseState(promise), standin::PromiseState::Resolved);
  EXPECT_EQ(host.numberOf(host.promiseValue(promise)), 1);
  EXPECT_EQ(host.violations().size(), 1u);
}

}  // namespace
