// The slots that make primitive values, ArrayBuffers and errors, and those that read values
// back: type-of and the strict reads, which refuse a value of another kind as a real engine does.
#include <cmath>
#include <cstring>

#include "host/host_state.h"

namespace standin::detail {
namespace {

// Runs a create slot: `make` builds the node, or returns null for arguments it refuses (with
// the status it leaves in `refusal`; out stays untouched).
template <typename Make>
addon_status createValue(addon_env__* env, Op op, const char* operation, addon_value__** out,
                         Make&& make) {
  return runSlot(env, op, [&](State& state) -> addon_status {
    // The null out-pointer check runs before make, so a refused call builds no node.
    if (out == nullptr) return state.refuseNullOut(operation);
    // The refusal starts as kInvalidArgument. A make that returns null without setting it
    // therefore reports an invalid argument, as createString does for null bytes with a nonzero
    // length.
    addon_status refusal = kInvalidArgument;
    Node* node = make(state, refusal);
    // On any refusal *out keeps whatever the caller had in it.
    if (node == nullptr) return refusal;
    *out = handleOf(node);
    return addon_ok;
  });
}

// Runs a read slot: the value must be of `kind`; `read` gives what is written to *out.
template <typename T, typename Read>
addon_status readValue(addon_env__* env, Op op, const char* operation, addon_value__* value, T* out,
                       Kind kind, Read&& read) {
  return inspectValue(env, op, operation, value, out,
                      [&](const Node& node, T& result) -> addon_status {
                        // There is no conversion between kinds: reading a boolean as a number, or
                        // a number as a string, gives kWrongKind.
                        if (node.kind != kind) return kWrongKind;
                        result = read(node);
                        return addon_ok;
                      });
}

// ToInt32 of script engines: truncate, NaN and infinities give 0, wrap modulo 2^32.
int32_t toInt32(double value) {
  if (!std::isfinite(value)) return 0;
  constexpr double kTwoTo32 = 4294967296.0;
  // fmod keeps the sign of its first argument, so negative values are moved up by 2^32. -1 becomes
  // 4294967295, which the casts turn back into -1. 4294967297 becomes 1, and 2147483648 becomes
  // -2147483648.
  double wrapped = std::fmod(std::trunc(value), kTwoTo32);
  if (wrapped < 0) wrapped += kTwoTo32;
  return static_cast<int32_t>(static_cast<uint32_t>(wrapped));
}

int typeCodeOf(const State& state, Kind kind) {
  switch (kind) {
    case Kind::Undefined:
      return addon_type_undefined;
    case Kind::Null:
      return addon_type_null;
    case Kind::Boolean:
      return addon_type_boolean;
    case Kind::Number:
      return addon_type_number;
    case Kind::String:
      return addon_type_string;
    case Kind::Symbol:
      return addon_type_symbol;
    case Kind::Function:
      return addon_type_function;
    case Kind::Array:
      // Arrays answer with whatever setArrayTypeCode last stored.
      return state.arrayTypeCode;
    // Object, Error, ArrayBuffer and Promise all report the object code.
    default:
      return addon_type_object;
  }
}

addon_status getUndefined(addon_env__* env, addon_value__** out) {
  return createValue(env, Op::GetUndefined, "get-undefined", out,
                     [](State& state, addon_status&) { return state.undefinedNode; });
}

addon_status createBoolean(addon_env__* env, bool value, addon_value__** out) {
  return createValue(env, Op::CreateBoolean, "create-boolean", out,
                     [&](State& state, addon_status&) {
                       Node* node = state.make(Kind::Boolean);
                       node->boolean = value;
                       return node;
                     });
}

addon_status createNumber(addon_env__* env, double value, addon_value__** out) {
  return createValue(env, Op::CreateNumber, "create-number", out, [&](State& state, addon_status&) {
    Node* node = state.make(Kind::Number);
    node->number = value;
    return node;
  });
}

addon_status createString(addon_env__* env, const char* bytes, size_t length, addon_value__** out) {
  return createValue(env, Op::CreateString, "create-string", out,
                     [&](State& state, addon_status&) -> Node* {
                       // Null bytes with a nonzero length are refused with the default
                       // kInvalidArgument. Null bytes with length 0 give an empty string.
                       if (bytes == nullptr && length != 0) return nullptr;
                       Node* node = state.make(Kind::String);
                       if (bytes != nullptr)
                         node->text.assign(bytes, length == SIZE_MAX ? std::strlen(bytes) : length);
                       return node;
                     });
}

addon_status createObject(addon_env__* env, addon_value__** out) {
  return createValue(env, Op::CreateObject, "create-object", out,
                     [](State& state, addon_status&) { return state.make(Kind::Object); });
}

addon_status createArray(addon_env__* env, addon_value__** out) {
  return createValue(env, Op::CreateArray, "create-array", out,
                     [](State& state, addon_status&) { return state.make(Kind::Array); });
}

addon_status createArrayWithLength(addon_env__* env, size_t length, addon_value__** out) {
  return createValue(env, Op::CreateArrayWithLength, "create-array-with-length", out,
                     [&](State& state, addon_status&) {
                       Node* node = state.make(Kind::Array);
                       // Every element is the shared undefined node, so length 3 gives three
                       // undefined elements, which toJson prints as [null,null,null].
                       node->elements.assign(length, state.undefinedNode);
                       return node;
                     });
}

addon_status createArrayBuffer(addon_env__* env, size_t length, void** data, addon_value__** out) {
  return createValue(env, Op::CreateArrayBuffer, "create-arraybuffer", out,
                     [&](State& state, addon_status&) {
                       Node* node = state.make(Kind::ArrayBuffer);
                       // The buffer starts zero-filled. *data points into the node's vector and
                       // stays valid as long as that vector is not resized.
                       node->bytes.assign(length, 0);
                       if (data != nullptr) *data = node->bytes.data();
                       return node;
                     });
}

addon_status createError(addon_env__* env, addon_value__* code, addon_value__* message,
                         addon_value__** out) {
  return createValue(env, Op::CreateError, "create-error", out,
                     [&](State& state, addon_status& refusal) -> Node* {
                       Node* messageNode = nullptr;
                       Node* codeNode = nullptr;
                       // The message is required and is resolved first. The code may be null, in
                       // which case the error gets no code property. A failed resolve passes its
                       // own status on as the refusal.
                       refusal = state.resolve(message, messageNode, "create-error");
                       if (refusal == addon_ok && code != nullptr)
                         refusal = state.resolve(code, codeNode, "create-error");
                       if (refusal != addon_ok) return nullptr;
                       // Past this point the only refusal left is a message or code that is not a
                       // string, reported as kWrongKind.
                       refusal = kWrongKind;
                       if (messageNode->kind != Kind::String) return nullptr;
                       if (codeNode != nullptr && codeNode->kind != Kind::String) return nullptr;
                       Node* error = state.make(Kind::Error);
                       // The code is stored before the message, which is the key order keysOf and
                       // toJson see.
                       if (codeNode != nullptr) error->properties.emplace_back("code", codeNode);
                       error->properties.emplace_back("message", messageNode);
                       return error;
                     });
}

addon_status typeOf(addon_env__* env, addon_value__* value, int* out) {
  // The state is fetched outside the lambda so that typeCodeOf can read the array type code the
  // test set.
  State* state = stateOf(env);
  return inspectValue(env, Op::TypeOf, "type-of", value, out, [&](const Node& node, int& type) {
    type = typeCodeOf(*state, node.kind);
    return addon_ok;
  });
}

addon_status readInt32(addon_env__* env, addon_value__* value, int32_t* out) {
  return readValue(env, Op::ReadInt32, "read-int32", value, out, Kind::Number,
                   [](const Node& node) { return toInt32(node.number); });
}

addon_status readDouble(addon_env__* env, addon_value__* value, double* out) {
  return readValue(env, Op::ReadDouble, "read-double", value, out, Kind::Number,
                   [](const Node& node) { return node.number; });
}

addon_status readBoolean(addon_env__* env, addon_value__* value, bool* out) {
  return readValue(env, Op::ReadBoolean, "read-boolean", value, out, Kind::Boolean,
                   [](const Node& node) { return node.boolean; });
}

// Without a buffer: the byte length. With one of size n: min(length, n - 1) bytes and a NUL.
addon_status readString(addon_env__* env, addon_value__* value, char* buffer, size_t size,
                        size_t* out) {
  // *out gets the byte count. For "hello": a null buffer gives 5. A buffer of size 4 receives
  // "hel" and a NUL, and *out is 3.
  return readValue(env, Op::ReadString, "read-string", value, out, Kind::String,
                   [&](const Node& node) -> size_t {
                     if (buffer == nullptr) return node.text.size();
                     // With size 0 there is no room even for the NUL, so the buffer is not touched
                     // and *out is 0.
                     if (size == 0) return 0;
                     size_t copied = std::min(node.text.size(), size - 1);
                     std::memcpy(buffer, node.text.data(), copied);
                     buffer[copied] = '\0';
                     return copied;
                   });
}

}  // namespace

// Installs the fourteen functions above into their slots of the addon_apis table.
void fillValueSlots(addon_apis& apis) {
  apis.get_undefined = getUndefined;
  apis.create_boolean = createBoolean;
  apis.create_number = createNumber;
  apis.create_string = createString;
  apis.create_object = createObject;
  apis.create_array = createArray;
  apis.create_array_with_length = createArrayWithLength;
  apis.create_arraybuffer = createArrayBuffer;
  apis.create_error = createError;
  apis.type_of = typeOf;
  apis.read_int32 = readInt32;
  apis.read_double = readDouble;
  apis.read_boolean = readBoolean;
  apis.read_string = readString;
}

}  // namespace standin::detail
