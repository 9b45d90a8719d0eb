#include "setup_cli.h"

#include "command_line.h"
#include "credentials.h"
#include "endpoints.h"
#include "expected.h"
#include "files.h"
#include "nightly.h"
#include "oauth.h"
#include "text.h"
#include "timestamp.h"
#include "version.h"

#include <fmt/format.h>

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <variant>

namespace kalvero::setup_cli {

namespace {

using credentials::Keys;
using credentials::StoreChange;
using credentials::TokenStore;
namespace store_change = credentials::store_change;

const std::string help_text = fmt::format(
    "kalvero-setup - koppla ett Kalvero-företag till den här integrationen\n"
    "\n"
    "  connect <företag> --scope <scope>   godkänn och spara tokens [--paste]\n"
    "  list                                visa kopplade företag\n"
    "  refresh <företag>                   förnya tokens manuellt\n"
    "  remove <företag>                    ta bort företagets tokens\n"
    "  --version                           visa programmets version\n"
    "  --settings <inställningsfil>        ta filernas platser från inställningsfilen\n"
    "\n"
    "Filer (kan styras med KALVERO_KEYS / KALVERO_TOKENS):\n"
    "  secrets/keys.json     client_id, client_secret, redirect_uri\n"
    "  secrets/tokens.json   ett token-par per företag - skrivs av programmet\n"
    "\n"
    "Scope för verifikat är \"bookkeeping\". Hela listan finns på\n"
    "{}\n"
    "Kunden måste också ha Bokföring-licensen i sitt Kalvero-abonnemang.\n"
    "Bilagor (send --with-pdf) kräver scope \"{}\".\n"
    "\n"
    "Refresh-token gäller i 45 dagar och roterar vid varje förnyelse - en\n"
    "koppling som ligger oanvänd längre än så måste godkännas om.",
    endpoints::scope_docs_url, credentials::full_scope);

// Outside text (a company name, a path, a value from the keys file) as a line shows it.
std::string shown(std::string_view text) { return text::escape_controls(text); }

std::string printed_instant(timestamp::Instant instant) {
  return timestamp::format_rfc3339(instant, timestamp::Suffix::plus_zero);
}

using program::Locations;

using program::Arguments;
using program::Option;

// A command's run, with the file locations resolved.
using Run = std::function<std::expected<void, std::string>(const Locations&, const Arguments&,
                                                           std::istream&, std::ostream&)>;

// One line of standard input without its line end; a line longer than the longest address is
// cut one byte after that length, which the address check refuses.
std::string read_pasted_line(std::istream& in) {
  std::string line;
  char c = 0;
  while (line.size() <= oauth::max_pasted_bytes && in.get(c) && c != '\n') {
    line += c;
  }
  return line;
}

// A company already connected under another spelling (credentials::other_spellings) is not
// connected a second time: the journal would take the two names for two companies.
std::expected<void, std::string> refuse_other_spelling(const std::string& company,
                                                       const TokenStore& store,
                                                       std::string_view scope) {
  const auto others = credentials::other_spellings(company, store);
  if (others.empty()) {
    return {};
  }
  constexpr std::string_view why =
      "Journalen skiljer på stavningarna, så samma Z-rapport skulle kunna bokföras två gånger.";
  if (others.size() == 1) {
    const std::string other = text::quoted(others.front().name);
    return std::unexpected(fmt::format(
        "{} och {} är samma företag med två stavningar, och {} är redan kopplat - ingen ny "
        "koppling gjordes.\n{} Koppla om med stavningen som redan används:\n  {}",
        text::quoted(company), other, other, why,
        command_line::connect(others.front().name, scope)));
  }
  std::string message = fmt::format(
      "{} är samma företag som de här stavningarna, som redan är kopplade - ingen ny koppling "
      "gjordes.\n",
      text::quoted(company));
  for (const auto& other : others) {
    message += fmt::format("  {}\n", text::quoted(other.name));
  }
  message += fmt::format(
      "{} Koppla om med den stavning som står i journalen och ta bort de andra med kalvero-setup "
      "remove.",
      why);
  return std::unexpected(message);
}

// connect <företag> --scope <scope> [--paste]
std::expected<void, std::string> connect(const std::string& company,
                                         const program::Options& options, const Locations& at,
                                         std::istream& in, std::ostream& out) {
  const std::optional<std::string> scope_option = options.value("--scope");
  if (!scope_option) {
    return std::unexpected(
        fmt::format("ange --scope. För bokföringsunderlag (verifikat) är det \"bookkeeping\":\n"
                    "  kalvero-setup connect \"Demo AB\" --scope bookkeeping\n"
                    "\n"
                    "Hela listan: {}\n"
                    "OBS: kunden måste dessutom ha Bokföring-licensen i sitt abonnemang.",
                    endpoints::scope_docs_url));
  }
  const std::string& scope = *scope_option;
  const bool paste = options.has("--paste");
  const std::filesystem::path& keys_path = at.keys;
  const std::filesystem::path& tokens_path = at.tokens;

  TRY_ASSIGN(const auto keys, Keys::load(keys_path));
  // The store is read once before the operator is sent to the browser, so that an unreadable
  // store, or the company connected under another spelling, is found before the single-use
  // authorization code is spent.
  TRY_ASSIGN(const auto stored, TokenStore::load(tokens_path));
  TRY(refuse_other_spelling(company, stored, scope));
  TRY_ASSIGN(const auto port, keys.callback_port());
  const std::string callback_path = keys.callback_path();
  TRY(oauth::check_loopback_redirect(keys));
  TRY_ASSIGN(const auto service, endpoints::service());

  std::optional<oauth::Listener> listener;
  if (!paste) {
    auto bound = oauth::Listener::bind_loopback(port);
    if (!bound) {
      return std::unexpected(fmt::format(
          "kunde inte lyssna på port {} ({}).\n"
          "Porten kommer från redirect_uri i {}. Stäng det som använder\n"
          "porten, eller registrera en annan redirect-URI hos Kalvero.",
          port, bound.error(), files::shown(keys_path)));
    }
    listener.emplace(std::move(*bound));
  }

  const std::string state = oauth::random_state();
  const std::string url = oauth::authorize_url(keys, service.auth_base, scope, state);
  out << fmt::format("Öppna den här adressen och godkänn kopplingen för {}:\n\n", shown(company));
  out << fmt::format("  {}\n\n", shown(url));
  if (paste) {
    out << fmt::format(
        "När du har godkänt försöker webbläsaren öppna {} och visar ett fel - det är väntat.\n"
        "Klistra in adressen från webbläsarens adressfält här och tryck Enter:\n",
        shown(keys.redirect_uri));
  } else {
    out << fmt::format("Väntar på svar på {} ...\n", shown(keys.redirect_uri));
  }
  out.flush();

  const auto callback =
      paste ? oauth::handle_pasted_address(read_pasted_line(in), callback_path, state)
            : oauth::await_callback(*listener, callback_path, state);
  if (!callback) {
    return std::unexpected(callback.error());
  }
  if (const auto* denied = std::get_if<oauth::callback::Denied>(&*callback)) {
    // Both values come from the address the browser was sent to.
    return std::unexpected(fmt::format("kopplingen nekades: {} - {}", shown(denied->error),
                                       shown(denied->error_description)));
  }
  const auto& code = std::get<oauth::callback::Code>(*callback);
  if (code.state != state) {
    return std::unexpected(std::string(oauth::state_mismatch_error));
  }
  TRY_ASSIGN(const auto tokens, oauth::exchange_code(keys, code.code));

  // Other runs may be renewing tokens of other companies: the store is reloaded under its lock
  // just before the insert, so that none of their pairs is lost.
  bool had_entry = false;
  TRY(credentials::update_store(tokens_path,
                                [&](TokenStore& store) -> std::expected<StoreChange, std::string> {
                                  TRY(refuse_other_spelling(company, store, scope));
                                  had_entry = store.tenants.contains(company);
                                  store.tenants.insert_or_assign(company, tokens);
                                  return store_change::Save{};
                                }));

  out << "\n";
  if (had_entry) {
    out << fmt::format("{} var redan kopplat - tokens ersatta.\n", shown(company));
  }
  out << fmt::format("Klart. Tokens sparade i {}\n", files::shown(tokens_path));
  out << fmt::format("  giltiga till: {}\n", printed_instant(tokens.expires_at));
  if (!tokens.scope.empty()) {
    out << fmt::format("  scope:        {}\n", shown(tokens.scope));
    if (tokens.scope != scope) {
      out << fmt::format("  OBS: du bad om {} men fick {}\n", text::quoted(scope),
                         text::quoted(tokens.scope));
    }
  } else {
    out << "  scope:        (Kalvero angav inget)\n";
  }
  return {};
}

std::expected<void, std::string> refresh(const std::string& company, const Locations& at,
                                         std::ostream& out) {
  const std::filesystem::path& tokens_path = at.tokens;
  TRY_ASSIGN(const auto keys, Keys::load(at.keys));
  // The lock covers load, renewal and save: the refresh token is used up by the renewal, so no
  // other run may save an older store over the new pair meanwhile.
  credentials::Tokens renewed;
  TRY(credentials::update_store(
      tokens_path, [&](TokenStore& store) -> std::expected<StoreChange, std::string> {
        const auto entry = store.tenants.find(company);
        if (entry == store.tenants.end()) {
          return std::unexpected(
              fmt::format("{} är inte kopplat - kör 'connect' först", shown(company)));
        }
        // The renewal spends the refresh token: make sure first that its successor can be kept.
        TRY(store.check_can_save(tokens_path));
        TRY_ASSIGN(renewed, oauth::refresh(keys, entry->second.refresh_token));
        const std::string old_scope = entry->second.scope;
        store.tenants.insert_or_assign(company, renewed);
        return store_change::SaveRenewed{company, old_scope};
      }));
  out << fmt::format("Tokens förnyade för {}.\n", shown(company));
  out << fmt::format("  giltiga till: {}\n", printed_instant(renewed.expires_at));
  return {};
}

std::expected<void, std::string> remove(const std::string& company,
                                        const std::filesystem::path& tokens_path,
                                        std::ostream& out) {
  // Under the lock, so that a renewal running meanwhile neither brings the entry back nor loses
  // its own.
  TRY(credentials::update_store(
      tokens_path, [&](TokenStore& store) -> std::expected<StoreChange, std::string> {
        if (store.tenants.erase(company) == 0) {
          return std::unexpected(
              fmt::format("{} är inte kopplat - det finns inget att ta bort", shown(company)));
        }
        return store_change::Save{};
      }));
  out << fmt::format("{} är borttaget ur {}.\n", shown(company), files::shown(tokens_path));
  out << "Kalvero visar integrationen för företaget tills kopplingen återkallas där.\n";
  return {};
}

std::expected<void, std::string> list(const std::filesystem::path& tokens_path, std::ostream& out) {
  TRY_ASSIGN(const auto store, TokenStore::load(tokens_path));
  if (store.tenants.empty()) {
    out << fmt::format("Inga företag kopplade än ({}).\n", files::shown(tokens_path));
    return {};
  }
  out << fmt::format("Kopplade företag ({}):\n\n", files::shown(tokens_path));
  const auto now = timestamp::now();
  for (const auto& [company, tokens] : store.tenants) {
    out << fmt::format("  {}\n", shown(company));
    out << fmt::format("    giltig till: {}  [{}]\n", printed_instant(tokens.expires_at),
                       tokens.is_expired(now) ? "token utgången - kör refresh" : "ok");
    if (!tokens.scope.empty()) {
      out << fmt::format("    scope:       {}\n", shown(tokens.scope));
    }
  }
  return {};
}

// Element 1, where a command has a position, is the company, whatever it holds. "--scope"
// takes the word after its first appearance, from the command word on.
const program::Table<Run>& commands() {
  // Every command may take the files' locations from a settings file.
  const Option settings{program::settings_option, Option::Takes::value};
  static const program::Table<Run> table{
      "kalvero-setup",
      help_text,
      version::line("kalvero-setup"),
      {
          {{"connect", 1,
            "ange vilket företag kopplingen gäller, t.ex.:\n"
            "  kalvero-setup connect \"Demo AB\" --scope bookkeeping",
            {{"--scope", Option::Takes::value, Option::Counts::anywhere}, {"--paste"}, settings}},
           [](const Locations& at, const Arguments& given, std::istream& in, std::ostream& out) {
             return connect(given.positions[0], given.options, at, in, out);
           }},
          {{"list", 0, "", {settings}},
           [](const Locations& at, const Arguments&, std::istream&, std::ostream& out) {
             return list(at.tokens, out);
           }},
          {{"refresh", 1, "ange vilket företag", {settings}},
           [](const Locations& at, const Arguments& given, std::istream&, std::ostream& out) {
             return refresh(given.positions[0], at, out);
           }},
          {{"remove", 1, "ange vilket företag", {settings}},
           [](const Locations& at, const Arguments& given, std::istream&, std::ostream& out) {
             return remove(given.positions[0], at.tokens, out);
           }},
      }};
  return table;
}

}  // namespace

std::expected<void, std::string> run(const std::vector<std::string>& args, const EnvLookup& env,
                                     std::istream& in, std::ostream& out) {
  TRY_ASSIGN(const auto request, program::read(commands(), args, out));
  if (!request) {
    return {};
  }
  const auto& [command, given] = *request;
  TRY_ASSIGN(const nightly::Locations at, nightly::locations(given.options, env));
  return command->run(at, given, in, out);
}

int main_with(const std::vector<std::string>& args, const EnvLookup& env, std::istream& in,
              std::ostream& out, std::ostream& err) {
  return program::finish(run(args, env, in, out), out, err);
}

}  // namespace kalvero::setup_cli
