// Value: construction, ownership and the two conversions between host values and Values.
// Every host call goes through the module's table copy and has its status tested; nesting is
// followed one recursion per level up to Value::kMaxNestingLevels.
#include "addon/value.h"

#include <utility>
#include <vector>

#include "addon/vozavuvo_interface.h"

namespace {

// Every host status other than addon_ok becomes the same thrown "error" text, so a caller cannot
// tell which host call failed or with what status.
void Check(addon_status status) {
  if (status != addon_ok) throw "error";
}

// The root is level 1; a self-containing object ends here instead of overflowing the stack.
void CheckNestingLevel(int level) {
  if (level > Value::kMaxNestingLevels) throw "value nested too deeply";
}

// Two reads: the first, with no buffer, yields the length; the second copies into a zeroed buffer
// of length + 2 bytes with a capacity of length + 1. For "abc", length is 3, the buffer has 5
// bytes, capacity 4, and buffer[3] is forced to NUL. The text therefore never runs past length
// bytes.
std::string GetString(const addon_apis& apis, addon_env__* env, addon_value__* value) {
  size_t length = 0;
  Check(apis.read_string(env, value, nullptr, 0, &length));
  if (length == 0) return std::string();
  std::vector<char> buffer(length + 2, '\0');
  size_t copied = 0;
  Check(apis.read_string(env, value, buffer.data(), length + 1, &copied));
  // A second read that copies nothing gives an empty string, as a zero length does above.
  if (copied == 0) return std::string();
  buffer[length] = '\0';
  return std::string(buffer.data());  // an embedded NUL ends the text
}

uint32_t ReadArrayLength(addon_env__* env, addon_value__* array) {
  uint32_t length = 0;
  Check(VozAvuvoInterface::instance().get_array_length(env, array, &length));
  return length;
}

addon_value__* ReadElement(addon_env__* env, addon_value__* array, uint32_t index) {
  addon_value__* element = nullptr;
  Check(VozAvuvoInterface::instance().get_element(env, array, index, &element));
  return element;
}

Value ReadValue(addon_env__* env, addon_value__* value, int level);

// The object's own level is passed in unchanged, and each property value is read at level + 1.
// Every name is read as a string through GetString.
Value ReadMap(addon_env__* env, addon_value__* object, int level) {
  const addon_apis& apis = VozAvuvoInterface::instance();
  addon_value__* names = nullptr;
  Check(apis.get_property_names(env, object, &names));
  const uint32_t count = ReadArrayLength(env, names);
  // An object with no property names gives an empty Map rather than Undefined.
  Value map(Value::Kind::Map);
  for (uint32_t index = 0; index < count; ++index) {
    addon_value__* name = ReadElement(env, names, index);
    std::string key = GetString(apis, env, name);
    addon_value__* property = nullptr;
    Check(apis.get_property(env, object, name, &property));
    Value converted = ReadValue(env, property, level + 1);
    // A name listed twice keeps the value of its first listing.
    map.GetMap().try_emplace(std::move(key), std::move(converted));
  }
  return map;
}

// Every type that ReadValue does not name ends up here. Only a value the host reports as an array
// is read; anything else throws "unsupported type".
Value ReadArray(addon_env__* env, addon_value__* value, int level) {
  bool isArray = false;
  Check(VozAvuvoInterface::instance().is_array(env, value, &isArray));
  if (!isArray) throw "unsupported type";
  const uint32_t length = ReadArrayLength(env, value);
  Value list(Value::Kind::List);
  for (uint32_t index = 0; index < length; ++index) {
    // Elements are appended in index order, each converted one level deeper, so the List keeps the
    // array's order.
    list.GetList().push_back(ReadValue(env, ReadElement(env, value, index), level + 1));
  }
  return list;
}

bool ReadBoolean(addon_env__* env, addon_value__* value) {
  bool boolean = false;
  Check(VozAvuvoInterface::instance().read_boolean(env, value, &boolean));
  return boolean;
}

double ReadDouble(addon_env__* env, addon_value__* value) {
  double number = 0.0;
  Check(VozAvuvoInterface::instance().read_double(env, value, &number));
  return number;
}

// The depth test comes before any host call. The root is level 1, so a value nested 1000 levels
// deep passes and level 1001 throws.
Value ReadValue(addon_env__* env, addon_value__* value, int level) {
  CheckNestingLevel(level);
  const addon_apis& apis = VozAvuvoInterface::instance();
  int type = 0;
  Check(apis.type_of(env, value, &type));
  switch (type) {
    case addon_type_undefined:
      return Value();
    case addon_type_boolean:
      return Value(ReadBoolean(env, value));
    case addon_type_number:
      return Value(ReadDouble(env, value));
    case addon_type_string:
      return Value(GetString(apis, env, value));
    case addon_type_object:
      return ReadMap(env, value, level);
    default:
      return ReadArray(env, value, level);
  }
}

// The length passed is the std::string's size, not a scan for the first NUL.
addon_value__* CreateHostString(addon_env__* env, const std::string& text) {
  addon_value__* string = nullptr;
  Check(VozAvuvoInterface::instance().create_string(env, text.data(), text.size(), &string));
  return string;
}

}  // namespace

// payload() value-initialises the union, so the trivial kinds start from zeroed storage.
Value::Value() : kind(Kind::Undefined), payload() {}

