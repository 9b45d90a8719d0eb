// The test helpers that other tests lean on: a helper that let an error through, or that took
// any text for a printed form, would let those tests pass whatever the code under test does.
#include "testing.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

namespace kalvero::testing {
namespace {

// A stamp counts only with the offset spelled +00:00, so Z is refused although it also means UTC.
// The fraction is absent or has exactly 3, 6 or 9 digits, and the whole text must match: a leading
// letter or a trailing newline fails.
TEST(TestingHelpers, UtcStampsInTheFormsTheProgramsPrint) {
  struct Case {
    std::string_view text;
    bool stamp;
  };
  const Case cases[] = {
      {"2025-03-14T08:15:30+00:00", true},
      {"2025-03-14T08:15:30.123+00:00", true},
      {"2025-03-14T08:15:30.123456+00:00", true},
      {"2025-03-14T08:15:30.123456789+00:00", true},
      {"2025-03-14T08:15:30Z", false},
      {"2025-03-14T08:15:30+01:00", false},
      {"2025-03-14T08:15:30.1+00:00", false},
      {"2025-03-14T08:15:30.1234+00:00", false},
      {"2025-03-14T08:15:30.+00:00", false},
      {"2025-03-14 08:15:30+00:00", false},
      {"2025-3-14T08:15:30+00:00", false},
      {"2025-03-14T08:15:3x+00:00", false},
      {"x2025-03-14T08:15:30+00:00", false},
      {"2025-03-14T08:15:30+00:00\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_utc_stamp(c.text), c.stamp);
  }
}

TEST(TestingHelpers, LowerHexWithinTheLengths) {
  EXPECT_TRUE(is_lower_hex("0123456789abcdef", 16, 16));
  // Both bounds are inclusive: with 12 to 40, these 12 digits pass, while the 11 and the 41 below
  // fail on length alone.
  EXPECT_TRUE(is_lower_hex("abc123def456", 12, 40));
  EXPECT_FALSE(is_lower_hex("abc123def45", 12, 40));
  EXPECT_FALSE(is_lower_hex(std::string(41, 'a'), 12, 40));
  EXPECT_FALSE(is_lower_hex("0123456789ABCDEF", 16, 16));
  EXPECT_FALSE(is_lower_hex("0123456789abcdeg", 16, 16));
  // Empty text holds no wrong character, so the minimum length of 1 is what refuses it.
  EXPECT_FALSE(is_lower_hex("", 1, 1));
}

TEST(TestingHelpers, IndentedAddressOnALineOfItsOwn) {
  struct Case {
    std::string_view out;
    std::string_view start;
    std::string_view address;
  };
  // The result runs from `start` to the line feed, without the two spaces of indent. An empty
  // address means that no line qualified.
  const Case cases[] = {
      {"Öppna:\n\n  http://127.0.0.1:9/a?b=c&d=e\n\nVäntar\n", "http://",
       "http://127.0.0.1:9/a?b=c&d=e"},
      {"x\n  https://h/a\n", "https://", "https://h/a"},
      {"x\n  https://h/a\n", "http://", ""},
      // Not on a line of its own, not indented by exactly the two spaces, or not ended.
      {"x\n  http://h/a b\n", "http://", ""},
      {"x   http://h/a\n", "http://", ""},
      {"x\n  http://h/a", "http://", ""},
      // The first line that qualifies.
      {"x\n  http://h/a b\n  http://h/c\n  http://h/d\n", "http://", "http://h/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(indented_address(c.out, c.start), c.address);
  }
}

std::expected<int, std::string> seven() { return 7; }
std::expected<int, std::string> locked() { return std::unexpected("journalen är låst"); }

// On an error the macro must return from this function. If it went on, ADD_FAILURE would record a
// failure of its own, and EXPECT_FATAL_FAILURE, which accepts exactly one failure and a fatal one,
// would fail the test below.
void unwrap_locked() {
  ASSERT_OK_AND_ASSIGN(const int value, locked());
  ADD_FAILURE() << "went on with " << value;
}

void check_locked() { ASSERT_OK(locked()); }

TEST(TestingHelpers, UnwrappingStopsTheTestWithTheErrorText) {
  ASSERT_OK_AND_ASSIGN(const int value, seven());
  EXPECT_EQ(value, 7);
  ASSERT_OK(seven());
  // The statement runs inside a static function that GoogleTest generates and can't use local
  // variables of the test, so the failing calls stand in free functions.
  EXPECT_FATAL_FAILURE(unwrap_locked(), "journalen är låst");
  EXPECT_FATAL_FAILURE(check_locked(), "journalen är låst");
}

// The error's type decides where the text comes from: a plain string is its own text, and a struct
// gives it by a text() call, a message field or a text field. WithText and WithTextField share the
// member name, so a call must be told from a read.
TEST(TestingHelpers, ErrorTextOfEachErrorKind) {
  struct WithText {
    std::string text() const { return "from text()"; }
  };
  struct WithMessage {
    std::string message = "from message";
  };
  struct WithTextField {
    std::string text = "from text";
  };
  EXPECT_EQ(error_text(std::string("plain")), "plain");
  EXPECT_EQ(error_text(WithText{}), "from text()");
  EXPECT_EQ(error_text(WithMessage{}), "from message");
  EXPECT_EQ(error_text(WithTextField{}), "from text");
}

}  // namespace
}  // namespace kalvero::testing
