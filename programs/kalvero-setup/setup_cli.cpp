#include "setup_cli.h"

#include "credentials.h"
#include "endpoints.h"
#include "expected.h"
#include "files.h"
#include "oauth.h"
#include "text.h"
#include "timestamp.h"
#include "version.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <variant>

namespace kalvero::setup_cli {

namespace {

using credentials::Keys;
using credentials::StoreLock;
using credentials::TokenStore;

const std::string help_text = fmt::format(
    "kalvero-setup - koppla ett Kalvero-företag till den här integrationen\n"
    "\n"
    "  connect <företag> --scope <scope>   godkänn och spara tokens\n"
    "  list                                visa kopplade företag\n"
    "  refresh <företag>                   förnya tokens manuellt\n"
    "\n"
    "Filer (kan styras med KALVERO_KEYS / KALVERO_TOKENS):\n"
    "  secrets/keys.json     client_id, client_secret, redirect_uri\n"
    "  secrets/tokens.json   ett token-par per företag - skrivs av programmet\n"
    "\n"
    "Scope för verifikat är \"bookkeeping\". Hela listan finns på\n"
    "{}\n"
    "Kunden måste också ha Bokföring-licensen i sitt Kalvero-abonnemang.\n"
    "\n"
    "Refresh-token gäller i 45 dagar och roterar vid varje förnyelse - en\n"
    "koppling som ligger oanvänd längre än så måste godkännas om.",
    endpoints::scope_docs_url);

std::string printed_instant(timestamp::Instant instant) {
  return timestamp::format_rfc3339(instant, timestamp::Suffix::plus_zero);
}

std::expected<void, std::string> connect(const std::vector<std::string>& args,
                                         const std::string& keys_path,
                                         const std::string& tokens_path, std::ostream& out) {
  if (args.size() < 2) {
    return std::unexpected(
        "ange vilket företag kopplingen gäller, t.ex.:\n"
        "  kalvero-setup connect \"Demo AB\" --scope bookkeeping");
  }
  const auto scope_flag = std::find(args.begin(), args.end(), "--scope");
  if (scope_flag == args.end() || scope_flag + 1 == args.end()) {
    return std::unexpected(fmt::format(
        "ange --scope. För bokföringsunderlag (verifikat) är det \"bookkeeping\":\n"
        "  kalvero-setup connect \"Demo AB\" --scope bookkeeping\n"
        "\n"
        "Hela listan: {}\n"
        "OBS: kunden måste dessutom ha Bokföring-licensen i sitt abonnemang.",
        endpoints::scope_docs_url));
  }
  const std::string& scope = *(scope_flag + 1);
  const std::string& company = args[1];

  TRY_ASSIGN(const auto keys, Keys::load(keys_path));
  // The store is read once before the operator is sent to the browser, so that an unreadable
  // store is found before the single-use authorization code is spent.
  TRY(TokenStore::load(tokens_path));
  TRY_ASSIGN(const auto port, keys.callback_port());
  const std::string callback_path = keys.callback_path();
  TRY_ASSIGN(const auto service, endpoints::service());

  auto listener = oauth::Listener::bind_loopback(port);
  if (!listener) {
    return std::unexpected(fmt::format(
        "kunde inte lyssna på port {} ({}).\n"
        "Porten kommer från redirect_uri i {}. Stäng det som använder\n"
        "porten, eller registrera en annan redirect-URI hos Kalvero.",
        port, listener.error(), keys_path));
  }

  const std::string state = oauth::random_state();
  const std::string url = oauth::authorize_url(keys, service.auth_base, scope, state);
  out << fmt::format("Öppna den här adressen och godkänn kopplingen för {}:\n\n", company);
  out << fmt::format("  {}\n\n", url);
  out << fmt::format("Väntar på svar på {} ...\n", keys.redirect_uri);
  out.flush();

  TRY_ASSIGN(const auto callback, oauth::await_callback(*listener, callback_path));
  if (const auto* denied = std::get_if<oauth::callback::Denied>(&callback)) {
    // Both values come from whatever sent the request to the listener.
    return std::unexpected(fmt::format("kopplingen nekades: {} - {}",
                                       text::escape_controls(denied->error),
                                       text::escape_controls(denied->error_description)));
  }
  const auto& code = std::get<oauth::callback::Code>(callback);
  if (code.state != state) {
    return std::unexpected("svaret hörde inte till den här körningen (state stämde inte) - avbryter");
  }
  TRY_ASSIGN(const auto tokens, oauth::exchange_code(keys, code.code));

  bool had_entry = false;
  {
    // Other runs may be renewing tokens of other companies: reload, insert and save under the
    // store's lock so that none of their pairs is lost.
    TRY_ASSIGN(const auto lock, StoreLock::acquire(tokens_path));
    TRY_ASSIGN(auto store, TokenStore::load(tokens_path));
    had_entry = store.tenants.contains(company);
    store.tenants.insert_or_assign(company, tokens);
    TRY(store.save(tokens_path));
  }

  out << "\n";
  if (had_entry) {
    out << fmt::format("{} var redan kopplat - tokens ersatta.\n", company);
  }
  out << fmt::format("Klart. Tokens sparade i {}\n", tokens_path);
  out << fmt::format("  giltiga till: {}\n", printed_instant(tokens.expires_at));
  if (!tokens.scope.empty()) {
    out << fmt::format("  scope:        {}\n", text::escape_controls(tokens.scope));
    if (tokens.scope != scope) {
      out << fmt::format("  OBS: du bad om {} men fick {}\n", text::quoted(scope),
                         text::quoted(tokens.scope));
    }
  } else {
    out << "  scope:        (Kalvero angav inget)\n";
  }
  return {};
}

std::expected<void, std::string> refresh(const std::vector<std::string>& args,
                                         const std::string& keys_path,
                                         const std::string& tokens_path, std::ostream& out) {
  if (args.size() < 2) {
    return std::unexpected("ange vilket företag");
  }
  const std::string& company = args[1];
  TRY_ASSIGN(const auto keys, Keys::load(keys_path));
  credentials::Tokens renewed;
  {
    // The lock covers load, renewal and save: the refresh token is used up by the renewal, so
    // no other run may save an older store over the new pair meanwhile.
    TRY_ASSIGN(const auto lock, StoreLock::acquire(tokens_path));
    TRY_ASSIGN(auto store, TokenStore::load(tokens_path));
    const auto entry = store.tenants.find(company);
    if (entry == store.tenants.end()) {
      return std::unexpected(fmt::format("{} är inte kopplat - kör 'connect' först", company));
    }
    TRY_ASSIGN(renewed, oauth::refresh(keys, entry->second.refresh_token));
    store.tenants.insert_or_assign(company, renewed);
    TRY(store.save(tokens_path));
  }
  out << fmt::format("Tokens förnyade för {}.\n", company);
  out << fmt::format("  giltiga till: {}\n", printed_instant(renewed.expires_at));
  return {};
}

std::expected<void, std::string> list(const std::string& tokens_path, std::ostream& out) {
  TRY_ASSIGN(const auto store, TokenStore::load(tokens_path));
  if (store.tenants.empty()) {
    out << fmt::format("Inga företag kopplade än ({}).\n", tokens_path);
    return {};
  }
  out << fmt::format("Kopplade företag ({}):\n\n", tokens_path);
  const auto now = timestamp::now();
  for (const auto& [company, tokens] : store.tenants) {
    out << fmt::format("  {}\n", company);
    out << fmt::format("    giltig till: {}  [{}]\n", printed_instant(tokens.expires_at),
                       tokens.is_expired(now) ? "token utgången - kör refresh" : "ok");
    if (!tokens.scope.empty()) {
      out << fmt::format("    scope:       {}\n", text::escape_controls(tokens.scope));
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> run(const std::vector<std::string>& args, const EnvLookup& env,
                                     std::ostream& out) {
  const std::string command = args.empty() ? "help" : args[0];
  const std::string keys = program::location(env, "KALVERO_KEYS", "secrets/keys.json");
  const std::string tokens = program::location(env, "KALVERO_TOKENS", "secrets/tokens.json");
  if (command == "connect") {
    return connect(args, keys, tokens, out);
  }
  if (command == "refresh") {
    return refresh(args, keys, tokens, out);
  }
  if (command == "list") {
    return list(tokens, out);
  }
  if (command == "version" || command == "--version") {
    out << version::line("kalvero-setup");
    return {};
  }
  out << help_text << "\n";
  return {};
}

int main_with(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out,
              std::ostream& err) {
  return program::finish(run(args, env, out), out, err);
}

}  // namespace kalvero::setup_cli
