/*
 * Checks writing instants as RFC 3339 text and reading them back. The parsing test compares parsed
 * instants by printing them in UTC, so a fault in formatting can fail it too.
 */
#include "timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kalvero {
namespace {

TEST(Timestamp, FormatsFractionWithFewestDigitGroups) {
  using namespace std::chrono;
  const timestamp::Instant base = sys_days{year{2025} / 3 / 1} + hours{8} + minutes{15} + seconds{30};
  struct Case {
    nanoseconds sub;
    std::string z;
  };
  // The fraction grows by three digits at a time and vanishes at zero: 120 ms needs one group,
  // 120001 microseconds two, 1 ns all three.
  const Case cases[] = {
      {nanoseconds{0}, "2025-03-01T08:15:30Z"},
      {milliseconds{120}, "2025-03-01T08:15:30.120Z"},
      {microseconds{120001}, "2025-03-01T08:15:30.120001Z"},
      {nanoseconds{1}, "2025-03-01T08:15:30.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timestamp::format_rfc3339(base + c.sub, timestamp::Suffix::z), c.z);
  }
  EXPECT_EQ(timestamp::format_rfc3339(base, timestamp::Suffix::plus_zero), "2025-03-01T08:15:30+00:00");
}

TEST(Timestamp, ParsesAnyOffsetToUtc) {
  const auto parsed = timestamp::parse_rfc3339("2025-03-01T10:15:30+02:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(timestamp::format_rfc3339(*parsed, timestamp::Suffix::z), "2025-03-01T08:15:30Z");
  // A negative offset is added to reach UTC: 08:15:30.5 plus 1:30 gives 09:45:30.5, printed as
  // .500.
  const auto fraction = timestamp::parse_rfc3339("2025-03-01T08:15:30.5-01:30");
  ASSERT_TRUE(fraction);
  EXPECT_EQ(timestamp::format_rfc3339(*fraction, timestamp::Suffix::z), "2025-03-01T09:45:30.500Z");
  // 30 February and hour 24 have the right shape but are out of range.
  for (const char* bad : {"", "2025-03-01", "2025-03-01T08:15:30", "2025-02-30T08:15:30Z",
                          "2025-03-01T24:00:00Z", "2025-03-01T08:15:30.Z", "2025-03-01T08:15:30Zx"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(timestamp::parse_rfc3339(bad));
  }
}

}  // namespace
}  // namespace kalvero
