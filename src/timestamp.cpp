/*
 * Turns nanosecond UTC instants into RFC 3339 text and back, and moves them by whole seconds.
 * Parsing runs one cursor from left to right through two small helpers that advance it only on a
 * match, then validates the calendar fields and the range before building the instant. Failures
 * come back as error values, and no state is kept between calls.
 */
#include "timestamp.h"

#include <fmt/format.h>

#include <limits>

namespace kalvero::timestamp {

using namespace std::chrono;

// The cast yields nanoseconds whatever tick the platform's system_clock uses.
Instant now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_rfc3339(Instant instant, Suffix suffix) {
  // floor rounds towards the past, so the time of day stays non-negative before 1970: -1 ns gives
  // 1969-12-31 and 23:59:59.999999999.
  const auto day = floor<days>(instant);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> time{instant - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  const auto nanos = time.subseconds().count();
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += suffix == Suffix::z ? "Z" : "+00:00";
  return out;
}

namespace {

// Needs exactly `count` digits. On failure `pos` stays put, but `value` may already be
// overwritten.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
  if (pos + count > text.size()) {
    return false;
  }
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// A `b` of NUL means there is no second spelling to accept.
bool expect(std::string_view text, std::size_t& pos, char a, char b = '\0') {
  if (pos < text.size() && (text[pos] == a || (b != '\0' && text[pos] == b))) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

std::expected<Instant, std::string> parse_rfc3339(std::string_view text) {
  const std::unexpected<std::string> invalid{"ogiltig tidpunkt (väntade RFC 3339)"};
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d) || !expect(text, pos, 'T', 't') ||
      !read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, s)) {
    return invalid;
  }
  std::int64_t nanos = 0;
  if (expect(text, pos, '.')) {
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is truncated, not rounded,
      // and `nanos` cannot overflow.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
      }
      ++digits;
      ++pos;
    }
    if (digits == 0) {
      return invalid;
    }
    // Scales a short fraction to nanoseconds: ".5" leaves 5, multiplied by ten eight times to
    // 500000000.
    for (std::size_t i = digits; i < 9; ++i) {
      nanos *= 10;
    }
  }
  int offset_minutes = 0;
  if (expect(text, pos, 'Z', 'z')) {
    // UTC
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return invalid;
    }
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return invalid;
  }
  // Trailing text, even a space, makes the whole input invalid.
  if (pos != text.size()) {
    return invalid;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) {
    return invalid;
  }
  // Whole seconds first, checked against the range of a nanosecond count.
  const auto whole = sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} -
                     minutes{offset_minutes};
  // One second is held back from the limit, giving 9223372035, so that adding a fraction of up to
  // 999999999 ns cannot overflow. Four-digit years reach far beyond this range, so the check must
  // precede the conversion to nanoseconds.
  constexpr auto max_seconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (whole.count() > max_seconds || whole.count() < -max_seconds) {
    return std::unexpected("tidpunkten ligger utanför det som kan hanteras");
  }
  return Instant{duration_cast<nanoseconds>(whole) + nanoseconds{nanos}};
}

std::expected<Instant, std::string> add_seconds(Instant instant, std::int64_t seconds_to_add) {
  constexpr std::int64_t max_ns = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min_ns = std::numeric_limits<std::int64_t>::min();
  const std::int64_t base = instant.time_since_epoch().count();
  std::int64_t delta = 0;
  if (__builtin_mul_overflow(seconds_to_add, std::int64_t{1'000'000'000}, &delta)) {
    return std::unexpected("tidpunkten ligger utanför det som kan hanteras");
  }
  std::int64_t sum = 0;
  // The two extreme counts are refused as well, so a successful result lies strictly between them.
  if (__builtin_add_overflow(base, delta, &sum) || sum == max_ns || sum == min_ns) {
    return std::unexpected("tidpunkten ligger utanför det som kan hanteras");
  }
  return Instant{nanoseconds{sum}};
}

}  // namespace kalvero::timestamp
