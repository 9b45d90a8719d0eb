// What the commands of kalvero-deliver share: the help text, the company and file arguments,
// and reading a voucher file.
#include "commands.h"

#include "expected.h"
#include "files.h"
#include "text.h"

#include <fmt/format.h>

#include <algorithm>

namespace kalvero::deliver_cli {

const std::string_view help_text =
    "kalvero-deliver - skicka verifikat till Kalvero\n"
    "\n"
    "  send <företag> <fil.si> [--with-pdf]   skicka ett verifikat\n"
    "  check <företag> <fil.si>               visa vad som skulle skickas\n"
    "  list                                   visa alla leveranser\n"
    "  trace <företag> <Z3|Z9>                visa vilka filer ett verifikat kom från\n"
    "  import-ndjson <fil>                    flytta in en gammal NDJSON-journal\n"
    "  settle <företag> <fil.si> [...]        avgör ett oklart försök (--found Z7 / --not-found)\n"
    "  backup <fil>                           kopiera journalen säkert, även under körning\n"
    "  attach <företag> <fil.si>              bifoga PDF-filer som saknas till ett levererat verifikat\n"
    "\n"
    "Filer (kan styras med KALVERO_KEYS / KALVERO_TOKENS / KALVERO_JOURNAL):\n"
    "  secrets/keys.json        integrationens nycklar\n"
    "  secrets/tokens.json      tokens per företag\n"
    "  data/deliveries.db       leveransjournal - skyddet mot dubbletter\n"
    "\n"
    "Ett verifikat kan varken ändras eller tas bort i Kalvero. Leveransjournalen\n"
    "är det enda som hindrar att samma Z-rapport bokförs två gånger, så den\n"
    "måste följa med vid flytt eller säkerhetskopiering.";

std::expected<void, std::string> require_company(std::string_view company) {
  if (company.empty()) {
    return std::unexpected(std::string(
        "företagets namn är tomt - ange företaget som det heter i kalvero-setup list"));
  }
  return {};
}

std::expected<std::pair<std::string, std::string>, std::string> two_args(
    const std::vector<std::string>& args) {
  if (args.size() < 3) {
    return std::unexpected(std::string(help_text));
  }
  TRY(require_company(args[1]));
  return std::pair{args[1], args[2]};
}

std::expected<sie::Voucher, std::string> read_voucher(const std::filesystem::path& path) {
  auto bytes = files::read_bytes(path);
  if (!bytes) {
    return std::unexpected(
        files::path_error(path, bytes.error().text));
  }
  // A file saved as UTF-8 would be read as PC8 and book "Ã¥" for "å" in a voucher that can never
  // be changed.
  if (text::is_valid_utf8(*bytes) &&
      std::ranges::any_of(*bytes, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::unexpected(fmt::format(
        "{}: filen är sparad som UTF-8, men en SIE-fil ska vara PC8 (IBM 437) - å, ä och ö "
        "skulle bokföras fel. Exportera filen som PC8.",
        files::shown(path)));
  }
  auto voucher = sie::parse(*bytes);
  if (!voucher) {
    return std::unexpected(
        files::path_error(path, voucher.error()));
  }
  return std::move(*voucher);
}

}  // namespace kalvero::deliver_cli
