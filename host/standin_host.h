// A stand-in for the plugin host: implements the addon_apis table over a small model of script
// values, loads a module as the host does (dlopen, uxp_addon_init) and is strict where a real
// host is. Tests drive it directly; the veltrane-host program runs the module's main job on it.
//
// Strictness: a read of the wrong kind fails with a status; handles are touched only on the
// scripting thread (the thread that made the Host); handle scopes must balance around every call
// into the module; a handle the module made or was given inside a scope (its own, or the
// implicit one of each call and queued callback) is refused once that scope has closed;
// deferreds are settled once; each queued finaliser runs exactly once. Every breach is recorded
// in violations(). Any slot can be made to fail on demand, and every call is
// logged in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "addon/addon_api.h"

namespace standin {

namespace detail {
struct Node;
class State;
}  // namespace detail

// Slot numbers of the operations the host implements.
enum class Op : int {
  GetArguments = 1,
  ThrowError = 2,
  ReadInt32 = 3,
  CreateFunction = 4,
  SetNamedProperty = 5,
  GetUndefined = 7,
  CreateBoolean = 10,
  CreateObject = 11,
  CreateArray = 12,
  CreateArrayWithLength = 13,
  CreateNumber = 14,
  CreateString = 18,
  CreateError = 21,
  TypeOf = 24,
  ReadDouble = 25,
  ReadBoolean = 28,
  ReadString = 30,
  GetPropertyNames = 37,
  SetProperty = 38,
  GetProperty = 40,
  SetElement = 45,
  GetElement = 47,
  IsArray = 50,
  GetArrayLength = 51,
  OpenHandleScope = 67,
  CloseHandleScope = 68,
  CreateArrayBuffer = 79,
  CreatePromise = 87,
  ResolveDeferred = 88,
  RejectDeferred = 89,
  RunOnScriptingThread = 91,
  RunOnMainThread = 92,
};

// Status codes the stand-in host returns; 0 is addon_ok.
enum Status : int {
  kInvalidArgument = 1,   // a null out-pointer or handle
  kWrongKind = 2,         // a read or operation on a value of another kind
  kWrongThread = 3,       // a value touched off the scripting thread
  kPendingException = 4,  // throw-error while an exception is already pending
  kOutOfMemory = 5,       // the host could not allocate
  kInjectedFailure = 9,   // a failure planned by the test
};

enum class Kind {
  Undefined,
  Null,
  Boolean,
  Number,
  String,
  Object,
  Array,
  ArrayBuffer,
  Function,
  Error,
  Promise,
  Symbol
};
enum class PromiseState { Pending, Resolved, Rejected };

// How a call into a script function ended.
struct CallOutcome {
  addon_value__* result = nullptr;  // what the callback returned (null after a throw)
  bool threw = false;               // throw-error was called during the call
  bool thrownCodeIsNull = true;
  std::string thrownCode;
  std::string thrownMessage;
};

class Host {
 public:
  Host();  // the constructing thread becomes the scripting thread
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  addon_env__* env() const;
  const addon_apis& apis() const;

  // --- Values (scripting thread only; std::logic_error elsewhere). The handles these make or
  // hand out are held as by the script: no scope ends them, they live as long as the Host. ---
  addon_value__* undefined();
  addon_value__* null();
  addon_value__* boolean(bool value);
  addon_value__* number(double value);
  addon_value__* string(std::string_view bytes);  // NUL bytes allowed
  addon_value__* object();
  addon_value__* array(const std::vector<addon_value__*>& elements = {});
  addon_value__* symbol();
  void set(addon_value__* object, std::string_view key, addon_value__* value);  // appends keys
  void push(addon_value__* array, addon_value__* value);

  Kind kindOf(addon_value__* value) const;
  bool boolOf(addon_value__* value) const;
  double numberOf(addon_value__* value) const;
  std::string stringOf(addon_value__* value) const;
  std::vector<std::string> keysOf(addon_value__* object) const;           // in insertion order
  addon_value__* get(addon_value__* object, std::string_view key) const;  // null when absent
  std::vector<addon_value__*> elementsOf(addon_value__* array) const;
  std::vector<uint8_t> bytesOf(addon_value__* arrayBuffer) const;
  std::vector<float> floatsOf(addon_value__* arrayBuffer) const;
  std::string errorCodeOf(addon_value__* error) const;  // the code value's text
  std::string errorMessageOf(addon_value__* error) const;
  PromiseState promiseState(addon_value__* promise) const;
  addon_value__* promiseValue(addon_value__* promise) const;  // null while pending
  std::string toJson(addon_value__* value) const;  // for printing; ArrayBuffers as their size

  // How type-of answers for arrays: 6 (object) by default, as script engines do; a test may give
  // arrays a code of their own.
  void setArrayTypeCode(int code);

  // --- Calling into the module (scripting thread only). ---
  // Calls a native function value with the given arguments, checking scope balance around it.
  CallOutcome call(addon_value__* function, const std::vector<addon_value__*>& args);
  // Runs a native entry (a callback, uxp_addon_init, ...) as a call from script: captures a
  // throw and checks scope balance around it; `what` names it in violations.
  CallOutcome callNative(const std::string& what, const std::function<addon_value__*()>& entry);

  // --- Queued work. ---
  // Runs every queued scripting-thread request (callback, then finaliser) on this thread, including
  // requests queued while running; returns how many ran.
  size_t runPending();
  // Waits until at least `count` scripting-thread requests have been queued since the last
  // runPending or the timeout passes, then runs them all; returns how many ran.
  size_t runPendingWhenQueued(size_t count, std::chrono::milliseconds timeout);
  size_t pendingCount() const;
  // Runs every queued main-thread request on the host's own main thread and waits for them.
  size_t runMainThreadPending();

  // --- Fault plan and call log. ---
  void failOnce(Op op, int nth = 1);  // the nth call of op from now fails, once
  void failFrom(Op op, int nth = 1);  // the nth call of op from now and every later call fail
  void clearFaults();
  bool faultFired() const;  // any planned failure has fired since the last clearFaults
  int callCount(Op op) const;
  // Waits until callCount(op) reaches `count`, calls from any thread and failed ones included;
  // false when the timeout passes first.
  bool waitForCalls(Op op, int count, std::chrono::milliseconds timeout) const;
  std::vector<Op> callLog() const;
  void clearLog();

  // --- Checks. ---
  int openScopes() const;
  std::vector<std::string> violations() const;  // every strictness breach, in order
  void clearViolations();

 private:
  // Test-side use of values: std::logic_error off the scripting thread, as for calls.
  void requireScriptingThread(const char* what) const;
  // A new node held by the script, so that no handle scope ends it.
  detail::Node& makeNode(Kind kind);
  // A handle given to the test, which holds it as the script would.
  static addon_value__* rooted(detail::Node* node);
  // The node behind a handle of this host, of the given kind; std::logic_error otherwise.
  detail::Node& expectNode(addon_value__* value) const;
  detail::Node& expectKind(addon_value__* value, Kind kind) const;

  std::unique_ptr<detail::State> state_;
};

// A module loaded as the host loads one: dlopen, then the exported entry points.
class Module {
 public:
  explicit Module(const std::string& path);  // throws std::runtime_error when it cannot load
  ~Module();                                 // dlclose
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Calls uxp_addon_init with a new exports object, or with the one given, which the test can
  // then read whatever the outcome; returns what it returned.
  CallOutcome init(Host& host);
  CallOutcome init(Host& host, addon_value__* exports);
  CallOutcome terminate(Host& host);
  // A symbol the module exports (null when absent).
  void* symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
  std::string path_;
};

}  // namespace standin
