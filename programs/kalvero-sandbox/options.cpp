/*
 * Turns the argument list into an Arguments value in one pass from left to right, and stops with a
 * Swedish message at the first argument it cannot use. The pass starts from the defaults and each
 * accepted flag overwrites its setting, so the last of a repeated flag wins. The value of --years
 * goes through parse_years, which yields the full list or an error, never part of a list. The
 * usage and help texts are kept here too and must follow the flags and defaults by hand.
 */
#include "options.h"

#include "codec.h"

#include <fmt/format.h>

namespace kalvero::sandbox {

const std::string_view usage =
    "Användning:\n"
    "  kalvero-sandbox [--state-dir KATALOG] [--port N] [--tls CERT.pem KEY.pem]\n"
    "                  [--token-lifetime SEKUNDER] [--consent ask|approve|deny]\n"
    "                  [--client-id ID] [--client-secret HEMLIGHET] [--redirect-uri URI]\n"
    "                  [--years ID:FRÅN:TILL,...]\n"
    "  kalvero-sandbox --make-cert KATALOG\n"
    "  kalvero-sandbox --help\n";

namespace {

// What follows the usage in the help text.
constexpr std::string_view about_and_options =
    "\n"
    "En lokal ersättare för redovisningstjänsten: auktorisering, REST-API och /control/ för\n"
    "tester. Den lyssnar bara på 127.0.0.1, skriver sin adress som första rad på standard ut\n"
    "och körs tills SIGTERM, SIGINT eller POST /control/shutdown.\n"
    "\n"
    "Flaggor:\n"
    "  --state-dir KATALOG        spara tillståndet i KATALOG/state.json och uppladdade filer i\n"
    "                             KATALOG/files, och läs det vid start (utan flaggan hålls allt\n"
    "                             i minnet och ingenting skrivs)\n"
    "  --port N                   port att lyssna på (förval 0: en ledig port)\n"
    "  --tls CERT.pem KEY.pem     HTTPS med certifikatet och nyckeln\n"
    "  --token-lifetime SEKUNDER  livstid för tokens från /oauth-v1/token (förval 3600)\n"
    "  --consent ask|approve|deny visa samtyckessidan (förval ask) eller svara direkt\n"
    "  --client-id ID             klientens id (förval sandbox-client)\n"
    "  --client-secret HEMLIGHET  klientens hemlighet (förval sandbox-secret)\n"
    "  --redirect-uri URI         den enda tillåtna återadressen (förval: varje http-adress\n"
    "                             på 127.0.0.1 eller localhost)\n"
    "  --years ID:FRÅN:TILL,...   räkenskapsår för nya företag (förval 1-4 för 2024-2027,\n"
    "                             tomt: inga)\n"
    "  --make-cert KATALOG        skriv ca.pem, cert.pem och key.pem för HTTPS och avsluta\n"
    "  -h, --help                 visa den här hjälpen och avsluta\n";

}  // namespace

std::string help_text() { return fmt::format("{}{}", usage, about_and_options); }

std::expected<Arguments, std::string> parse_arguments(const std::vector<std::string>& args) {
  Arguments out;
  out.config.years = default_years();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // The n-th word after the flag.
    const auto value = [&](std::size_t n = 1) -> std::expected<std::string, std::string> {
      // With three words and --tls at index 0, value(2) reads index 2; with only two words 0 + 2
      // >= 2 holds and the value counts as missing. The word is taken as it stands, so
      // `--client-id --help` sets the id to "--help".
      if (i + n >= args.size()) {
        return std::unexpected(fmt::format("{} saknar värde", flag));
      }
      return args[i + n];
    };
    if (flag == "--help" || flag == "-h") {
      // Later arguments are not looked at, so a mistake after --help goes unreported, while one
      // before it has already ended the parse.
      out.help = true;
      return out;
    }
    if (flag == "--tls") {
      const auto cert = value(1);
      const auto key = value(2);
      if (!cert || !key) {
        return std::unexpected("--tls kräver CERT.pem och KEY.pem");
      }
      out.config.tls = std::pair{std::filesystem::path(*cert), std::filesystem::path(*key)};
      i += 2;
      continue;
    }
    // Each flag listed here needs a branch in the chain below, and the other way round: without a
    // branch its value would be dropped silently, and without an entry here it is refused as
    // unknown. Stray words without a flag are refused here as well.
    const bool takes_value = flag == "--state-dir" || flag == "--make-cert" || flag == "--port" ||
                             flag == "--token-lifetime" || flag == "--consent" ||
                             flag == "--client-id" || flag == "--client-secret" ||
                             flag == "--redirect-uri" || flag == "--years";
    if (!takes_value) {
      return std::unexpected("okänt argument " + flag);
    }
    // Fetched before i moves on, since value() counts from the current i. `flag` still refers to
    // the flag's own word after the step.
    const auto given = value();
    if (!given) {
      return std::unexpected(given.error());
    }
    const std::string& v = *given;
    ++i;
    if (flag == "--state-dir") {
      out.config.state_dir = v;
    } else if (flag == "--make-cert") {
      out.make_cert = v;
    } else if (flag == "--port") {
      const auto port = parse_int(v);
      // The range is checked before the cast to int, so 70000 is refused rather than passed on; 0
      // is valid and asks for a free port.
      if (!port || *port < 0 || *port > 65535) {
        return std::unexpected("ogiltig port " + v);
      }
      out.config.port = static_cast<int>(*port);
    } else if (flag == "--token-lifetime") {
      const auto seconds = parse_int(v);
      if (!seconds) {
        return std::unexpected("ogiltig livstid " + v);
      }
      out.config.token_lifetime = *seconds;
    } else if (flag == "--consent") {
      if (v == "ask") {
        out.config.consent = Consent::ask;
      } else if (v == "approve") {
        out.config.consent = Consent::approve;
      } else if (v == "deny") {
        out.config.consent = Consent::deny;
      } else {
        return std::unexpected("--consent ska vara ask, approve eller deny");
      }
    } else if (flag == "--client-id") {
      out.config.client_id = v;
    } else if (flag == "--client-secret") {
      out.config.client_secret = v;
    } else if (flag == "--redirect-uri") {
      out.config.redirect_uri = v;
    } else if (flag == "--years") {
      auto years = parse_years(v);
      if (!years) {
        return std::unexpected(years.error());
      }
      // Replaces the default years instead of adding to them; an empty value therefore leaves new
      // companies without years.
      out.config.years = std::move(*years);
    }
  }
  return out;
}

