// A script value in native form: undefined, boolean, number, string, list or map, owning its
// content, converted from and back to host values through the module's copy of the host table.
// Failures are thrown as bare C strings ("invalid kind", "Incorrect value kind", "error",
// "unsupported type", "value nested too deeply").
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "addon/addon_api.h"

class Value {
 public:
  enum class Kind : std::int32_t {
    Undefined = 0,
    Boolean = 1,
    Number = 2,
    String = 3,
    List = 4,
    Map = 5,
  };

  // Both conversions refuse values nested deeper than this, so that a value that contains
  // itself, or a very deep one, cannot overflow the stack.
  static constexpr int kMaxNestingLevels = 1000;

  Value();
  explicit Value(bool boolean);
  explicit Value(double number);
  explicit Value(std::string text);
  Value(const char*) = delete;     // a literal would otherwise silently become a Boolean
  explicit Value(Kind container);  // an empty List or Map
  Value(Value&& other) noexcept;
  Value(addon_env__* env, addon_value__* value);
  ~Value();

  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  Value& operator=(Value&&) = delete;

  void RequireKind(Kind expected) const;
  bool GetBoolean() const;
  double GetNumber() const;
  std::string GetString() const;
  const std::deque<Value>& GetList() const;
  std::deque<Value>& GetList();
  const std::map<std::string, Value>& GetMap() const;
  std::map<std::string, Value>& GetMap();

  addon_value__* Convert(addon_env__* env) const;
  static addon_value__* ConvertValue(addon_env__* env, const Value& value);

 private:
  static addon_value__* ConvertValueAt(addon_env__* env, const Value& value, int level);
  static addon_value__* ConvertList(addon_env__* env, const std::deque<Value>& list, int level);
  static addon_value__* ConvertMap(addon_env__* env, const std::map<std::string, Value>& map,
                                   int level);

  Kind kind;
  union Payload {
    bool boolean;
    double number;
    std::string* string;  // owned; null once moved from
    std::deque<Value>* list;
    std::map<std::string, Value>* map;
  } payload;
};
