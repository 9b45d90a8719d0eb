// SIE voucher files: PC8 decoding, field splitting, the one #VER with its #TRANS rows, and the
// two date rules.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero::sie {

struct VoucherRow {
  std::int64_t account = 0;
  std::int64_t amount_minor = 0;  // öre; positive is debit, negative is credit
};

struct Voucher {
  std::string series;
  std::string number;
  std::string date;
  std::string text;
  std::vector<VoucherRow> rows;

  // Series directly followed by number (Z3): the voucher's key in the journal.
  std::string local_id() const;

  // Sum of the rows in öre, added exactly; a true sum outside the 64-bit range is clamped to
  // the nearest 64-bit value, so a non-zero sum never reads 0.
  std::int64_t imbalance_minor() const;
};

// Decodes PC8 (code page 437, with 0x00-0x7F as ASCII) to UTF-8, one character per byte.
std::string from_pc8(std::string_view bytes);

// Splits the rest of one SIE line (after its label) into fields: quotes, braces, white space.
std::vector<std::string> split_sie_fields(std::string_view text);

// The amount rule: text to öre, or nothing when the text is not a valid amount.
std::optional<std::int64_t> parse_amount(std::string_view text);

// A SIE file writes dates YYYYMMDD, the service YYYY-MM-DD. Two rules convert one into the other,
// each where it applies:
// - transaction_date: the voucher document's "TransactionDate". Exactly eight ASCII digits are
//   rewritten; any other text is passed on unchanged and the service judges it.
// - service_date: finding the financial year that covers the voucher, and showing the operator
//   the date to look for. Any 8-byte text is split 4-2-2 without checking its bytes, unless a
//   split would cut a UTF-8 character; any other text stands as it is.
std::string transaction_date(std::string_view date);
std::string service_date(std::string_view date);

// Whether a file name is that of a SIE file: it ends in ".si" in any letter case, after at least
// one other character.
bool is_sie_file_name(std::string_view name);

// The error of a file whose #VER block is opened with "{" and never closed: a report caught
// while the register still writes it, whose first rows may balance by chance.
inline constexpr std::string_view unfinished_error = "filen verkar inte vara färdigskriven";

// Decodes and parses a whole file; the error is one Swedish message without the file name. A
// #VER whose opening brace (at the end of its line or on a line of its own) has no closing
// brace after it is refused with unfinished_error; a file without braces is read as it stands.
std::expected<Voucher, std::string> parse(std::string_view bytes);

}  // namespace kalvero::sie
