// The authorization server: the consent page (or a decision without asking, by --consent), the
// user's decision, and the token endpoint with the authorization-code and refresh grants.
#include "answers.h"
#include "codec.h"
#include "service.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kalvero::sandbox {

namespace {

using httplib::Request;
using httplib::Response;

// 600,000 ms, or ten minutes, counted from the moment the code is issued.
constexpr std::int64_t code_lifetime_ms = 10 * 60 * 1000;

// A consent page shown and not yet answered.
struct PendingConsent {
  std::string redirect_uri;
  std::string scope;
  // Absent and empty are kept apart: an empty state is sent back as "&state=", an absent one is
  // not sent back at all.
  std::optional<std::string> state;
  std::optional<std::string> company;
};

// A login passes through the methods in order: auth_page() checks the request and, when it has to
// ask, keeps it under a random id; decide() takes it out again; redirect_with_consent() issues a
// code; token() exchanges the code for a token pair. Waiting requests are guarded by mutex_, while
// codes and tokens are under the store's lock. The two locks are never held together, so their
// order cannot cause a deadlock.
class Authorization {
 public:
  explicit Authorization(Service& service) : service_(service) {}

  void auth_page(const Request& req, Response& res);
  void decide(const Request& req, Response& res);
  void token(const Request& req, Response& res);

 private:
  bool redirect_allowed(const std::string& uri) const;
  void redirect_with_consent(Response& res, const PendingConsent& pending, bool approved);

  Service& service_;
  std::mutex mutex_;  // guards pending_
  // Kept in memory only, so a restart forgets the pages still open. An entry leaves the map when
  // decide() accepts an answer for it.
  std::map<std::string, PendingConsent> pending_;
};

// A loopback address over http: 127.0.0.1 or localhost, any port, any path (unless the
// service was given the one address to accept).
bool Authorization::redirect_allowed(const std::string& uri) const {
  if (service_.config.redirect_uri) {
    return uri == *service_.config.redirect_uri;
  }
  for (const std::string_view prefix : {"http://127.0.0.1", "http://localhost"}) {
    if (!std::string_view(uri).starts_with(prefix)) {
      continue;
    }
    std::string_view rest = std::string_view(uri).substr(prefix.size());
    // For ":8080/cb" four digits are counted and "/cb" remains, which is accepted. A colon needs
    // one to five digits after it.
    if (!rest.empty() && rest.front() == ':') {
      rest.remove_prefix(1);
      std::size_t digits = 0;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        ++digits;
      }
      if (digits == 0 || digits > 5) {
        return false;
      }
      rest.remove_prefix(digits);
    }
    // What follows the host or port must be nothing, a path or a query; otherwise a longer host
    // name that merely begins with localhost would pass.
    return rest.empty() || rest.front() == '/' || rest.front() == '?';
  }
  return false;
}

// Sends the browser back with a code or with access_denied. The code itself appears only in the
// Location header; the store gets its hash, together with the company, the scope and the
// redirect_uri that token() later compares.
void Authorization::redirect_with_consent(Response& res, const PendingConsent& pending,
                                          bool approved) {
  std::string query;
  if (approved) {
    std::string code = random_hex(20);
    {
      // The inner block limits the lock to the store's changes, and the company reference is used
      // only inside it.
      auto state = service_.store.lock();
      Company& company = state->find_or_create_company(pending.company, service_.config.years);
      state->codes.push_back(Code{sha256_hex(code), company.id, pending.scope,
                                  pending.redirect_uri, now_ms() + code_lifetime_ms, false});
    }
    query = "code=" + form_encode(code);
  } else {
    query = "error=access_denied&error_description=" + form_encode("Nekad av användaren");
  }
  if (pending.state) {
    query += "&state=" + form_encode(*pending.state);
  }
  const std::string& uri = pending.redirect_uri;
  // A redirect_uri may already carry a query, and then the new parameters have to be joined with
  // '&' instead of '?'.
  const char separator = uri.find('?') == std::string::npos ? '?' : '&';
  res.status = 302;
  res.set_header("Location", uri + separator + query);
  res.set_header("Cache-Control", "no-store");
}

