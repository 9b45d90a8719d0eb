// One line's fields and the amount rule.
#include "invariants.h"
#include "sie.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kalvero;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto fields = sie::split_sie_fields(bytes);
  std::size_t total = 0;
  for (const auto& field : fields) {
    total += field.size();
    if (const auto amount = sie::parse_amount(field)) {
      // An accepted amount reads back as the same number of öre.
      const std::string shown = text::kronor(*amount);
      const auto again = sie::parse_amount(shown);
      fuzz::check(again.has_value() && *again == *amount, "amount does not read back", shown);
    }
  }
  fuzz::check(total <= bytes.size(), "fields longer than the line", bytes);
  (void)sie::parse_amount(bytes);
  return 0;
}