Value::Value(bool boolean) : kind(Kind::Boolean), payload() { payload.boolean = boolean; }

Value::Value(double number) : kind(Kind::Number), payload() { payload.number = number; }

// The string is moved onto the heap, and this Value owns it until it is destroyed or moved from.
Value::Value(std::string text) : kind(Kind::String), payload() {
  payload.string = new std::string(std::move(text));
}

// Only List and Map are accepted here. Value(Kind::Number), for example, throws "invalid kind".
Value::Value(Kind container) : kind(container), payload() {
  if (container == Kind::List) {
    payload.list = new std::deque<Value>();
  } else if (container == Kind::Map) {
    payload.map = new std::map<std::string, Value>();
  } else {
    throw "invalid kind";
  }
}

// The pointer is copied and then nulled in the source, so exactly one destructor deletes the
// content. The source keeps its kind, and deleting its null pointer does nothing.
Value::Value(Value&& other) noexcept : kind(other.kind), payload(other.payload) {
  switch (kind) {
    case Kind::String:
      other.payload.string = nullptr;
      break;
    case Kind::List:
      other.payload.list = nullptr;
      break;
    case Kind::Map:
      other.payload.map = nullptr;
      break;
    default:
      break;
  }
}

// The root is read at level 1, and the temporary is moved into this Value through the move
// constructor.
Value::Value(addon_env__* env, addon_value__* value) : Value(ReadValue(env, value, 1)) {}

// Only the three heap kinds own memory. Deleting a List or Map destroys its child Values, and so
// the whole tree, recursively.
Value::~Value() {
  switch (kind) {
    case Kind::String:
      delete payload.string;
      break;
    case Kind::List:
      delete payload.list;
      break;
    case Kind::Map:
      delete payload.map;
      break;
    default:
      break;
  }
}

// Every getter goes through this check, so reading a Number as a Boolean throws "Incorrect value
// kind".
void Value::RequireKind(Kind expected) const {
  if (kind != expected) throw "Incorrect value kind";
}

bool Value::GetBoolean() const {
  RequireKind(Kind::Boolean);
  return payload.boolean;
}

double Value::GetNumber() const {
  RequireKind(Kind::Number);
  return payload.number;
}

// Returns a copy, so later changes to this Value do not reach the caller's string.
std::string Value::GetString() const {
  RequireKind(Kind::String);
  return *payload.string;
}

const std::deque<Value>& Value::GetList() const {
  RequireKind(Kind::List);
  return *payload.list;
}

// The mutable overload is the one ReadArray uses to append while a List is being built.
std::deque<Value>& Value::GetList() {
  RequireKind(Kind::List);
  return *payload.list;
}

const std::map<std::string, Value>& Value::GetMap() const {
  RequireKind(Kind::Map);
  return *payload.map;
}

std::map<std::string, Value>& Value::GetMap() {
  RequireKind(Kind::Map);
  return *payload.map;
}

addon_value__* Value::Convert(addon_env__* env) const { return ConvertValue(env, *this); }

// Conversion of the root starts at level 1, matching the limit used when reading.
addon_value__* Value::ConvertValue(addon_env__* env, const Value& value) {
  return ConvertValueAt(env, value, 1);
}

addon_value__* Value::ConvertValueAt(addon_env__* env, const Value& value, int level) {
  CheckNestingLevel(level);
  const addon_apis& apis = VozAvuvoInterface::instance();
  addon_value__* result = nullptr;
  switch (value.kind) {
    case Kind::Undefined:
      Check(apis.get_undefined(env, &result));
      break;
    case Kind::Boolean:
      Check(apis.create_boolean(env, value.payload.boolean, &result));
      break;
    case Kind::Number:
      Check(apis.create_number(env, value.payload.number, &result));
      break;
    case Kind::String:
      result = CreateHostString(env, *value.payload.string);
      break;
    case Kind::List:
      result = ConvertList(env, *value.payload.list, level);
      break;
    case Kind::Map:
      result = ConvertMap(env, *value.payload.map, level);
      break;
  }
  return result;
}

// Elements go to indices 0, 1, 2 in deque order. For example, [true, "a"] gives index 0 true and
// index 1 "a".
addon_value__* Value::ConvertList(addon_env__* env, const std::deque<Value>& list, int level) {
  const addon_apis& apis = VozAvuvoInterface::instance();
  addon_value__* array = nullptr;
  Check(apis.create_array(env, &array));
  uint32_t index = 0;
  for (const Value& element : list) {
    addon_value__* converted = ConvertValueAt(env, element, level + 1);
    // The post-increment sets the element at its own position before the index moves on.
    Check(apis.set_element(env, array, index++, converted));
  }
  return array;
}

// std::map iterates in ascending key order, so properties are set in sorted order, not in the
// order they were read. Each key is made into a host string before its value is converted.
addon_value__* Value::ConvertMap(addon_env__* env, const std::map<std::string, Value>& map,
                                 int level) {
  const addon_apis& apis = VozAvuvoInterface::instance();
  addon_value__* object = nullptr;
  Check(apis.create_object(env, &object));
  for (const auto& [key, entry] : map) {
    addon_value__* name = CreateHostString(env, key);
    addon_value__* converted = ConvertValueAt(env, entry, level + 1);
    Check(apis.set_property(env, object, name, converted));
  }
  return object;
}