void Authorization::auth_page(const Request& req, Response& res) {
  const auto params = parse_form(query_of(req));
  const auto param = [&](const char* name) -> std::optional<std::string> {
    const auto it = params.find(name);
    if (it == params.end()) {
      return std::nullopt;
    }
    return it->second;
  };
  const Config& config = service_.config;
  // Until both the client and the redirect_uri are accepted, errors are shown as a page, because
  // there is no approved address to send the browser to. Later errors go back by redirect. A
  // missing client_id compares unequal and fails here too.
  if (param("client_id") != config.client_id) {
    set_page(res, 400, "Ogiltig begäran", "<p>Okänd klient (client_id).</p>");
    return;
  }
  const auto redirect_uri = param("redirect_uri");
  if (!redirect_uri || !redirect_allowed(*redirect_uri)) {
    set_page(res, 400, "Ogiltig begäran",
             "<p>Adressen redirect_uri är inte registrerad för klienten.</p>");
    return;
  }
  PendingConsent pending{*redirect_uri, param("scope").value_or(""), param("state"),
                         param("company")};
  if (param("response_type") != "code") {
    std::string location = *redirect_uri +
                           (redirect_uri->find('?') == std::string::npos ? '?' : '&') +
                           "error=unsupported_response_type";
    if (pending.state) {
      location += "&state=" + form_encode(*pending.state);
    }
    res.status = 302;
    res.set_header("Location", location);
    return;
  }
  // With a fixed decision the answer goes out at once and nothing is added to pending_; only ask
  // continues to the page.
  switch (config.consent) {
    case Consent::approve:
      redirect_with_consent(res, pending, true);
      return;
    case Consent::deny:
      redirect_with_consent(res, pending, false);
      return;
    case Consent::ask:
      break;
  }
  // The forms carry this id instead of the request's parameters, so the decision applies to
  // exactly the values checked above.
  const std::string id = random_hex(16);
  {
    std::lock_guard lock(mutex_);
    pending_[id] = pending;
  }
  // The id is generated here and the other arguments are fixed texts, so they are inserted without
  // escaping; the values from the request go through html_escape() below.
  const auto button = [&](std::string_view answer, std::string_view label) {
    return fmt::format(
        "<form method=\"get\" action=\"/oauth-v1/decide\">"
        "<input type=\"hidden\" name=\"request\" value=\"{}\">"
        "<input type=\"hidden\" name=\"answer\" value=\"{}\">"
        "<button type=\"submit\" id=\"{}\">{}</button></form>",
        id, answer, answer, label);
  };
  set_page(res, 200, "Godkänn koppling",
           fmt::format("<h1>Koppla integrationen till Kalvero (sandlåda)</h1>\n"
                       "<p>Integrationen <strong>{}</strong> begär behörigheten <code>{}</code>{}.</p>\n"
                       "{}\n{}",
                       html_escape(config.client_id), html_escape(pending.scope),
                       pending.company ? " för " + html_escape(*pending.company) : std::string(),
                       button("approve", "Godkänn"), button("deny", "Neka")));
}

