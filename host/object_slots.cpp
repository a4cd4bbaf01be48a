// The slots on objects and arrays: named and keyed properties, elements, property names and
// the array queries. Arrays keep their elements apart; an index-text key reaches an element.
#include <optional>

#include "host/host_state.h"

namespace standin::detail {

// Only the six primitive kinds listed are rejected; every other kind counts as object-like.
bool isObjectLike(Kind kind) {
  switch (kind) {
    case Kind::Undefined:
    case Kind::Null:
    case Kind::Boolean:
    case Kind::Number:
    case Kind::String:
    case Kind::Symbol:
      return false;
    default:
      return true;
  }
}

namespace {

// "0", "1", ... as script engines read array indices; anything else is a plain key.
std::optional<uint32_t> indexOf(const std::string& key) {
  // Rejects empty keys, keys longer than ten digits, and leading zeros other than "0" itself.
  // "007" is a plain key, "0" gives 0 and "12" gives 12. Ten digits fit in uint64_t, so the sum
  // below cannot overflow.
  if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) return std::nullopt;
  uint64_t index = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<uint64_t>(c - '0');
  }
  // 4294967295 is excluded, so the largest index is 4294967294; "4294967295" stays a plain key.
  if (index >= UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(index);
}

}  // namespace

// On an array, an index key never searches the named properties: an index past the end gives
// undefinedNode, not null. On any other object "0" is an ordinary key. Named lookup is linear in
// insertion order, and null means absent.
Node* propertyOf(State& state, const Node& object, const std::string& key) {
  std::optional<uint32_t> index = indexOf(key);
  if (object.kind == Kind::Array && index) {
    return *index < object.elements.size() ? object.elements[*index] : state.undefinedNode;
  }
  for (const auto& [name, value] : object.properties) {
    if (name == key) return value;
  }
  return nullptr;
}

void setPropertyOf(State& state, Node& object, const std::string& key, Node* value) {
  std::optional<uint32_t> index = indexOf(key);
  if (object.kind == Kind::Array && index) {
    // Writing past the end fills the gap with undefined. Setting "5" on a two-element array makes
    // six elements, with indices 2 to 4 undefined.
    if (*index >= object.elements.size()) object.elements.resize(*index + 1, state.undefinedNode);
    object.elements[*index] = value;
    return;
  }
  // An existing key is replaced where it stands, keeping its place in property order. A new key
  // goes to the end.
  for (auto& property : object.properties) {
    if (property.first == key) {
      property.second = value;
      return;
    }
  }
  object.properties.emplace_back(key, value);
}

