// What the commands of kalvero-deliver share: the help text, refusing an empty company, reading
// a voucher file, and refusing a second spelling of a company.
#include "commands.h"

#include "credentials.h"
#include "expected.h"
#include "files.h"
#include "text.h"

#include <fmt/format.h>

#include <algorithm>

namespace kalvero::deliver_cli {

// Holds the usage text and the checks that commands run before their real work. Each check hands
// its refusal back as finished Swedish text in the error and prints nothing itself. The spelling
// check gathers names from the token store and the journal, and the helpers in the unnamed
// namespace turn a conflict into one message of several lines. Reading a voucher goes from raw
// bytes through an encoding test to the SIE parser, and a failure at any of these steps names the
// file.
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
    "  send-all <inställningsfil>             skicka alla Z-rapporter i inställningsfilens mappar\n"
    "  status [--json]                        visa senaste nattens körning och det som behöver göras nu\n"
    "  --json                                 status som ett JSON-dokument, för övervakning\n"
    "  --settings <inställningsfil>           ta journalens, nycklarnas och tokens platser från filen\n"
    "  --not-attached / --attached <pdf-fil>  attach: en oklar bilaga saknas / finns på verifikatet i Kalvero\n"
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

namespace {

// Where a spelling stands, for the refusal's list.
std::string_view standing(const credentials::Spelling& spelling) {
  // The case with both flags must come first, or a spelling that is connected and also in the
  // journal would be described as connected only. The last text assumes that at least one flag is
  // set.
  if (spelling.connected && spelling.in_journal) {
    return "är kopplat och står i journalen";
  }
  return spelling.connected ? "är kopplat" : "står i journalen";
}

// The names joined as a sentence lists them: "a, b och c".
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name is tested before the comma is chosen: three names give "a, b och c", and with
    // two names the second is already the last, giving "a och b".
    out += i == 0 ? "" : i + 1 == names.size() ? " och " : ", ";
    out += names[i];
  }
  return out;
}

// Expects at least one entry in `others`, which the caller ensures by returning early when there
// is none. The first line names the spelling just given, even if it is used nowhere; the list
// below it holds only spellings in use.
std::string spelling_refusal(std::string_view company,
                             const std::vector<credentials::Spelling>& others,
                             const credentials::Spelling& own) {
  std::vector<std::string> names{text::quoted(company)};
  for (const auto& other : others) {
    names.push_back(text::quoted(other.name));
  }
  // `names` holds the given company plus the others, so one other spelling gives "två" and two or
  // more give "olika".
  std::string message =
      fmt::format("{} är samma företag med {} stavningar - ingenting skickades.\n", listed(names),
                  names.size() == 2 ? "två" : "olika");
  std::vector<credentials::Spelling> in_use = others;
  // A spelling that is neither connected nor in the journal stays out of the list, so the advice
  // below cannot recommend it. When it is added at the end, sorting by name puts it in its place
  // among the others.
  if (own.connected || own.in_journal) {
    in_use.push_back(own);
    std::ranges::sort(in_use, {}, &credentials::Spelling::name);
  }
  for (const auto& spelling : in_use) {
    message += fmt::format("  {} {}\n", text::quoted(spelling.name), standing(spelling));
  }
  message +=
      "Journalen skiljer på stavningarna, så samma Z-rapport skulle kunna bokföras två gånger.\n";
  // Exactly one spelling in use means that the given one is new, so the message can name the one
  // to use. With two or more there is no single answer, and the operator is told how to get down
  // to one.
  if (in_use.size() == 1) {
    message += fmt::format("Använd stavningen som redan används: {}.", text::quoted(in_use[0].name));
  } else {
    message +=
        "Använd en enda stavning, den som står i journalen, och ta bort kopplingar under andra "
        "stavningar med kalvero-setup remove.";
  }
  return message;
}

}  // namespace

std::expected<void, std::string> check_company_spelling(
    delivery_journal::DeliveryJournal& journal, const std::filesystem::path& tokens_path,
    std::string_view company) {
  // A failed load becomes an empty store, so the names in the journal are still compared.
  const credentials::TokenStore connected =
      credentials::TokenStore::load(tokens_path).value_or(credentials::TokenStore{});
  TRY_ASSIGN(const std::vector<std::string> journal_companies, journal.tenants());
  const auto others = credentials::other_spellings(company, connected, journal_companies);
  if (others.empty()) {
    return {};
  }
  // The given company's own standing does not affect the decision, which is already made here; it
  // only shapes the message. The journal search compares exact text, so a name differing in a
  // single letter's case does not count as this spelling.
  const credentials::Spelling own{
      std::string(company), connected.tenants.contains(std::string(company)),
      std::ranges::find(journal_companies, company) != journal_companies.end()};
  return std::unexpected(spelling_refusal(company, others, own));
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
    // Both conditions are needed. Plain ASCII is valid UTF-8 too but reads the same in PC8, so it
    // passes for lack of a byte of 0x80 or above. An "å" saved as UTF-8 is C3 A5 and is refused,
    // while in PC8 it is the single byte 86, which is not valid UTF-8 on its own. The cast matters
    // where char is signed, as such bytes would otherwise compare as negative.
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
  // Dereferencing gives an lvalue, so without the move the voucher and its rows would be copied
  // into the result.
  return std::move(*voucher);
}

}  // namespace kalvero::deliver_cli
