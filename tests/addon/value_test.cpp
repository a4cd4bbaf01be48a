// Value: its kinds, getters and moves, and both conversions through the stand-in host, including
// the order of host calls, failing statuses at every call and the nesting bound.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "addon/value.h"
#include "addon_fixture.h"

namespace {

using standin::Op;
using Kind = Value::Kind;

// Passed to host.setArrayTypeCode so that host arrays report a code of their own and come back as
// a List. Without it, an array is read as an object and becomes a Map keyed by index texts, as
// ArrayReportedAsObjectBecomesMapKeyedByIndexTexts shows.
constexpr int kOwnArrayCode = 20;  // a code that no other kind reports

// --- Kinds, getters, moves ---

Value MakeValue(Kind kind) {
  // Builds one value of each kind. Scalars come from their own constructors; List and Map reach
  // the default branch, because the kind constructor accepts only container kinds (see
  // OnlyContainerKindsMakeAnEmptyContainer).
  switch (kind) {
    case Kind::Undefined:
      return Value();
    case Kind::Boolean:
      return Value(true);
    case Kind::Number:
      return Value(2.5);
    case Kind::String:
      return Value(std::string("text"));
    default:
      return Value(kind);
  }
}

// Pairs one getter call with the only kind that call should accept.
struct Getter {
  Kind kind;
  std::function<void(Value&)> call;
};

// Built once, on the first call. List and Map each appear twice: std::as_const picks the const
// overload and the plain call picks the non-const one, so both overloads are checked.
const std::vector<Getter>& AllGetters() {
  static const std::vector<Getter> getters = {
      {Kind::Boolean, [](Value& v) { std::as_const(v).GetBoolean(); }},
      {Kind::Number, [](Value& v) { std::as_const(v).GetNumber(); }},
      {Kind::String, [](Value& v) { std::as_const(v).GetString(); }},
      {Kind::List, [](Value& v) { std::as_const(v).GetList(); }},
      {Kind::List, [](Value& v) { v.GetList(); }},
      {Kind::Map, [](Value& v) { std::as_const(v).GetMap(); }},
      {Kind::Map, [](Value& v) { v.GetMap(); }},
  };
  return getters;
}

// Undefined has no getter of its own, so every getter must refuse it, while RequireKind of its own
// kind must not throw.
TEST(ValueTest, EveryGetterRefusesEveryOtherKind) {
  for (Kind kind :
       {Kind::Undefined, Kind::Boolean, Kind::Number, Kind::String, Kind::List, Kind::Map}) {
    Value value = MakeValue(kind);
    EXPECT_EQ(ThrownText([&] { value.RequireKind(kind); }), kNothingThrown);
    for (const Getter& getter : AllGetters()) {
      const std::string expected = getter.kind == kind ? kNothingThrown : "Incorrect value kind";
      EXPECT_EQ(ThrownText([&] { getter.call(value); }), expected)
          << "kind " << static_cast<int>(kind) << ", getter of " << static_cast<int>(getter.kind);
    }
  }
}

TEST(ValueTest, ScalarsHoldWhatTheyWereMadeWith) {
  EXPECT_FALSE(Value(false).GetBoolean());
  EXPECT_EQ(Value(-0.25).GetNumber(), -0.25);
  // The explicit length keeps the bytes after the NUL, so the stored text must hold all three
  // bytes, not just "a".
  EXPECT_EQ(Value(std::string("a\0b", 3)).GetString(), std::string("a\0b", 3));
}

TEST(ValueTest, OnlyContainerKindsMakeAnEmptyContainer) {
  for (Kind kind : {Kind::Undefined, Kind::Boolean, Kind::Number, Kind::String}) {
    // The scalar kinds have no empty form, so the kind constructor throws for each of them.
    EXPECT_EQ(ThrownText([&] { Value value(kind); }), "invalid kind");
  }
  EXPECT_TRUE(Value(Kind::List).GetList().empty());
  EXPECT_TRUE(Value(Kind::Map).GetMap().empty());
}

TEST(ValueTest, MoveTakesThePayloadAndLeavesTheKind) {
  Value list(Kind::List);
  list.GetList().emplace_back(1.0);
  // The address of the container itself is kept. The equality below holds only if the moved-to
  // Value owns that same container object rather than a rebuilt one.
  const std::deque<Value>* held = &list.GetList();
  Value movedList(std::move(list));
  EXPECT_EQ(&movedList.GetList(), held);
  // A moved-from Value still answers to its old kind.
  EXPECT_EQ(ThrownText([&] { list.RequireKind(Kind::List); }), kNothingThrown);

  Value map(Kind::Map);
  map.GetMap().emplace("k", Value(std::string("v")));
  Value movedMap(std::move(map));
  EXPECT_EQ(movedMap.GetMap().at("k").GetString(), "v");
  EXPECT_EQ(ThrownText([&] { map.RequireKind(Kind::Map); }), kNothingThrown);

  Value number(3.0);
  Value movedNumber(std::move(number));
  EXPECT_EQ(movedNumber.GetNumber(), 3.0);
  // A number has no container to hand over, so the moved-from value still reads 3.0.
  EXPECT_EQ(number.GetNumber(), 3.0);
}  // the moved-from containers free nothing: a double free would stop ASan here

// --- From a host value ---

class ValueFromHostTest : public AddonTest {};

TEST_F(ValueFromHostTest, ScalarsBecomeTheirKinds) {
  EXPECT_EQ(ThrownText([&] { Value(env(), host.undefined()).RequireKind(Kind::Undefined); }),
            kNothingThrown);
  EXPECT_TRUE(Value(env(), host.boolean(true)).GetBoolean());
  EXPECT_EQ(Value(env(), host.number(-7.5)).GetNumber(), -7.5);
  EXPECT_EQ(Value(env(), host.string("héllo")).GetString(), "héllo");
}

// The empty text is settled by a single read.
TEST_F(ValueFromHostTest, EmptyStringTakesOneRead) {
  EXPECT_EQ(Value(env(), host.string("")).GetString(), "");
  EXPECT_EQ(host.callCount(Op::ReadString), 1);
}

// A non-empty string takes two ReadString calls, and the text stops at the first NUL, so "ab\0cd"
// yields "ab".
TEST_F(ValueFromHostTest, EmbeddedNulEndsTheText) {
  EXPECT_EQ(Value(env(), host.string(std::string("ab\0cd", 5))).GetString(), "ab");
  EXPECT_EQ(host.callCount(Op::ReadString), 2);
}

// The log is cleared after setup, so only the conversion's calls are compared. The expected order
// is: the kind, then the name list, its length and each name (fetched as an element and read
// twice, as a non-empty string). After that comes the property, with its own kind check and number
// read.
TEST_F(ValueFromHostTest, ObjectCallsInOrder) {
  addon_value__* object = host.object();
  host.set(object, "k", host.number(2));
  host.clearLog();
  EXPECT_EQ(Value(env(), object).GetMap().at("k").GetNumber(), 2);
  const std::vector<Op> expected = {Op::TypeOf,      Op::GetPropertyNames, Op::GetArrayLength,
                                    Op::GetElement,  Op::ReadString,       Op::ReadString,
                                    Op::GetProperty, Op::TypeOf,           Op::ReadDouble};
  EXPECT_EQ(host.callLog(), expected);
}

// std::string compares as unsigned char, so 'B' (0x42) < 'a' (0x61) < 'b' (0x62) < 0xc3, and the
// two-byte é sorts last even where char is signed.
TEST_F(ValueFromHostTest, KeysAreSortedByTheirBytes) {
  addon_value__* object = host.object();
  for (const char* key : {"b", "\xc3\xa9", "a", "B"}) host.set(object, key, host.boolean(true));
  Value value(env(), object);
  std::vector<std::string> keys;
  for (const auto& entry : value.GetMap()) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
}

TEST_F(ValueFromHostTest, ArrayReportedAsObjectBecomesMapKeyedByIndexTexts) {
  Value value(env(), host.array({host.number(10), host.string("x")}));
  const auto& map = value.GetMap();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("0").GetNumber(), 10);
  EXPECT_EQ(map.at("1").GetString(), "x");
}

