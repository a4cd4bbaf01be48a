// The value slots refuse what a strict engine refuses (reads of the wrong kind, null
// out-pointers) and follow the read-string and int32 protocols the module relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/standin_host.h"

namespace {

using standin::Host;

// Each output is preset to a value the call would replace, so any write shows up. A wrong-kind
// read is expected to return a status without being recorded as a violation.
TEST(HostValues, ReadsOfTheWrongKindFailAndLeaveTheOutputAlone) {
  Host host;
  const addon_apis& api = host.apis();
  int32_t asInt = 7;
  double asDouble = 7;
  bool asBool = true;
  size_t length = 7;
  uint32_t arrayLength = 7;
  EXPECT_EQ(api.read_int32(host.env(), host.string("1"), &asInt), standin::kWrongKind);
  EXPECT_EQ(api.read_double(host.env(), host.boolean(true), &asDouble), standin::kWrongKind);
  EXPECT_EQ(api.read_boolean(host.env(), host.number(1), &asBool), standin::kWrongKind);
  // A null buffer with size 0 asks for the length only. Even in this form a wrong kind is refused
  // and length keeps its 7.
  EXPECT_EQ(api.read_string(host.env(), host.number(42), nullptr, 0, &length), standin::kWrongKind);
  EXPECT_EQ(api.get_array_length(host.env(), host.object(), &arrayLength), standin::kWrongKind);
  EXPECT_EQ(asInt, 7);
  EXPECT_EQ(asDouble, 7);
  EXPECT_TRUE(asBool);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(arrayLength, 7u);
  EXPECT_TRUE(host.violations().empty());
}

// With a null buffer, read_string reports the length without a terminator: 5 here, counting the
// embedded NUL. With a buffer, it copies at most size-1 characters, adds a terminator and reports
// how many characters it copied.
TEST(HostValues, ReadStringGivesTheLengthThenCopiesWithATerminator) {
  Host host;
  const std::string text("ab\0cd", 5);
  addon_value__* value = host.string(text);
  size_t length = 0;
  ASSERT_EQ(host.apis().read_string(host.env(), value, nullptr, 0, &length), addon_ok);
  EXPECT_EQ(length, 5u);

  char whole[6] = "xxxxx";
  size_t copied = 0;
  ASSERT_EQ(host.apis().read_string(host.env(), value, whole, sizeof whole, &copied), addon_ok);
  EXPECT_EQ(copied, 5u);
  EXPECT_EQ(std::string(whole, 6), std::string("ab\0cd\0", 6));

  char cut[3] = "xx";
  ASSERT_EQ(host.apis().read_string(host.env(), value, cut, sizeof cut, &copied), addon_ok);
  // Example: a buffer of size 3 holds 2 characters plus the terminator, so copied is 2.
  EXPECT_EQ(copied, 2u);
  EXPECT_EQ(std::string(cut, 3), std::string("ab\0", 3));
}

// Worked cases: fractions truncate toward zero. 4294967297 is 2^32+1 and wraps to 1. 2147483648 is
// 2^31 and wraps to INT32_MIN. NaN and infinity both give 0.
TEST(HostValues, ReadInt32TruncatesAndWrapsAsScriptEnginesDo) {
  struct Case {
    double in;
    int32_t out;
  };
  const Case cases[] = {
      {3.9, 3},
      {-3.9, -3},
      {4294967297.0, 1},
      {2147483648.0, INT32_MIN},
      {-1.0, -1},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), 0},
  };
  Host host;
  for (const Case& c : cases) {
    int32_t out = 99;
    ASSERT_EQ(host.apis().read_int32(host.env(), host.number(c.in), &out), addon_ok) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(HostValues, NullOutPointersAreRefusedAndRecorded) {
  Host host;
  const addon_apis& api = host.apis();
  // A null out-pointer is refused with kInvalidArgument and, unlike a wrong-kind read, is also
  // recorded as a violation. Three calls give three violations, so create_promise with two null
  // outputs counts once.
  EXPECT_EQ(api.create_number(host.env(), 1, nullptr), standin::kInvalidArgument);
  EXPECT_EQ(api.read_double(host.env(), host.number(1), nullptr), standin::kInvalidArgument);
  EXPECT_EQ(api.create_promise(host.env(), nullptr, nullptr), standin::kInvalidArgument);
  EXPECT_EQ(host.violations().size(), 3u);
}

TEST(HostValues, TypeOfAnswersArraysAsObjectsUnlessToldOtherwise) {
  Host host;
  int type = -1;
  ASSERT_EQ(host.apis().type_of(host.env(), host.array(), &type), addon_ok);
  EXPECT_EQ(type, addon_type_object);
  // Once a code is set, type_of reports arrays with that code instead of addon_type_object.
  host.setArrayTypeCode(42);
  ASSERT_EQ(host.apis().type_of(host.env(), host.array(), &type), addon_ok);
  EXPECT_EQ(type, 42);
}

TEST(HostValues, PropertiesKeepInsertionOrderAndReplaceInPlace) {
  Host host;
  const addon_apis& api = host.apis();
  addon_value__* object = host.object();
  api.set_named_property(host.env(), object, "b", host.number(1));
  api.set_named_property(host.env(), object, "a", host.number(2));
  // A string key reaches the same property as set_named_property does. "b" is replaced in place,
  // so the key order stays b, a.
  api.set_property(host.env(), object, host.string("b"), host.number(3));
  EXPECT_EQ(host.keysOf(object), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(host.numberOf(host.get(object, "b")), 3);

  addon_value__* missing = nullptr;
  // Reading a key that is not there is not an error: the status is ok and the value is undefined.
  ASSERT_EQ(api.get_property(host.env(), object, host.string("c"), &missing), addon_ok);
  EXPECT_EQ(host.kindOf(missing), standin::Kind::Undefined);
  EXPECT_EQ(host.toJson(object), "{\"b\":3,\"a\":2}");
}

TEST(HostValues, SetElementBeyondTheEndLeavesHoles) {
  Host host;
  addon_value__* array = host.array();
  // Writing index 2 of an empty array makes its length 3. Indexes 0 and 1 are holes that read as
  // undefined, yet get_property_names still lists all three indexes.
  ASSERT_EQ(host.apis().set_element(host.env(), array, 2, host.number(5)), addon_ok);
  uint32_t length = 0;
  ASSERT_EQ(host.apis().get_array_length(host.env(), array, &length), addon_ok);
  EXPECT_EQ(length, 3u);
  addon_value__* hole = nullptr;
  ASSERT_EQ(host.apis().get_element(host.env(), array, 0, &hole), addon_ok);
  EXPECT_EQ(host.kindOf(hole), standin::Kind::Undefined);
  addon_value__* names = nullptr;
  ASSERT_EQ(host.apis().get_property_names(host.env(), array, &names), addon_ok);
  EXPECT_EQ(host.toJson(names), "[\"0\",\"1\",\"2\"]");
}

}  // namespace
