// The slots around calls and their lifetime: functions and their arguments, thrown errors,
// handle scopes, promises and the two run operations that queue work from any thread.
#include <cstring>

#include "host/host_state.h"

namespace standin::detail {
namespace {

addon_status createFunction(addon_env__* env, const char* name, size_t length,
                            addon_function_callback callback, void* data, addon_value__** out) {
  return runSlot(env, Op::CreateFunction, [&](State& state) -> addon_status {
    if (out == nullptr) return state.refuseNullOut("create-function");
    if (callback == nullptr) return kInvalidArgument;
    // A length of SIZE_MAX means the name ends at its NUL and is measured with strlen; any other
    // length copies exactly that many bytes. A null name leaves the text empty, while a null
    // callback returns kInvalidArgument directly rather than through refuse.
    Node* function = state.make(Kind::Function);
    if (name != nullptr)
      function->text.assign(name, length == SIZE_MAX ? std::strlen(name) : length);
    function->callback = callback;
    function->data = data;
    *out = handleOf(function);
    return addon_ok;
  });
}

// Copies min(array size, given) arguments and pads the rest of the array with undefined.
addon_status getArguments(addon_env__* env, addon_callback_info__* info, size_t* count,
                          addon_value__** args, addon_value__** thisArg, void** data) {
  // On entry *count is the capacity of args; on exit it is the number of arguments the call really
  // had. With capacity 2 and 3 arguments, two are copied and *count becomes 3; with capacity 4 and
  // 1 argument, slots 1 to 3 get undefined and *count becomes 1.
  return runSlot(env, Op::GetArguments, [&](State& state) -> addon_status {
    if (info == nullptr) return kInvalidArgument;
    if (count == nullptr) return state.refuseNullOut("get-arguments count");
    if (*count > 0 && args == nullptr) return state.refuseNullOut("get-arguments array");
    const auto* call = reinterpret_cast<const CallInfo*>(info);
    for (size_t i = 0; i < *count; ++i) {
      // Every slot, whether a real argument or undefined padding, goes through state.handOut
      // before it is stored.
      Node* arg = i < call->args.size() ? nodeOf(call->args[i]) : state.undefinedNode;
      args[i] = handleOf(state.handOut(arg));
    }
    *count = call->args.size();
    if (thisArg != nullptr) *thisArg = handleOf(state.handOut(nodeOf(call->thisArg)));
    if (data != nullptr) *data = call->data;
    return addon_ok;
  });
}

addon_status throwError(addon_env__* env, const char* code, const char* message) {
  return runSlot(env, Op::ThrowError, [&](State& state) -> addon_status {
    if (message == nullptr) return kInvalidArgument;
    // Only one exception may be pending; a second throw is refused with kPendingException and the
    // first one stays.
    if (state.pendingThrow) {
      return state.refuse(kPendingException,
                          std::string("throw-error while an exception is pending: ") + message);
    }
    // A null code is stored as an empty string, and the first field records that it was null, so
    // it can be told apart from a code given as "".
    state.pendingThrow = PendingThrow{code == nullptr, code != nullptr ? code : "", message};
    return addon_ok;
  });
}

addon_status openHandleScope(addon_env__* env, addon_handle_scope__** out) {
  return runSlot(env, Op::OpenHandleScope, [&](State& state) -> addon_status {
    if (out == nullptr) return state.refuseNullOut("open-handle-scope");
    // Open scopes form a stack, and the handle given out is the id from openScope turned into a
    // pointer.
    state.scopes.push_back(state.openScope());
    *out = reinterpret_cast<addon_handle_scope__*>(state.scopes.back());
    return addon_ok;
  });
}

addon_status closeHandleScope(addon_env__* env, addon_handle_scope__* scope) {
  return runSlot(env, Op::CloseHandleScope, [&](State& state) -> addon_status {
    auto id = reinterpret_cast<uintptr_t>(scope);
    // Only the innermost scope may close; closing out of order is refused and leaves the stack
    // unchanged.
    if (state.scopes.empty() || state.scopes.back() != id) {
      return state.refuse(kInvalidArgument, "close-handle-scope: not the innermost open scope");
    }
    state.scopes.pop_back();
    state.closeScope(id);
    return addon_ok;
  });
}

addon_status createPromise(addon_env__* env, addon_deferred__** deferred, addon_value__** promise) {
  return runSlot(env, Op::CreatePromise, [&](State& state) -> addon_status {
    // Both outputs are required, since the deferred settles the promise that is handed back.
    if (deferred == nullptr || promise == nullptr) return state.refuseNullOut("create-promise");
    Node* node = state.make(Kind::Promise);
    *deferred = reinterpret_cast<addon_deferred__*>(state.makeDeferred(node));
    *promise = handleOf(node);
    return addon_ok;
  });
}

// Settles the promise behind a deferred, once; a second settle is a breach.
addon_status settle(addon_env__* env, Op op, addon_deferred__* handle, addon_value__* value,
                    PromiseState outcome) {
  const char* what = op == Op::ResolveDeferred ? "resolve-deferred" : "reject-deferred";
  return runSlot(env, op, [&](State& state) -> addon_status {
    Deferred* deferred = state.findDeferred(handle);
    if (deferred == nullptr)
      return state.refuse(kInvalidArgument, std::string(what) + ": unknown deferred");
    if (deferred->settled)
      return state.refuse(kInvalidArgument, std::string(what) + ": promise settled twice");
    Node* valueNode = nullptr;
    // The value is checked before settled is set, so a refused value leaves the deferred unsettled
    // and a later settle can still succeed.
    addon_status status = state.resolve(value, valueNode, what);
    if (status != addon_ok) return status;
    deferred->settled = true;
    deferred->promise->promiseState = outcome;
    deferred->promise->promiseValue = valueNode;
    return addon_ok;
  });
}

addon_status resolveDeferred(addon_env__* env, addon_deferred__* deferred, addon_value__* value) {
  return settle(env, Op::ResolveDeferred, deferred, value, PromiseState::Resolved);
}

addon_status rejectDeferred(addon_env__* env, addon_deferred__* deferred, addon_value__* value) {
  return settle(env, Op::RejectDeferred, deferred, value, PromiseState::Rejected);
}

// Queues without waiting for the named thread; a failing call queues nothing, so the caller
// keeps its data.
addon_status queueRequest(addon_env__* env, Op op, addon_run_callback callback, void* data,
                          addon_finalizer finalizer) {
  return runSlot(
      env, op,
      [&](State& state) -> addon_status {
        // RunOnMainThread selects the main-thread queue; RunOnScriptingThread selects the other
        // one.
        state.queue(op == Op::RunOnMainThread, Request{callback, data, finalizer});
        return addon_ok;
      },
      true);
}

addon_status runOnScriptingThread(addon_env__* env, addon_run_callback callback, void* data,
                                  addon_finalizer finalizer) {
  return queueRequest(env, Op::RunOnScriptingThread, callback, data, finalizer);
}

addon_status runOnMainThread(addon_env__* env, addon_run_callback callback, void* data,
                             addon_finalizer finalizer) {
  return queueRequest(env, Op::RunOnMainThread, callback, data, finalizer);
}

}  // namespace

// Installs these ten call-related functions into the table; every other slot is left untouched
// here.
void fillCallSlots(addon_apis& apis) {
  apis.create_function = createFunction;
  apis.get_arguments = getArguments;
  apis.throw_error = throwError;
  apis.open_handle_scope = openHandleScope;
  apis.close_handle_scope = closeHandleScope;
  apis.create_promise = createPromise;
  apis.resolve_deferred = resolveDeferred;
  apis.reject_deferred = rejectDeferred;
  apis.run_on_scripting_thread = runOnScriptingThread;
  apis.run_on_main_thread = runOnMainThread;
}

}  // namespace standin::detail