// Whatever code is set, small or large, arrays that report it become lists with their order kept.
TEST_F(ValueFromHostTest, ArrayWithItsOwnCodeBecomesList) {
  for (int code : {1, 5, 7, kOwnArrayCode}) {
    host.setArrayTypeCode(code);
    Value value(env(), host.array({host.number(10), host.string("x")}));
    const auto& list = value.GetList();
    ASSERT_EQ(list.size(), 2u) << "code " << code;
    EXPECT_EQ(list[0].GetNumber(), 10);
    EXPECT_EQ(list[1].GetString(), "x");
  }
}

TEST_F(ValueFromHostTest, ContainersWithoutContentAskForNoElement) {
  EXPECT_TRUE(Value(env(), host.object()).GetMap().empty());
  host.setArrayTypeCode(kOwnArrayCode);
  EXPECT_TRUE(Value(env(), host.array()).GetList().empty());
  // Neither an empty object nor an empty array asks the host for any element.
  EXPECT_EQ(host.callCount(Op::GetElement), 0);
}

TEST_F(ValueFromHostTest, KindsWithoutPropertiesOrElementsAreRefused) {
  for (addon_value__* value : {host.null(), host.symbol()}) {
    // toJson names the value that slipped through if the expectation fails.
    EXPECT_EQ(ThrownText([&] { Value converted(env(), value); }), "unsupported type")
        << host.toJson(value);
  }
}

