// UTC instants with nanosecond resolution and their RFC 3339 text.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace kalvero::timestamp {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current UTC time from the system clock.
Instant now();

enum class Suffix {
  z,          // 2025-03-01T08:15:30Z (token store)
  plus_zero,  // 2025-03-01T08:15:30+00:00 (journal, printed instants)
};

// YYYY-MM-DDTHH:MM:SS, then a point and 3, 6 or 9 fraction digits when the sub-second part is
// not zero (the fewest that show every non-zero digit), then the suffix.
std::string format_rfc3339(Instant instant, Suffix suffix);

// Any RFC 3339 date-time with an offset ("Z" or +HH:MM / -HH:MM), converted to UTC. The error
// names what is wrong without quoting the text.
std::expected<Instant, std::string> parse_rfc3339(std::string_view text);

// instant + seconds, or an error when the result does not fit the representable range.
std::expected<Instant, std::string> add_seconds(Instant instant, std::int64_t seconds);

}  // namespace kalvero::timestamp