namespace {

// Resolves a handle that must name an object (arrays, errors, ... included).
addon_status resolveObject(State& state, addon_value__* handle, Node*& node, const char* what) {
  addon_status status = state.resolve(handle, node, what);
  if (status != addon_ok) return status;
  // A primitive gives kWrongKind without a violation. Unknown or dead handles are recorded as
  // violations inside resolve.
  if (!isObjectLike(node->kind)) return kWrongKind;
  return addon_ok;
}

// Resolves a property key, which must be a string value.
addon_status resolveKey(State& state, addon_value__* handle, std::string& key, const char* what) {
  Node* node = nullptr;
  addon_status status = state.resolve(handle, node, what);
  if (status != addon_ok) return status;
  // A non-string key such as a number is refused with kWrongKind, not converted to text.
  if (node->kind != Kind::String) return kWrongKind;
  key = node->text;
  return addon_ok;
}

// Writes `object[key] = value`: the shared body of the setting slots.
addon_status setKeyed(State& state, addon_value__* object, const std::string& key,
                      addon_value__* value, const char* what) {
  Node* target = nullptr;
  Node* valueNode = nullptr;
  // The object is resolved before the value, so a bad object is reported and the value is never
  // looked at.
  addon_status status = resolveObject(state, object, target, what);
  if (status == addon_ok) status = state.resolve(value, valueNode, what);
  if (status != addon_ok) return status;
  // The node itself is stored, not a copy, so later changes to the value show through the object.
  setPropertyOf(state, *target, key, valueNode);
  return addon_ok;
}

// Reads `object[key]` into *out (undefined when absent): the shared body of the getting slots.
addon_status getKeyed(State& state, addon_value__* object, const std::string& key,
                      addon_value__** out, const char* what) {
  Node* source = nullptr;
  addon_status status = resolveObject(state, object, source, what);
  if (status != addon_ok) return status;
  Node* value = propertyOf(state, *source, key);
  *out = handleOf(state.handOut(value != nullptr ? value : state.undefinedNode));
  return addon_ok;
}

addon_status setNamedProperty(addon_env__* env, addon_value__* object, const char* name,
                              addon_value__* value) {
  return runSlot(env, Op::SetNamedProperty, [&](State& state) -> addon_status {
    // A null name is refused without recording a violation.
    if (name == nullptr) return kInvalidArgument;
    return setKeyed(state, object, name, value, "set-named-property");
  });
}

addon_status setProperty(addon_env__* env, addon_value__* object, addon_value__* key,
                         addon_value__* value) {
  return runSlot(env, Op::SetProperty, [&](State& state) -> addon_status {
    std::string text;
    // The key is resolved first; a bad key stops the slot before the object or value is checked.
    addon_status status = resolveKey(state, key, text, "set-property");
    return status != addon_ok ? status : setKeyed(state, object, text, value, "set-property");
  });
}

addon_status getProperty(addon_env__* env, addon_value__* object, addon_value__* key,
                         addon_value__** out) {
  return runSlot(env, Op::GetProperty, [&](State& state) -> addon_status {
    if (out == nullptr) return state.refuseNullOut("get-property");
    std::string text;
    addon_status status = resolveKey(state, key, text, "get-property");
    return status != addon_ok ? status : getKeyed(state, object, text, out, "get-property");
  });
}

addon_status setElement(addon_env__* env, addon_value__* object, uint32_t index,
                        addon_value__* value) {
  return runSlot(env, Op::SetElement, [&](State& state) -> addon_status {
    // The index becomes text and takes the keyed path. On a non-array it is stored as a named
    // property, and on an array an index of 4294967295 is stored as one too.
    return setKeyed(state, object, std::to_string(index), value, "set-element");
  });
}

addon_status getElement(addon_env__* env, addon_value__* object, uint32_t index,
                        addon_value__** out) {
  return runSlot(env, Op::GetElement, [&](State& state) -> addon_status {
    // The out-pointer is refused before the object is resolved.
    if (out == nullptr) return state.refuseNullOut("get-element");
    return getKeyed(state, object, std::to_string(index), out, "get-element");
  });
}

addon_status getPropertyNames(addon_env__* env, addon_value__* object, addon_value__** out) {
  return runSlot(env, Op::GetPropertyNames, [&](State& state) -> addon_status {
    if (out == nullptr) return state.refuseNullOut("get-property-names");
    Node* source = nullptr;
    addon_status status = resolveObject(state, object, source, "get-property-names");
    if (status != addon_ok) return status;
    // The names array and each name string are made in the innermost open scope. Element indices
    // come first, holes included, then named properties in insertion order.
    Node* names = state.make(Kind::Array);
    auto addName = [&](std::string text) {
      Node* name = state.make(Kind::String);
      name->text = std::move(text);
      names->elements.push_back(name);
    };
    for (size_t i = 0; i < source->elements.size(); ++i) addName(std::to_string(i));
    for (const auto& property : source->properties) addName(property.first);
    *out = handleOf(names);
    return addon_ok;
  });
}

addon_status isArray(addon_env__* env, addon_value__* value, bool* out) {
  // Any resolvable value gets an answer; primitives answer false.
  return inspectValue(env, Op::IsArray, "is-array", value, out, [](const Node& node, bool& answer) {
    answer = node.kind == Kind::Array;
    return addon_ok;
  });
}

addon_status getArrayLength(addon_env__* env, addon_value__* value, uint32_t* out) {
  return inspectValue(env, Op::GetArrayLength, "get-array-length", value, out,
                      [](const Node& node, uint32_t& length) -> addon_status {
                        if (node.kind != Kind::Array) return kWrongKind;
                        // Narrowed to 32 bits; setPropertyOf indices stay below UINT32_MAX, so the
                        // size fits.
                        length = static_cast<uint32_t>(node.elements.size());
                        return addon_ok;
                      });
}

}  // namespace

// Sets only the eight object slots; the other source files fill the rest of the table.
void fillObjectSlots(addon_apis& apis) {
  apis.set_named_property = setNamedProperty;
  apis.set_property = setProperty;
  apis.get_property = getProperty;
  apis.set_element = setElement;
  apis.get_element = getElement;
  apis.get_property_names = getPropertyNames;
  apis.is_array = isArray;
  apis.get_array_length = getArrayLength;
}

}  // namespace standin::detail