// Two names whose texts agree: an embedded NUL ends each one's text at "a". The host still tells
// them apart, so each property's value shows which name it was read by.
TEST_F(ValueFromHostTest, NamesWithTheSameTextKeepTheFirstListed) {
  const std::string one("a\0one", 5);
  const std::string two("a\0two", 5);
  // Holds references to one and two, which outlive the loop.
  struct Case {
    const std::string& listedFirst;
    const std::string& listedSecond;
    double kept;
  };
  const std::vector<Case> cases = {{one, two, 1}, {two, one, 2}};
  for (const Case& c : cases) {
    addon_value__* object = host.object();
    // The stored number tells which name the value came from: 1 for one, 2 for two.
    host.set(object, c.listedFirst, host.number(c.listedFirst == one ? 1 : 2));
    host.set(object, "b", host.number(3));
    host.set(object, c.listedSecond, host.number(c.listedSecond == one ? 1 : 2));
    host.clearLog();
    Value value(env(), object);
    const auto& map = value.GetMap();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("a").GetNumber(), c.kept);
    EXPECT_EQ(map.at("b").GetNumber(), 3);
    // Three reads, one for each name listed.
    EXPECT_EQ(host.callCount(Op::ReadDouble), 3);  // the dropped value is read all the same
  }
}

// --- Round trip and back to the host ---

TEST_F(ValueFromHostTest, NestedValueSurvivesTheRoundTrip) {
  // Arrays must come back as lists so that Convert makes arrays again and the JSON texts can
  // match.
  host.setArrayTypeCode(kOwnArrayCode);
  addon_value__* inner = host.object();
  host.set(inner, "a", host.array({host.boolean(true), host.string("x")}));
  host.set(inner, "b", host.undefined());
  addon_value__* original = host.array({host.number(1.5), inner, host.string("s")});

  Value value(env(), original);
  const auto& list = value.GetList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].GetMap().at("a").GetList()[1].GetString(), "x");
  EXPECT_EQ(ThrownText([&] { list[1].GetMap().at("b").RequireKind(Kind::Undefined); }),
            kNothingThrown);

  addon_value__* converted = value.Convert(env());
  // Convert makes a new host value, so equality is checked through JSON rather than identity.
  EXPECT_NE(converted, original);
  EXPECT_EQ(host.toJson(converted), host.toJson(original));
}

class ValueToHostTest : public AddonTest {};

TEST_F(ValueToHostTest, KeysReachTheObjectInAscendingOrder) {
  Value map(Kind::Map);
  map.GetMap().emplace("b", Value(1.0));
  map.GetMap().emplace("a", Value(2.0));
  // Map insertion order does not matter; the object receives "a" before "b".
  addon_value__* object = map.Convert(env());
  EXPECT_EQ(host.keysOf(object), (std::vector<std::string>{"a", "b"}));

  addon_value__* unsorted = host.object();
  host.set(unsorted, "b", host.number(1));
  host.set(unsorted, "a", host.number(2));
  // Host order is lost on the way in as well, because the Map sorts keys by their bytes.
  EXPECT_EQ(host.keysOf(Value(env(), unsorted).Convert(env())),
            (std::vector<std::string>{"a", "b"}));
}

