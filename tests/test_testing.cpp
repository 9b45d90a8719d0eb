// The test helpers that other tests lean on: a helper that let an error through would let those
// tests pass whatever the code under test does.
#include "testing.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

namespace kalvero::testing {
namespace {

std::expected<int, std::string> seven() { return 7; }
std::expected<int, std::string> locked() { return std::unexpected("journalen är låst"); }

void unwrap_locked() {
  ASSERT_OK_AND_ASSIGN(const int value, locked());
  ADD_FAILURE() << "went on with " << value;
}

void check_locked() { ASSERT_OK(locked()); }

TEST(TestingHelpers, UnwrappingStopsTheTestWithTheErrorText) {
  ASSERT_OK_AND_ASSIGN(const int value, seven());
  EXPECT_EQ(value, 7);
  ASSERT_OK(seven());
  EXPECT_FATAL_FAILURE(unwrap_locked(), "journalen är låst");
  EXPECT_FATAL_FAILURE(check_locked(), "journalen är låst");
}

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
