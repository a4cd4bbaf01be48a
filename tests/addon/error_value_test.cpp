// The script error value made from the exception being handled: what a script sees for each kind
// of exception, and that a host refusing a part still gets the create-error call.
#include <ostream>
#include <stdexcept>
#include <string>

#include "addon_fixture.h"

namespace {

using standin::Op;

// Calls CreateErrorFromException inside the catch block, because it works from the exception
// currently being handled. If nothing is thrown, the test is marked failed and null is returned.
class ErrorValueTest : public AddonTest {
 protected:
  template <typename Thrower>
  addon_value__* errorFrom(Thrower&& thrower) {
    try {
      thrower();
    } catch (...) {
      return CreateErrorFromException(env());
    }
    ADD_FAILURE() << "nothing was thrown";
    return nullptr;
  }
};

struct ErrorCase {
  const char* what;
  // A plain function pointer, so each case's captureless lambda converts to it.
  void (*thrower)();
  std::string message;
};

// Makes gtest print a case by its label instead of dumping the struct's raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.what; }

class ErrorMessageTest : public ErrorValueTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorMessageTest, CarriesCodeMinusOneAndTheExceptionsText) {
  addon_value__* error = errorFrom(GetParam().thrower);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(host.kindOf(error), standin::Kind::Error);
  EXPECT_EQ(host.errorCodeOf(error), "-1");
  EXPECT_EQ(host.errorMessageOf(error), GetParam().message);
}

// Standard exceptions give their what() text, with bytes passed through unchanged. bad_alloc is
// compared with a fresh instance's what(), since that text is up to the library. A thrown C string
// or integer gives "unknown exception".
INSTANTIATE_TEST_SUITE_P(
    Exceptions, ErrorMessageTest,
    ::testing::Values(
        ErrorCase{"runtime_error", [] { throw std::runtime_error("bad \xC3\xA9 thing"); },
                  "bad \xC3\xA9 thing"},
        ErrorCase{"empty what()", [] { throw std::runtime_error(""); }, ""},
        ErrorCase{"bad_alloc", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
        ErrorCase{"C string", [] { throw "error"; }, "unknown exception"},
        ErrorCase{"integer", [] { throw 42; }, "unknown exception"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) {
      std::string name;
      // Only letters and digits are kept: "empty what()" becomes "emptywhat" and "bad_alloc"
      // becomes "badalloc", which keeps the names valid for gtest.
      for (const char c : std::string(info.param.what)) {
        if (isalnum(static_cast<unsigned char>(c))) name += c;
      }
      return name;
    });

TEST_F(ErrorValueTest, MakesTwoStringsThenTheErrorInThisOrder) {
  // The log is cleared so that calls made during set-up do not count toward the order.
  host.clearLog();
  errorFrom([] { throw std::logic_error("x"); });
  EXPECT_EQ(host.callLog(), (std::vector<Op>{Op::CreateString, Op::CreateString, Op::CreateError}));
}

TEST_F(ErrorValueTest, RefusedCodeStringStillMakesTheErrorWithItsMessage) {
  host.failOnce(Op::CreateString);
  addon_value__* error = errorFrom([] { throw std::logic_error("x"); });
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(host.errorMessageOf(error), "x");
}

// Here every string is refused, not just the first, and the error is still requested exactly once.
TEST_F(ErrorValueTest, RefusedStringsStillReachCreateError) {
  host.failFrom(Op::CreateString);
  errorFrom([] { throw std::logic_error("x"); });
  EXPECT_EQ(host.callCount(Op::CreateError), 1);
}

TEST_F(ErrorValueTest, RefusedErrorGivesNull) {
  host.failOnce(Op::CreateError);
  EXPECT_EQ(errorFrom([] { throw std::logic_error("x"); }), nullptr);
}

}  // namespace