TEST_F(ValueToHostTest, StringKeepsEveryByte) {
  const std::string bytes("ab\0cd", 5);
  // Unlike a read from the host, which stops at a NUL, this conversion keeps all five bytes.
  EXPECT_EQ(host.stringOf(Value::ConvertValue(env(), Value(bytes))), bytes);
}

TEST_F(ValueToHostTest, ScalarsBecomeTheirKinds) {
  EXPECT_EQ(host.kindOf(Value().Convert(env())), standin::Kind::Undefined);
  EXPECT_FALSE(host.boolOf(Value(false).Convert(env())));
  EXPECT_EQ(host.numberOf(Value(4.25).Convert(env())), 4.25);
}

TEST_F(ValueToHostTest, ListElementsAreSetInOrder) {
  Value empty(Kind::List);
  empty.Convert(env());
  // An empty list costs exactly one host call.
  EXPECT_EQ(host.callLog(), std::vector<Op>{Op::CreateArray});

  Value three(Kind::List);
  for (double number : {1.0, 2.0, 3.0}) three.GetList().emplace_back(number);
  host.clearLog();
  // Each element is created and set before the next one is created.
  addon_value__* array = three.Convert(env());
  const std::vector<Op> expected = {Op::CreateArray,  Op::CreateNumber, Op::SetElement,
                                    Op::CreateNumber, Op::SetElement,   Op::CreateNumber,
                                    Op::SetElement};
  EXPECT_EQ(host.callLog(), expected);
  std::vector<double> numbers;
  for (addon_value__* element : host.elementsOf(array)) numbers.push_back(host.numberOf(element));
  EXPECT_EQ(numbers, (std::vector<double>{1, 2, 3}));
}

TEST_F(ValueToHostTest, InnerValueIsWholeBeforeItIsSet) {
  Value root(Kind::List);
  root.GetList().emplace_back(Kind::List);
  root.GetList().back().GetList().emplace_back(1.0);
  root.GetList().emplace_back(Kind::Map);
  root.GetList().back().GetMap().emplace("k", Value(true));
  host.clearLog();
  // Depth first: the inner array gets its element before it is set into root. For the map, the key
  // string and the value are created before SetProperty, and only then is the map set into root.
  root.Convert(env());
  const std::vector<Op> expected = {
      Op::CreateArray,  Op::CreateArray,  Op::CreateNumber,  Op::SetElement,  Op::SetElement,
      Op::CreateObject, Op::CreateString, Op::CreateBoolean, Op::SetProperty, Op::SetElement};
  EXPECT_EQ(host.callLog(), expected);
}

// --- Failing statuses at every call ---

class ValueFaultTest : public AddonTest {
 protected:
  // Fails each call of each operation in turn, once; every run must end in "error" or succeed
  // once no fault fires any more. Each operation must have failed at least once.
  void SweepFaults(const std::vector<Op>& ops, const std::function<void()>& convert) {
    // nth counts calls of op within one conversion. The first nth at which no fault fires means op
    // is called fewer than nth times, so that run must succeed and ends the loop for this op.
    for (Op op : ops) {
      int failed = 0;
      for (int nth = 1;; ++nth) {
        host.clearFaults();
        host.failOnce(op, nth);
        const std::string thrown = ThrownText(convert);
        if (!host.faultFired()) {
          EXPECT_EQ(thrown, kNothingThrown);
          break;
        }
        EXPECT_EQ(thrown, "error") << "slot " << static_cast<int>(op) << ", call " << nth;
        ++failed;
      }
      // Fails when op is listed but the conversion never calls it.
      EXPECT_GT(failed, 0) << "slot " << static_cast<int>(op) << " never called";
    }
    // Leaves no armed fault for anything that runs after the sweep.
    host.clearFaults();
  }
};

