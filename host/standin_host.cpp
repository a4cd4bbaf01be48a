// The Host's face to tests: making and inspecting values, calling native functions as a script
// would (capturing throws, checking scope balance), the fault plan, the log and the checks.
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "host/host_state.h"

namespace standin {

using detail::handleOf;
using detail::Node;
using detail::nodeOf;

namespace {

const char* kindName(Kind kind) {
  static const char* const kNames[] = {"undefined", "null",   "boolean", "number",
                                       "string",    "object", "array",   "ArrayBuffer",
                                       "function",  "error",  "promise", "symbol"};
  // Names are looked up by the numeric value of the Kind, so this list has to follow the
  // declaration order of Kind.
  return kNames[static_cast<int>(kind)];
}

}  // namespace

// The State is constructed here, so the thread that makes the Host becomes the scripting thread.
// The slot table is filled before the main-thread runner exists.
Host::Host() : state_(std::make_unique<detail::State>()) {
  detail::fillValueSlots(state_->apis);
  detail::fillObjectSlots(state_->apis);
  detail::fillCallSlots(state_->apis);
  state_->mainThread = std::make_unique<detail::MainThreadRunner>();
}

Host::~Host() {
  // The runner is destroyed before finaliseUnrun calls the finalisers of requests never run.
  // Remaining violations are then printed, so unchecked ones still show.
  state_->mainThread.reset();
  detail::finaliseUnrun(*state_);
  for (const std::string& violation : state_->violations()) {
    std::cerr << "stand-in host: " << violation << "\n";
  }
}

// The environment handle is the State pointer itself, which stateOf recognises by its magic.
addon_env__* Host::env() const { return reinterpret_cast<addon_env__*>(state_.get()); }
const addon_apis& Host::apis() const { return state_->apis; }

// --- Values ---

addon_value__* Host::undefined() {
  // No new node: these are the shared singletons made with scope 0.
  requireScriptingThread("undefined");
  return handleOf(state_->undefinedNode);
}

addon_value__* Host::null() {
  requireScriptingThread("null");
  return handleOf(state_->nullNode);
}

addon_value__* Host::boolean(bool value) {
  // makeNode roots the node, so values built by a test never die with a scope.
  Node& node = makeNode(Kind::Boolean);
  node.boolean = value;
  return handleOf(&node);
}

addon_value__* Host::number(double value) {
  Node& node = makeNode(Kind::Number);
  node.number = value;
  return handleOf(&node);
}

addon_value__* Host::string(std::string_view bytes) {
  Node& node = makeNode(Kind::String);
  node.text.assign(bytes.data(), bytes.size());
  return handleOf(&node);
}

addon_value__* Host::object() { return handleOf(&makeNode(Kind::Object)); }

addon_value__* Host::array(const std::vector<addon_value__*>& elements) {
  // Elements go through push, so each must be a value this host made.
  addon_value__* result = handleOf(&makeNode(Kind::Array));
  for (addon_value__* element : elements) push(result, element);
  return result;
}

addon_value__* Host::symbol() { return handleOf(&makeNode(Kind::Symbol)); }

void Host::set(addon_value__* object, std::string_view key, addon_value__* value) {
  Node& target = expectNode(object);
  // Misuse throws logic_error here rather than returning a status as the slots do. setPropertyOf
  // is shared, so index keys on an array reach its elements.
  if (!detail::isObjectLike(target.kind)) throw std::logic_error("set: not an object");
  detail::setPropertyOf(*state_, target, std::string(key), &expectNode(value));
}

void Host::push(addon_value__* array, addon_value__* value) {
  expectKind(array, Kind::Array).elements.push_back(&expectNode(value));
}

Kind Host::kindOf(addon_value__* value) const { return expectNode(value).kind; }
bool Host::boolOf(addon_value__* value) const { return expectKind(value, Kind::Boolean).boolean; }
double Host::numberOf(addon_value__* value) const { return expectKind(value, Kind::Number).number; }
std::string Host::stringOf(addon_value__* value) const {
  return expectKind(value, Kind::String).text;
}

std::vector<std::string> Host::keysOf(addon_value__* object) const {
  std::vector<std::string> keys;
  // Only named properties are listed, never array elements, unlike the get-property-names slot.
  for (const auto& property : expectNode(object).properties) keys.push_back(property.first);
  return keys;
}

addon_value__* Host::get(addon_value__* object, std::string_view key) const {
  Node* value = detail::propertyOf(*state_, expectNode(object), std::string(key));
  // The result is rooted, so a value the module made in a scope that has since closed becomes
  // usable and stays live. Null means absent, but an array index past the end gives undefined.
  return value != nullptr ? rooted(value) : nullptr;
}

std::vector<addon_value__*> Host::elementsOf(addon_value__* array) const {
  std::vector<addon_value__*> elements;
  for (Node* element : expectKind(array, Kind::Array).elements) elements.push_back(rooted(element));
  return elements;
}

std::vector<uint8_t> Host::bytesOf(addon_value__* arrayBuffer) const {
  return expectKind(arrayBuffer, Kind::ArrayBuffer).bytes;
}

std::vector<float> Host::floatsOf(addon_value__* arrayBuffer) const {
  const std::vector<uint8_t>& bytes = expectKind(arrayBuffer, Kind::ArrayBuffer).bytes;
  std::vector<float> floats(bytes.size() / sizeof(float));
  // The bytes are copied in native byte order, and any tail shorter than a float is dropped: ten
  // bytes give two floats.
  if (!floats.empty()) std::memcpy(floats.data(), bytes.data(), floats.size() * sizeof(float));
  return floats;
}

std::string Host::errorCodeOf(addon_value__* error) const {
  addon_value__* code = get(handleOf(&expectKind(error, Kind::Error)), "code");
  // An absent code gives an empty string; a code that is not a string makes stringOf throw.
  return code != nullptr ? stringOf(code) : std::string();
}

std::string Host::errorMessageOf(addon_value__* error) const {
  addon_value__* message = get(handleOf(&expectKind(error, Kind::Error)), "message");
  return message != nullptr ? stringOf(message) : std::string();
}

PromiseState Host::promiseState(addon_value__* promise) const {
  return expectKind(promise, Kind::Promise).promiseState;
}

addon_value__* Host::promiseValue(addon_value__* promise) const {
  Node* value = expectKind(promise, Kind::Promise).promiseValue;
  // Null when nothing is stored; otherwise the value is rooted like any value a test reads.
  return value != nullptr ? rooted(value) : nullptr;
}

void Host::setArrayTypeCode(int code) {
  requireScriptingThread("setArrayTypeCode");
  state_->arrayTypeCode = code;
}

void Host::requireScriptingThread(const char* what) const {
  if (!state_->onScriptingThread()) {
    throw std::logic_error(std::string(what) + ": called off the scripting thread");
  }
}

// Rooting is needed because make binds the node to the innermost open scope, which during a native
// call is the call's scope.
Node& Host::makeNode(Kind kind) {
  requireScriptingThread("making a value");
  Node* node = state_->make(kind);
  detail::State::root(node);
  return *node;
}

addon_value__* Host::rooted(Node* node) {
  detail::State::root(node);
  return handleOf(node);
}

Node& Host::expectNode(addon_value__* value) const {
  requireScriptingThread("reading a value");
  // Membership is checked before the dereference. Liveness is not checked, so tests may read
  // values whose scope has closed.
  if (value == nullptr || !state_->isKnown(nodeOf(value))) {
    throw std::logic_error("not a value of this host");
  }
  return *nodeOf(value);
}

Node& Host::expectKind(addon_value__* value, Kind kind) const {
  Node& node = expectNode(value);
  if (node.kind != kind) {
    throw std::logic_error(std::string("expected ") + kindName(kind) + ", got " +
                           kindName(node.kind));
  }
  return node;
}

// --- Calls ---

CallOutcome Host::call(addon_value__* function, const std::vector<addon_value__*>& args) {
  Node& callee = expectKind(function, Kind::Function);
  // Arguments are rooted so they stay valid for the whole call. `info` lives on this stack frame,
  // and its address serves as the callback-info handle only while the call runs.
  for (addon_value__* arg : args) detail::State::root(&expectNode(arg));
  detail::CallInfo info;
  info.args = args;
  info.thisArg = undefined();
  info.data = callee.data;
  auto* infoHandle = reinterpret_cast<addon_callback_info__*>(&info);
  return callNative("function call", [&] { return callee.callback(env(), infoHandle); });
}

CallOutcome Host::callNative(const std::string& what,
                             const std::function<addon_value__*()>& entry) {
  if (!state_->onScriptingThread())
    throw std::logic_error(what + ": called off the scripting thread");
  // The depth of the module's own scope stack before the call, compared afterwards to detect
  // unbalanced opens and closes.
  size_t depth = state_->scopes.size();
  // Any throw pending from an enclosing call is set aside, so this call reports only its own throw
  // and the outer one is restored at the end.
  std::optional<detail::PendingThrow> outer = std::exchange(state_->pendingThrow, std::nullopt);
  // Handles made during the call die with it, except the result, which goes to the script.
  const uintptr_t callScope = state_->openScope();
  CallOutcome outcome;
  outcome.result = entry();
  // Closed as soon as the entry returns; rooting the result afterwards moves it out of the dead
  // scope.
  state_->closeScope(callScope);
  if (state_->scopes.size() != depth) {
    state_->addViolation(what + ": handle scopes unbalanced (" + std::to_string(depth) +
                         " open before, " + std::to_string(state_->scopes.size()) + " after)");
  }
  // A result the host never made is dropped as well as recorded.
  if (outcome.result != nullptr && !state_->isKnown(nodeOf(outcome.result))) {
    state_->addViolation(what + ": returned a handle the host never made");
    outcome.result = nullptr;
  }
  if (outcome.result != nullptr) detail::State::root(nodeOf(outcome.result));
  // A pending throw wins: any returned result is discarded.
  if (state_->pendingThrow) {
    outcome.threw = true;
    outcome.result = nullptr;
    outcome.thrownCodeIsNull = state_->pendingThrow->codeIsNull;
    outcome.thrownCode = state_->pendingThrow->code;
    outcome.thrownMessage = state_->pendingThrow->message;
  }
  state_->pendingThrow = std::move(outer);
  return outcome;
}

// --- Fault plan, log and checks ---

void Host::failOnce(Op op, int nth) { state_->planFault(op, nth, false); }
// Persistent, unlike failOnce: every call from the nth onward fails until clearFaults.
void Host::failFrom(Op op, int nth) { state_->planFault(op, nth, true); }
void Host::clearFaults() { state_->clearFaults(); }
bool Host::faultFired() const { return state_->faultFired(); }
int Host::callCount(Op op) const { return state_->callCount(op); }
bool Host::waitForCalls(Op op, int count, std::chrono::milliseconds timeout) const {
  return state_->waitForCalls(op, count, timeout);
}
std::vector<Op> Host::callLog() const { return state_->callLog(); }
void Host::clearLog() { state_->clearLog(); }
// Counts only scopes the module opened itself, not the implicit scope of a call.
int Host::openScopes() const { return static_cast<int>(state_->scopes.size()); }
std::vector<std::string> Host::violations() const { return state_->violations(); }
void Host::clearViolations() { state_->clearViolations(); }

}  // namespace standin
