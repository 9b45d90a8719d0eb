// Whole voucher files: decoding, parsing, the amount rule, and the voucher document.
#include "deliver.h"
#include "invariants.h"
#include "json_text.h"
#include "sie.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kalvero;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string decoded = sie::from_pc8(bytes);
  fuzz::check(text::is_valid_utf8(decoded), "PC8 decoding is not UTF-8");

  const auto voucher = sie::parse(bytes);
  if (!voucher) {
    fuzz::check_message(voucher.error());
    return 0;
  }
  fuzz::check(!voucher->rows.empty(), "voucher without rows");
  fuzz::check(text::is_valid_utf8(voucher->local_id()), "local id is not UTF-8");
  (void)voucher->imbalance_minor();
  const std::string document = json_text::write(deliver::voucher_document(*voucher));
  fuzz::check(text::is_valid_utf8(document), "voucher document is not UTF-8", document);
  return 0;
}