TEST_F(ValueFaultTest, FromHostFailsCleanlyAtEveryCall) {
  host.setArrayTypeCode(kOwnArrayCode);
  addon_value__* inner = host.object();
  // The nested array holds a string, a boolean and a number, so every listed read is reached below
  // the top level.
  host.set(inner, "key", host.array({host.string("deep"), host.boolean(true), host.number(2)}));
  addon_value__* root = host.array({inner});
  SweepFaults({Op::TypeOf, Op::ReadBoolean, Op::ReadDouble, Op::ReadString, Op::GetPropertyNames,
               Op::GetArrayLength, Op::GetElement, Op::GetProperty, Op::IsArray},
              [&] { Value value(env(), root); });
}

TEST_F(ValueFaultTest, ToHostFailsCleanlyAtEveryCall) {
  Value root(Kind::List);
  root.GetList().emplace_back(Kind::Map);
  auto& map = root.GetList().back().GetMap();
  map.emplace("list", Value(Kind::List));
  map.at("list").GetList().emplace_back(std::string("deep"));
  map.at("list").GetList().emplace_back(true);
  map.at("list").GetList().emplace_back(2.0);
  // The undefined entry is what makes GetUndefined appear among the calls.
  map.emplace("none", Value());
  SweepFaults({Op::GetUndefined, Op::CreateBoolean, Op::CreateNumber, Op::CreateString,
               Op::CreateArray, Op::CreateObject, Op::SetElement, Op::SetProperty},
              [&] { root.Convert(env()); });
}

// --- The nesting bound ---

class ValueNestingTest : public AddonTest {
 protected:
  // LevelsOf walks with GetList, which would throw if the host arrays came back as maps.
  void SetUp() override { host.setArrayTypeCode(kOwnArrayCode); }

  // Builds an empty innermost array and wraps it levels - 1 times; for example, 3 gives [[[]]] and
  // 1 gives [].
  addon_value__* HostArrayNested(int levels) {
    addon_value__* value = host.array();
    for (int level = 1; level < levels; ++level) value = host.array({value});
    return value;
  }
};

// Follows the first element down and counts the empty list at the bottom as a level: [[]] gives 2.
// Every level must be a List, or GetList throws.
int LevelsOf(const Value& value) {
  int levels = 1;
  for (const Value* cursor = &value; !cursor->GetList().empty(); cursor = &cursor->GetList()[0]) {
    ++levels;
  }
  return levels;
}

Value ListNested(int levels) {
  Value root(Kind::List);
  Value* cursor = &root;
  for (int level = 1; level < levels; ++level) {
    // emplace_back returns a reference to the new element, which becomes the next level to extend.
    cursor = &cursor->GetList().emplace_back(Kind::List);
  }
  return root;
}

TEST_F(ValueNestingTest, FromHostStopsPastTheBound) {
  // Exactly kMaxNestingLevels is accepted.
  EXPECT_EQ(LevelsOf(Value(env(), HostArrayNested(Value::kMaxNestingLevels))),
            Value::kMaxNestingLevels);
  addon_value__* tooDeep = HostArrayNested(Value::kMaxNestingLevels + 1);
  EXPECT_EQ(ThrownText([&] { Value value(env(), tooDeep); }), "value nested too deeply");
}

TEST_F(ValueNestingTest, SelfContainingObjectIsRefused) {
  addon_value__* object = host.object();
  // The object holds itself, so the walk down has no end, and the same nesting bound is what stops
  // it.
  host.set(object, "self", object);
  EXPECT_EQ(ThrownText([&] { Value value(env(), object); }), "value nested too deeply");
}

TEST_F(ValueNestingTest, ToHostStopsPastTheBound) {
  addon_value__* deepest = ListNested(Value::kMaxNestingLevels).Convert(env());
  // Reading the result back confirms that Convert produced every level up to the bound.
  EXPECT_EQ(LevelsOf(Value(env(), deepest)), Value::kMaxNestingLevels);
  Value tooDeep = ListNested(Value::kMaxNestingLevels + 1);
  EXPECT_EQ(ThrownText([&] { tooDeep.Convert(env()); }), "value nested too deeply");
}

}  // namespace