std::vector<Year> default_years() {
  std::vector<Year> years;
  for (int i = 0; i < 4; ++i) {
    const int year = 2024 + i;
    // For i = 2 this gives id 3, 2026-01-01 to 2026-12-31, "BAS 2026". The help text states these
    // ids and years, so change both together.
    years.push_back(Year{i + 1, fmt::format("{}-01-01", year), fmt::format("{}-12-31", year),
                         fmt::format("BAS {}", year)});
  }
  return years;
}

std::expected<std::vector<Year>, std::string> parse_years(std::string_view text) {
  std::vector<Year> years;
  // Without this, the loop below would read empty text as one empty item and refuse it.
  if (text.empty()) {
    return years;
  }
  std::size_t start = 0;
  // `<=` lets a trailing comma count as an empty last item, which is refused. After a last item
  // without a comma, start becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const auto item = text.substr(start, end - start);
    const auto first = item.find(':');
    // With no first colon, first + 1 would wrap to 0 and search from the start; passing npos on
    // lets the one check below cover both missing colons.
    const auto second = first == std::string_view::npos ? first : item.find(':', first + 1);
    if (second == std::string_view::npos) {
      return std::unexpected(fmt::format("räkenskapsår ska skrivas ID:FRÅN:TILL (är {})", item));
    }
    const auto id = parse_int(item.substr(0, first));
    const auto from = item.substr(first + 1, second - first - 1);
    const auto to = item.substr(second + 1);
    // ISO dates sort as text in date order, so the plain comparison finds a year that ends before
    // it begins. Equal dates pass.
    if (!id || !is_iso_date(from) || !is_iso_date(to) || to < from) {
      return std::unexpected(fmt::format("ogiltigt räkenskapsår {}", item));
    }
    // The name takes the year of the first day: 2024-07-01 to 2025-06-30 becomes "BAS 2024".
    years.push_back(Year{*id, std::string(from), std::string(to),
                         fmt::format("BAS {}", from.substr(0, 4))});
    start = end + 1;
  }
  return years;
}

}  // namespace kalvero::sandbox