void Authorization::decide(const Request& req, Response& res) {
  const auto params = parse_form(query_of(req));
  const auto request = params.find("request");
  const auto answer = params.find("answer");
  // The answer is checked before the waiting request is taken out, so a malformed answer leaves
  // the request open for a proper one.
  if (answer == params.end() || (answer->second != "approve" && answer->second != "deny")) {
    set_page(res, 400, "Ogiltig begäran", "<p>Svaret ska vara approve eller deny.</p>");
    return;
  }
  std::optional<PendingConsent> pending;
  if (request != params.end()) {
    std::lock_guard lock(mutex_);
    if (auto it = pending_.find(request->second); it != pending_.end()) {
      // Taking the entry out and erasing it happen under one lock, so of two decisions for the
      // same page only the first finds it; the second gets the 400 below.
      pending = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!pending) {
    set_page(res, 400, "Ogiltig begäran", "<p>Begäran finns inte eller är redan besvarad.</p>");
    return;
  }
  redirect_with_consent(res, *pending, answer->second == "approve");
}

// The client, the content type and the presence of grant_type are checked before the store is
// locked, so a request that fails there changes nothing.
void Authorization::token(const Request& req, Response& res) {
  const Config& config = service_.config;
  // Client authentication: HTTP Basic with exactly the registered id and secret.
  const std::string authorization = req.get_header_value("Authorization");
  bool authenticated = false;
  if (authorization.starts_with("Basic ")) {
    const auto decoded = base64_decode(authorization.substr(6));
    // Text that is not valid Base64 decodes to nothing and counts as a failed login.
    authenticated = decoded && *decoded == config.client_id + ":" + config.client_secret;
  }
  if (!authenticated) {
    res.set_header("WWW-Authenticate", "Basic realm=\"kalvero-sandbox\"");
    set_oauth_error(res, 401, "invalid_client", "Klientautentiseringen misslyckades");
    return;
  }
  // Only the beginning is compared, so that a parameter such as a charset may follow.
  if (!req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    set_oauth_error(res, 400, "invalid_request",
                    "Content-Type ska vara application/x-www-form-urlencoded");
    return;
  }
  const auto form = parse_form(req.body);
  const auto field = [&](const char* name) -> std::optional<std::string> {
    const auto it = form.find(name);
    if (it == form.end()) {
      return std::nullopt;
    }
    return it->second;
  };
  const auto grant = field("grant_type");
  if (!grant) {
    set_oauth_error(res, 400, "invalid_request", "grant_type saknas");
    return;
  }
  auto state = service_.store.lock();
  // Both grants copy the company and scope into these, so the pointers into the state are no
  // longer needed when issue_pair() changes it.
  std::int64_t company = 0;
  std::string scope;
  if (*grant == "authorization_code") {
    const auto code_text = field("code");
    Code* code = code_text ? state->code_by_hash(sha256_hex(*code_text)) : nullptr;
    if (code == nullptr || code->used || code->expires_ms <= now_ms()) {
      set_oauth_error(res, 400, "invalid_grant", "Koden är ogiltig, förbrukad eller för gammal");
      return;
    }
    // The client has to repeat the address it used for the authorization; a missing field compares
    // unequal. The test comes before the code is marked, so a mismatch does not use it up.
    if (field("redirect_uri") != code->redirect_uri) {
      set_oauth_error(res, 400, "invalid_grant", "redirect_uri stämmer inte med auktoriseringen");
      return;
    }
    // Marked under the same lock as the lookup, so two requests with one code cannot both get
    // tokens.
    code->used = true;
    company = code->company;
    scope = code->scope;
  } else if (*grant == "refresh_token") {
    const auto refresh_text = field("refresh_token");
    TokenPair* pair = refresh_text ? state->token_by_refresh(sha256_hex(*refresh_text)) : nullptr;
    if (pair == nullptr || pair->refresh_used) {
      set_oauth_error(res, 400, "invalid_grant", "Invalid refresh token");
      return;
    }
    // Rotation: the refresh token is used up; the old access token lives on until it expires.
    pair->refresh_used = true;
    company = pair->company;
    scope = pair->scope;
  } else {
    set_oauth_error(res, 400, "unsupported_grant_type",
                    fmt::format("grant_type {} stöds inte", *grant));
    return;
  }
  // The same token_lifetime goes to issue_pair() and to the client as expires_in, which OAuth
  // counts in seconds, so both must read it in that unit.
  const auto [access, refresh] =
      state->issue_pair(company, scope, config.token_lifetime, *grant, now_ms());
  set_json(res, 200,
           {{"access_token", access},
            {"refresh_token", refresh},
            {"expires_in", config.token_lifetime},
            {"scope", scope},
            {"token_type", "bearer"}});
}

}  // namespace

// The routes share one Authorization object, which they have to: decide() must find the entries
// that auth_page() put in pending_.
void install_authorization_routes(httplib::Server& server, Service& service) {
  const auto routes = std::make_shared<Authorization>(service);
  server.Get("/oauth-v1/auth", service.with_faults([routes](const Request& req, Response& res) {
    routes->auth_page(req, res);
  }));
  server.Get("/oauth-v1/decide", service.with_faults([routes](const Request& req, Response& res) {
    routes->decide(req, res);
  }));
  server.Post("/oauth-v1/token", service.with_faults([routes](const Request& req, Response& res) {
    routes->token(req, res);
  }));
}

}  // namespace kalvero::sandbox
