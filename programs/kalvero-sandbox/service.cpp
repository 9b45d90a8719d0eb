#include "service.h"

#include "codec.h"

#include <fmt/format.h>

#include <openssl/ssl.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace kalvero::sandbox {

using httplib::Request;
using httplib::Response;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view all_scopes = "bookkeeping inbox connectfile";
constexpr std::int64_t code_lifetime_ms = 10 * 60 * 1000;

// Error codes of the REST API.
constexpr std::int64_t code_bad_token = 2000311;
constexpr std::int64_t code_missing_scope = 2000663;
constexpr std::int64_t code_outside_year = 2000727;
constexpr std::int64_t code_unknown_account = 4001;
constexpr std::int64_t code_unbalanced = 2000588;
constexpr std::int64_t code_unknown_year = 2001010;
constexpr std::int64_t code_malformed = 2000001;
constexpr std::int64_t code_no_file_part = 2000002;
constexpr std::int64_t code_unknown_file = 2000003;
constexpr std::int64_t code_unknown_voucher = 2000004;
constexpr std::int64_t code_file_connected = 2000005;
constexpr std::int64_t code_not_found = 2000404;
constexpr std::int64_t code_internal = 2000500;
constexpr std::int64_t code_simulated = 9999;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string dump(const ordered_json& value, int indent = -1) {
  // Texts that came from outside may hold invalid UTF-8 (a file name); they are shown with
  // replacement characters rather than failing the answer.
  return value.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

void set_json(Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dump(body), "application/json; charset=utf-8");
}

void set_api_error(Response& res, int status, std::string_view message, std::int64_t code) {
  set_json(res, status, {{"ErrorInformation", {{"message", message}, {"code", code}}}});
}

void set_oauth_error(Response& res, int status, std::string_view error,
                     std::string_view description) {
  set_json(res, status, {{"error", error}, {"error_description", description}});
}

void set_page(Response& res, int status, std::string_view title, std::string_view body_html) {
  res.status = status;
  res.set_content(fmt::format("<!doctype html>\n<html lang=\"sv\">\n<head>\n<meta charset=\"utf-8\">\n"
                              "<title>{}</title>\n</head>\n<body>\n{}\n</body>\n</html>\n",
                              html_escape(title), body_html),
                  "text/html; charset=utf-8");
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string query_of(const Request& req) {
  const auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

bool has_scope(std::string_view scopes, std::string_view wanted) {
  std::size_t start = 0;
  while (start <= scopes.size()) {
    auto end = scopes.find(' ', start);
    if (end == std::string_view::npos) end = scopes.size();
    if (scopes.substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

std::optional<ordered_json> parse_json_body(const Request& req) {
  auto json = ordered_json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

const Year* find_year(const Company& company, std::int64_t id) {
  for (const auto& year : company.years) {
    if (year.id == id) return &year;
  }
  return nullptr;
}

// Amount in kronor as sent, in öre after rounding to whole öre.
std::optional<std::int64_t> to_ore(const ordered_json& amount) {
  if (!amount.is_number()) return std::nullopt;
  const double value = amount.get<double>();
  if (!std::isfinite(value) || std::fabs(value) > 1e13) return std::nullopt;
  return std::llround(value * 100.0);
}

}  // namespace

std::vector<Year> default_years() {
  std::vector<Year> years;
  for (int i = 0; i < 4; ++i) {
    const int year = 2024 + i;
    years.push_back(Year{i + 1, fmt::format("{}-01-01", year), fmt::format("{}-12-31", year),
                         fmt::format("BAS {}", year)});
  }
  return years;
}

std::expected<std::vector<Year>, std::string> parse_years(std::string_view text) {
  std::vector<Year> years;
  if (text.empty()) return years;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const auto item = text.substr(start, end - start);
    const auto first = item.find(':');
    const auto second = first == std::string_view::npos ? first : item.find(':', first + 1);
    if (second == std::string_view::npos) {
      return std::unexpected(fmt::format("räkenskapsår ska skrivas ID:FRÅN:TILL (är {})", item));
    }
    const auto id = parse_int(item.substr(0, first));
    const auto from = item.substr(first + 1, second - first - 1);
    const auto to = item.substr(second + 1);
    if (!id || !is_iso_date(from) || !is_iso_date(to) || to < from) {
      return std::unexpected(fmt::format("ogiltigt räkenskapsår {}", item));
    }
    years.push_back(Year{*id, std::string(from), std::string(to),
                         fmt::format("BAS {}", from.substr(0, 4))});
    start = end + 1;
  }
  return years;
}

Service::Service(Config config, State state, std::string base_url)
    : config_(std::move(config)),
      base_url_(std::move(base_url)),
      state_file_(config_.state_dir / "state.json"),
      state_(std::move(state)) {}

bool Service::persist(Response& res) {
  if (auto saved = state_.save(state_file_); !saved) {
    std::fprintf(stderr, "kalvero-sandbox: kunde inte spara tillståndet: %s\n",
                 saved.error().c_str());
    set_api_error(res, 500, "Tjänsten kunde inte spara", code_internal);
    return false;
  }
  return true;
}

void Service::shutdown() { stalls_.shutdown(); }

// ---------------------------------------------------------------------------------------------
// Routing, counters and faults

void Service::install(httplib::Server& server) {
  server.set_pre_routing_handler(
      [this](const Request& req, Response& res) { return before_routing(req, res); });

  server.Get("/oauth-v1/auth", with_faults([this](const Request& q, Response& r) { auth_page(q, r); }));
  server.Get("/oauth-v1/decide", with_faults([this](const Request& q, Response& r) { decide(q, r); }));
  server.Post("/oauth-v1/token", with_faults([this](const Request& q, Response& r) { token(q, r); }));

  server.Get("/3/financialyears",
             with_faults([this](const Request& q, Response& r) { financial_years(q, r); }));
  server.Post("/3/vouchers", with_faults([this](const Request& q, Response& r) { post_voucher(q, r); }));
  server.Post("/3/inbox", with_faults([this](const Request& q, Response& r) { post_inbox(q, r); }));
  server.Post("/3/voucherfileconnections",
              with_faults([this](const Request& q, Response& r) { post_connection(q, r); }));

  server.Post("/control/fault", [this](const Request& q, Response& r) { control_fault(q, r); });
  server.Post("/control/clear-faults", [this](const Request&, Response& r) {
    faults_.clear();
    set_json(r, 200, {{"cleared", true}});
  });
  server.Get("/control/wait", [this](const Request& q, Response& r) { control_wait(q, r); });
  server.Post("/control/release", [this](const Request& q, Response& r) { control_release(q, r); });
  server.Post("/control/issue", [this](const Request& q, Response& r) { control_issue(q, r); });
  server.Post("/control/revoke", [this](const Request& q, Response& r) { control_revoke(q, r); });
  server.Get("/control/state", [this](const Request&, Response& r) {
    std::lock_guard lock(mutex_);
    r.status = 200;
    r.set_content(dump(state_.to_json(), 2) + "\n", "application/json; charset=utf-8");
  });
  server.Post("/control/shutdown", [this](const Request&, Response& r) {
    set_json(r, 200, {{"stopping", true}});
    std::call_once(shutdown_once_, [this] {
      stalls_.shutdown();
      if (on_shutdown_request) on_shutdown_request();
    });
  });

  server.set_error_handler([](const Request& req, Response& res) {
    if (res.status == 404 && res.body.empty()) {
      set_api_error(res, 404, fmt::format("Resursen finns inte: {} {}", req.method, req.path),
                    code_not_found);
    }
  });
  server.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    set_api_error(res, 500, "Internt fel i tjänsten", code_internal);
  });
  if (config_.verbose) {
    server.set_logger([](const Request& req, const Response& res) {
      std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });
  }
}

httplib::Server::HandlerResponse Service::before_routing(const Request& req, Response&) {
  // Mark each connection once: a TLS connection through data attached to its session object,
  // a plain one by its peer address.
  static const int seen_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  static char seen_marker = 0;
  const bool control = req.path.starts_with("/control/");
  {
    std::lock_guard lock(mutex_);
    bool first_request = false;
    if (req.ssl != nullptr) {
      SSL* ssl = const_cast<SSL*>(req.ssl);
      if (SSL_get_ex_data(ssl, seen_index) == nullptr) {
        SSL_set_ex_data(ssl, seen_index, &seen_marker);
        first_request = true;
      }
    } else {
      first_request = plain_connections_.emplace(req.remote_addr, req.remote_port).second;
    }
    if (!control) {
      auto& counters = state_.counters;
      if (first_request) {
        ++counters.connections;
        if (req.ssl != nullptr && req.path.starts_with("/3/")) {
          if (SSL_session_reused(const_cast<SSL*>(req.ssl)) == 1) {
            ++counters.tls_resumed_sessions;
          } else {
            ++counters.tls_full_handshakes;
          }
        }
      }
      ++counters.requests[req.method + " " + req.path];
      if (req.method == "POST" && req.path == "/3/vouchers") ++counters.voucher_posts;
      if (auto saved = state_.save(state_file_); !saved) {
        std::fprintf(stderr, "kalvero-sandbox: kunde inte spara tillståndet: %s\n",
                     saved.error().c_str());
      }
    }
  }
  // The server library would parse a multipart body itself, and its parser does not undo the
  // backslash escapes of quoted file names. Hand the handler the raw body instead.
  const std::string content_type = req.get_header_value("Content-Type");
  if (content_type.size() >= 10 && (content_type.compare(0, 10, "multipart/") == 0 ||
                                    content_type.compare(0, 10, "Multipart/") == 0)) {
    auto& writable = const_cast<Request&>(req);
    writable.headers.erase("Content-Type");
    writable.headers.emplace("X-Sandbox-Content-Type", content_type);
    writable.headers.emplace("Content-Type", "application/octet-stream");
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

Service::Handler Service::with_faults(Handler carry_out) {
  return [this, carry_out = std::move(carry_out)](const Request& req, Response& res) {
    const auto fault = faults_.take(req.method, req.path);
    const auto answer_status = [&] {
      res.headers.clear();
      res.body.clear();
      res.status = fault->status;
      if (fault->body) {
        res.set_content(*fault->body, fault->content_type);
      } else {
        set_api_error(res, fault->status, "Simulerat fel", code_simulated);
      }
    };
    if (!fault) {
      carry_out(req, res);
      return;
    }
    if (fault->action == FaultAction::status) {
      answer_status();
      return;
    }
    if (fault->action == FaultAction::echo_request) {
      // A careless service that repeats what it was sent: the client's id and secret from the
      // Basic credentials, and the request body (a form with a code or refresh token).
      std::string credentials = "-";
      if (const std::string auth = req.get_header_value("Authorization"); auth.starts_with("Basic ")) {
        credentials = base64_decode(auth.substr(6)).value_or("?");
      }
      res.status = fault->status;
      res.set_content(fmt::format("Begäran från {} kunde inte behandlas:\n{}", credentials, req.body),
                      "text/plain; charset=utf-8");
      return;
    }
    if (fault->action == FaultAction::stall_before) stalls_.hold(req.path);
    carry_out(req, res);
    switch (fault->action) {
      case FaultAction::status:
      case FaultAction::stall_before:
        break;
      case FaultAction::status_after:
        answer_status();
        break;
      case FaultAction::stall_after:
        stalls_.hold(req.path);
        break;
      case FaultAction::drop_after:
      case FaultAction::reset_after: {
        const auto fd = connection_socket(req);
        if (!fd) {
          std::fprintf(stderr, "kalvero-sandbox: hittar inte anslutningen för %s %s\n",
                       req.method.c_str(), req.path.c_str());
          break;
        }
        if (fault->action == FaultAction::drop_after) {
          drop_connection(*fd);
        } else {
          reset_connection(*fd);
        }
        break;
      }
      case FaultAction::cut_body: {
        // The head goes out with the whole length, then half of the body, and the connection
        // is closed: the provider reports failure after its first piece.
        std::string half = res.body.substr(0, res.body.size() / 2);
        const std::size_t full = res.body.size();
        std::string type = res.get_header_value("Content-Type");
        res.body.clear();
        res.headers.erase("Content-Type");
        res.set_content_provider(
            full, type, [half = std::move(half)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset == 0 && !half.empty()) sink.write(half.data(), half.size());
              return false;
            });
        break;
      }
      case FaultAction::form_answer: {
        // Each member of the JSON object answer as one form parameter, strings unquoted.
        const auto answer = ordered_json::parse(res.body, nullptr, false);
        if (!answer.is_object()) break;
        std::string form;
        for (const auto& [name, value] : answer.items()) {
          if (!form.empty()) form += '&';
          form += form_encode(name) + "=" +
                  form_encode(value.is_string() ? value.get<std::string>() : dump(value));
        }
        res.set_content(form, "application/x-www-form-urlencoded");
        break;
      }
      case FaultAction::echo_request:
        break;
      case FaultAction::garbage:
        res.headers.clear();
        res.status = 201;
        res.set_content(fault->body ? *fault->body
                                    : std::string("<!doctype html><title>Fel</title><p>Proxyfel"),
                        fault->body ? fault->content_type : "application/json");
        break;
    }
  };
}

// ---------------------------------------------------------------------------------------------
// Authorization server

bool Service::redirect_allowed(const std::string& uri) const {
  if (config_.redirect_uri) return uri == *config_.redirect_uri;
  for (const std::string_view prefix : {"http://127.0.0.1", "http://localhost"}) {
    if (!std::string_view(uri).starts_with(prefix)) continue;
    std::string_view rest = std::string_view(uri).substr(prefix.size());
    if (!rest.empty() && rest.front() == ':') {
      rest.remove_prefix(1);
      std::size_t digits = 0;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      if (digits == 0 || digits > 5) return false;
      rest.remove_prefix(digits);
    }
    return rest.empty() || rest.front() == '/' || rest.front() == '?';
  }
  return false;
}

void Service::redirect_with_consent(Response& res, const PendingConsent& pending, bool approved) {
  std::string query;
  if (approved) {
    std::string code = random_hex(20);
    {
      std::lock_guard lock(mutex_);
      Company& company = state_.find_or_create_company(pending.company, config_.years);
      state_.codes.push_back(Code{sha256_hex(code), company.id, pending.scope, pending.redirect_uri,
                                  now_ms() + code_lifetime_ms, false});
      if (!persist(res)) return;
    }
    query = "code=" + form_encode(code);
  } else {
    query = "error=access_denied&error_description=" + form_encode("Nekad av användaren");
  }
  if (pending.state) query += "&state=" + form_encode(*pending.state);
  const std::string& uri = pending.redirect_uri;
  const char separator = uri.find('?') == std::string::npos ? '?' : '&';
  res.status = 302;
  res.set_header("Location", uri + separator + query);
  res.set_header("Cache-Control", "no-store");
}

void Service::auth_page(const Request& req, Response& res) {
  auto params = parse_form(query_of(req));
  const auto param = [&](const char* name) -> std::optional<std::string> {
    const auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };
  if (param("client_id") != config_.client_id) {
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
    std::string location = *redirect_uri + (redirect_uri->find('?') == std::string::npos ? '?' : '&') +
                           "error=unsupported_response_type";
    if (pending.state) location += "&state=" + form_encode(*pending.state);
    res.status = 302;
    res.set_header("Location", location);
    return;
  }
  switch (config_.consent) {
    case Consent::approve:
      redirect_with_consent(res, pending, true);
      return;
    case Consent::deny:
      redirect_with_consent(res, pending, false);
      return;
    case Consent::ask:
      break;
  }
  const std::string id = random_hex(16);
  {
    std::lock_guard lock(mutex_);
    pending_[id] = pending;
  }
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
                       html_escape(config_.client_id), html_escape(pending.scope),
                       pending.company ? " för " + html_escape(*pending.company) : std::string(),
                       button("approve", "Godkänn"), button("deny", "Neka")));
}

void Service::decide(const Request& req, Response& res) {
  const auto params = parse_form(query_of(req));
  const auto request = params.find("request");
  const auto answer = params.find("answer");
  if (answer == params.end() || (answer->second != "approve" && answer->second != "deny")) {
    set_page(res, 400, "Ogiltig begäran", "<p>Svaret ska vara approve eller deny.</p>");
    return;
  }
  std::optional<PendingConsent> pending;
  if (request != params.end()) {
    std::lock_guard lock(mutex_);
    if (auto it = pending_.find(request->second); it != pending_.end()) {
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

void Service::token(const Request& req, Response& res) {
  // Client authentication: HTTP Basic with exactly the registered id and secret.
  const std::string authorization = req.get_header_value("Authorization");
  bool authenticated = false;
  if (authorization.starts_with("Basic ")) {
    const auto decoded = base64_decode(authorization.substr(6));
    authenticated = decoded && *decoded == config_.client_id + ":" + config_.client_secret;
  }
  if (!authenticated) {
    res.set_header("WWW-Authenticate", "Basic realm=\"kalvero-sandbox\"");
    set_oauth_error(res, 401, "invalid_client", "Klientautentiseringen misslyckades");
    return;
  }
  if (!req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    set_oauth_error(res, 400, "invalid_request",
                    "Content-Type ska vara application/x-www-form-urlencoded");
    return;
  }
  const auto form = parse_form(req.body);
  const auto field = [&](const char* name) -> std::optional<std::string> {
    const auto it = form.find(name);
    if (it == form.end()) return std::nullopt;
    return it->second;
  };
  const auto grant = field("grant_type");
  if (!grant) {
    set_oauth_error(res, 400, "invalid_request", "grant_type saknas");
    return;
  }
  std::lock_guard lock(mutex_);
  std::int64_t company = 0;
  std::string scope;
  if (*grant == "authorization_code") {
    const auto code_text = field("code");
    Code* code = code_text ? state_.code_by_hash(sha256_hex(*code_text)) : nullptr;
    if (code == nullptr || code->used || code->expires_ms <= now_ms()) {
      set_oauth_error(res, 400, "invalid_grant", "Koden är ogiltig, förbrukad eller för gammal");
      return;
    }
    if (field("redirect_uri") != code->redirect_uri) {
      set_oauth_error(res, 400, "invalid_grant", "redirect_uri stämmer inte med auktoriseringen");
      return;
    }
    code->used = true;
    company = code->company;
    scope = code->scope;
  } else if (*grant == "refresh_token") {
    const auto refresh_text = field("refresh_token");
    TokenPair* pair = refresh_text ? state_.token_by_refresh(sha256_hex(*refresh_text)) : nullptr;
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
  const auto [access, refresh] =
      issue_pair(company, scope, config_.token_lifetime, *grant);
  if (!persist(res)) return;
  set_json(res, 200,
           {{"access_token", access},
            {"refresh_token", refresh},
            {"expires_in", config_.token_lifetime},
            {"scope", scope},
            {"token_type", "bearer"}});
}

std::pair<std::string, std::string> Service::issue_pair(std::int64_t company,
                                                        const std::string& scope,
                                                        std::int64_t lifetime,
                                                        const std::string& origin) {
  std::string access = random_hex(32);
  std::string refresh = random_hex(32);
  const std::int64_t now = now_ms();
  state_.tokens.push_back(TokenPair{sha256_hex(access), sha256_hex(refresh), company, scope, origin,
                                    now, now + lifetime * 1000, false, false});
  return {std::move(access), std::move(refresh)};
}

// ---------------------------------------------------------------------------------------------
// REST API

std::optional<Service::Caller> Service::authorize(const Request& req, Response& res,
                                                  std::string_view scope) {
  const std::string authorization = req.get_header_value("Authorization");
  const TokenPair* pair = nullptr;
  if (authorization.starts_with("Bearer ")) {
    pair = state_.token_by_access(sha256_hex(authorization.substr(7)));
  }
  if (pair == nullptr || pair->revoked || pair->expires_ms <= now_ms()) {
    res.set_header("WWW-Authenticate", "Bearer");
    set_api_error(res, 401, "Ogiltig eller utgången token", code_bad_token);
    return std::nullopt;
  }
  if (!has_scope(pair->scope, scope)) {
    set_api_error(res, 403, fmt::format("Saknar behörighet (scope {})", scope), code_missing_scope);
    return std::nullopt;
  }
  return Caller{pair->company, pair->scope};
}

void Service::financial_years(const Request& req, Response& res) {
  std::lock_guard lock(mutex_);
  const auto caller = authorize(req, res, "bookkeeping");
  if (!caller) return;
  ordered_json years = ordered_json::array();
  if (const Company* company = state_.company_by_id(caller->company)) {
    for (const auto& y : company->years) {
      years.push_back({{"Id", y.id},
                       {"FromDate", y.from_date},
                       {"ToDate", y.to_date},
                       {"AccountChartType", y.chart},
                       {"@url", fmt::format("{}/3/financialyears/{}", base_url_, y.id)}});
    }
  }
  set_json(res, 200, {{"FinancialYears", years}});
}

void Service::post_voucher(const Request& req, Response& res) {
  std::lock_guard lock(mutex_);
  const auto caller = authorize(req, res, "bookkeeping");
  if (!caller) return;
  const Company* company = state_.company_by_id(caller->company);
  const auto year_id = parse_int(req.get_param_value("financialyear"));
  const Year* year = (company != nullptr && year_id) ? find_year(*company, *year_id) : nullptr;
  if (year == nullptr) {
    set_api_error(res, 400, "Räkenskapsåret finns inte", code_unknown_year);
    return;
  }
  const auto malformed = [&](std::string_view what) {
    set_api_error(res, 400, fmt::format("Ogiltigt verifikat: {}", what), code_malformed);
  };
  const auto body = parse_json_body(req);
  if (!body || !body->is_object() || !body->contains("Voucher") || !(*body)["Voucher"].is_object()) {
    malformed("objektet Voucher saknas");
    return;
  }
  const ordered_json& voucher = (*body)["Voucher"];
  const auto text_member = [&](const char* name) -> std::optional<std::string> {
    const auto it = voucher.find(name);
    if (it == voucher.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto series = text_member("VoucherSeries");
  if (!series || series->empty()) {
    malformed("VoucherSeries saknas");
    return;
  }
  const auto date = text_member("TransactionDate");
  if (!date || !is_iso_date(*date)) {
    malformed("TransactionDate ska vara ett datum ÅÅÅÅ-MM-DD");
    return;
  }
  std::string description;
  if (voucher.contains("Description")) {
    const auto text = text_member("Description");
    if (!text) {
      malformed("Description ska vara text");
      return;
    }
    description = *text;
  }
  const auto rows_it = voucher.find("VoucherRows");
  if (rows_it == voucher.end() || !rows_it->is_array() || rows_it->empty()) {
    malformed("VoucherRows saknas eller är tom");
    return;
  }
  // Shape of every row first; the business rules below assume it.
  for (const auto& row : *rows_it) {
    if (!row.is_object() || !row.contains("Account") || !row["Account"].is_number_integer() ||
        (!row.contains("Debit") && !row.contains("Credit"))) {
      malformed("varje rad ska ha Account och Debit eller Credit");
      return;
    }
    for (const char* side : {"Debit", "Credit"}) {
      if (row.contains(side) && !to_ore(row[side])) {
        malformed(fmt::format("{} ska vara ett belopp", side));
        return;
      }
    }
  }
  if (*date < year->from_date || *date > year->to_date) {
    set_api_error(res, 400, "Datumet ligger utanför räkenskapsåret", code_outside_year);
    return;
  }
  for (const auto& row : *rows_it) {
    const bool in_range = row["Account"].is_number_unsigned()
                              ? row["Account"].get<std::uint64_t>() >= 1000 &&
                                    row["Account"].get<std::uint64_t>() <= 8999
                              : row["Account"].get<std::int64_t>() >= 1000 &&
                                    row["Account"].get<std::int64_t>() <= 8999;
    if (!in_range) {
      set_api_error(res, 400, "Kontot finns inte", code_unknown_account);
      return;
    }
  }
  std::int64_t debit = 0;
  std::int64_t credit = 0;
  ordered_json stored_rows = ordered_json::array();
  for (const auto& row : *rows_it) {
    const std::int64_t d = row.contains("Debit") ? *to_ore(row["Debit"]) : 0;
    const std::int64_t c = row.contains("Credit") ? *to_ore(row["Credit"]) : 0;
    debit += d;
    credit += c;
    ordered_json stored = row;
    stored["amount_ore"] = d - c;
    stored_rows.push_back(std::move(stored));
  }
  if (debit != credit) {
    set_api_error(res, 400, "Verifikatet balanserar inte", code_unbalanced);
    return;
  }
  const std::int64_t number = state_.next_voucher_number(caller->company, year->id, *series);
  state_.vouchers.push_back(StoredVoucher{caller->company, year->id, *series, number, *date,
                                          description, stored_rows, now_ms()});
  if (!persist(res)) {
    state_.vouchers.pop_back();
    return;
  }
  set_json(res, 201,
           {{"Voucher",
             {{"VoucherSeries", *series},
              {"VoucherNumber", number},
              {"Year", year->id},
              {"TransactionDate", *date},
              {"Description", description},
              {"VoucherRows", *rows_it},
              {"@url", fmt::format("{}/3/vouchers/{}/{}?financialyear={}", base_url_,
                                   form_encode(*series), number, year->id)}}}});
}

void Service::post_inbox(const Request& req, Response& res) {
  std::lock_guard lock(mutex_);
  const auto caller = authorize(req, res, "inbox");
  if (!caller) return;
  const auto boundary = multipart_boundary(req.get_header_value("X-Sandbox-Content-Type"));
  if (!boundary) {
    set_api_error(res, 400, fmt::format("Ogiltig uppladdning: {}", boundary.error()),
                  code_no_file_part);
    return;
  }
  const auto parts = parse_multipart(req.body, *boundary);
  if (!parts) {
    set_api_error(res, 400, fmt::format("Ogiltig uppladdning: {}", parts.error()),
                  code_no_file_part);
    return;
  }
  const MultipartPart* file_part = nullptr;
  for (const auto& part : *parts) {
    if (part.name == "file" && part.file_name) {
      file_part = &part;
      break;
    }
  }
  if (file_part == nullptr) {
    set_api_error(res, 400, "Filen saknas (delen \"file\" med filnamn)", code_no_file_part);
    return;
  }
  const std::string id = random_uuid();
  const auto dir = config_.state_dir / "files";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  {
    std::ofstream out(dir / id, std::ios::binary | std::ios::trunc);
    out.write(file_part->content.data(), static_cast<std::streamsize>(file_part->content.size()));
    out.close();
    if (ec || !out) {
      set_api_error(res, 500, "Tjänsten kunde inte spara filen", code_internal);
      return;
    }
  }
  const auto size = static_cast<std::int64_t>(file_part->content.size());
  // A file name that is not UTF-8 cannot stand in JSON; it is kept with replacement characters.
  const std::string name =
      ordered_json::parse(dump(ordered_json(*file_part->file_name)), nullptr, false)
          .get<std::string>();
  state_.files.push_back(
      StoredFile{id, caller->company, name, size, sha256_hex(file_part->content), now_ms()});
  if (!persist(res)) {
    state_.files.pop_back();
    return;
  }
  set_json(res, 201,
           {{"File",
             {{"Id", id},
              {"Name", name},
              {"Size", size},
              {"@url", fmt::format("{}/3/inbox/{}", base_url_, id)}}}});
}

void Service::post_connection(const Request& req, Response& res) {
  std::lock_guard lock(mutex_);
  const auto caller = authorize(req, res, "connectfile");
  if (!caller) return;
  const Company* company = state_.company_by_id(caller->company);
  const auto year_id = parse_int(req.get_param_value("financialyear"));
  const Year* year = (company != nullptr && year_id) ? find_year(*company, *year_id) : nullptr;
  if (year == nullptr) {
    set_api_error(res, 400, "Räkenskapsåret finns inte", code_unknown_year);
    return;
  }
  const auto body = parse_json_body(req);
  const ordered_json* connection = nullptr;
  if (body && body->is_object() && body->contains("VoucherFileConnection") &&
      (*body)["VoucherFileConnection"].is_object()) {
    connection = &(*body)["VoucherFileConnection"];
  }
  if (connection == nullptr || !connection->contains("FileId") ||
      !(*connection)["FileId"].is_string() || !connection->contains("VoucherSeries") ||
      !(*connection)["VoucherSeries"].is_string() || !connection->contains("VoucherNumber") ||
      !(*connection)["VoucherNumber"].is_number_integer()) {
    set_api_error(res, 400,
                  "Ogiltig koppling: VoucherFileConnection ska ha FileId, VoucherSeries och "
                  "VoucherNumber",
                  code_malformed);
    return;
  }
  const auto file_id = (*connection)["FileId"].get<std::string>();
  const auto series = (*connection)["VoucherSeries"].get<std::string>();
  const auto number = (*connection)["VoucherNumber"].get<std::int64_t>();
  if (state_.file_by_id(caller->company, file_id) == nullptr) {
    set_api_error(res, 400, "Filen finns inte", code_unknown_file);
    return;
  }
  if (state_.voucher(caller->company, year->id, series, number) == nullptr) {
    set_api_error(res, 400, "Verifikatet finns inte", code_unknown_voucher);
    return;
  }
  if (state_.file_connected(caller->company, file_id)) {
    set_api_error(res, 400, "Filen är redan kopplad till ett verifikat", code_file_connected);
    return;
  }
  state_.connections.push_back(FileConnection{caller->company, year->id, file_id, series, number});
  if (!persist(res)) {
    state_.connections.pop_back();
    return;
  }
  set_json(res, 200,
           {{"VoucherFileConnection",
             {{"FileId", file_id},
              {"VoucherSeries", series},
              {"VoucherNumber", number},
              {"VoucherYear", year->id}}}});
}

// ---------------------------------------------------------------------------------------------
// Control

void Service::control_fault(const Request& req, Response& res) {
  const auto body = parse_json_body(req);
  const auto bad = [&](std::string_view what) {
    set_json(res, 400, {{"error", what}});
  };
  if (!body || !body->is_object()) return bad("kroppen ska vara ett JSON-objekt");
  Fault fault;
  const auto get_text = [&](const char* name) -> std::optional<std::string> {
    const auto it = body->find(name);
    if (it == body->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  fault.method = get_text("method").value_or("POST");
  const auto path = get_text("path");
  if (!path || !path->starts_with("/")) return bad("path saknas");
  fault.path = *path;
  const auto action_name = get_text("action");
  const auto action = action_name ? fault_action_from(*action_name) : std::nullopt;
  if (!action) return bad("okänd action");
  fault.action = *action;
  if (body->contains("status")) {
    if (!(*body)["status"].is_number_integer()) return bad("status ska vara ett heltal");
    fault.status = (*body)["status"].get<int>();
    if (fault.status < 100 || fault.status > 599) return bad("status ska vara 100-599");
  }
  if (body->contains("times")) {
    if (!(*body)["times"].is_number_integer() || (*body)["times"].get<std::int64_t>() < 1) {
      return bad("times ska vara ett heltal från 1");
    }
    fault.times = (*body)["times"].get<std::int64_t>();
  }
  fault.body = get_text("body");
  if (auto type = get_text("content_type")) fault.content_type = *type;
  faults_.add(std::move(fault));
  set_json(res, 200, {{"planned", true}});
}

void Service::control_wait(const Request& req, Response& res) {
  if (req.get_param_value("event") != "stalled" || !req.has_param("path")) {
    set_json(res, 400, {{"error", "event=stalled och path krävs"}});
    return;
  }
  const auto timeout = req.has_param("timeout_ms") ? parse_int(req.get_param_value("timeout_ms"))
                                                   : std::optional<std::int64_t>(10000);
  const auto count = req.has_param("count") ? parse_int(req.get_param_value("count"))
                                            : std::optional<std::int64_t>(1);
  if (!timeout || *timeout < 0 || !count || *count < 1) {
    set_json(res, 400, {{"error", "timeout_ms och count ska vara heltal"}});
    return;
  }
  const auto held = stalls_.wait(req.get_param_value("path"), static_cast<int>(*count),
                                 std::chrono::milliseconds(*timeout));
  if (!held) {
    set_json(res, 408, {{"stalled", 0}});
    return;
  }
  set_json(res, 200, {{"stalled", *held}});
}

void Service::control_release(const Request& req, Response& res) {
  const auto body = parse_json_body(req);
  if (!body || !body->is_object() || !body->contains("path") || !(*body)["path"].is_string()) {
    set_json(res, 400, {{"error", "path krävs"}});
    return;
  }
  const int released = stalls_.release((*body)["path"].get<std::string>());
  set_json(res, 200, {{"released", released}});
}

void Service::control_issue(const Request& req, Response& res) {
  const auto body = req.body.empty() ? std::optional<ordered_json>(ordered_json::object())
                                     : parse_json_body(req);
  if (!body || !body->is_object()) {
    set_json(res, 400, {{"error", "kroppen ska vara ett JSON-objekt"}});
    return;
  }
  std::optional<std::string> company_name;
  std::string scope(all_scopes);
  std::int64_t lifetime = config_.token_lifetime;
  std::optional<std::vector<Year>> years;
  if (body->contains("company")) {
    if (!(*body)["company"].is_string()) return set_json(res, 400, {{"error", "company ska vara text"}});
    company_name = (*body)["company"].get<std::string>();
  }
  if (body->contains("scope")) {
    if (!(*body)["scope"].is_string()) return set_json(res, 400, {{"error", "scope ska vara text"}});
    scope = (*body)["scope"].get<std::string>();
  }
  if (body->contains("lifetime")) {
    if (!(*body)["lifetime"].is_number_integer()) {
      return set_json(res, 400, {{"error", "lifetime ska vara ett heltal"}});
    }
    lifetime = (*body)["lifetime"].get<std::int64_t>();
  }
  if (body->contains("years")) {
    if (!(*body)["years"].is_string()) {
      return set_json(res, 400, {{"error", "years ska skrivas ID:FRÅN:TILL,..."}});
    }
    auto parsed = parse_years((*body)["years"].get<std::string>());
    if (!parsed) return set_json(res, 400, {{"error", parsed.error()}});
    years = std::move(*parsed);
  }
  std::lock_guard lock(mutex_);
  Company& company = state_.find_or_create_company(company_name, config_.years);
  if (years) company.years = *years;
  const auto [access, refresh] = issue_pair(company.id, scope, lifetime, "issue");
  if (!persist(res)) return;
  set_json(res, 200,
           {{"access_token", access},
            {"refresh_token", refresh},
            {"expires_in", lifetime},
            {"scope", scope},
            {"company", company.name}});
}

void Service::control_revoke(const Request& req, Response& res) {
  const auto body = parse_json_body(req);
  if (!body || !body->is_object() || !body->contains("access_token") ||
      !(*body)["access_token"].is_string()) {
    set_json(res, 400, {{"error", "access_token krävs"}});
    return;
  }
  std::lock_guard lock(mutex_);
  TokenPair* pair = state_.token_by_access(sha256_hex((*body)["access_token"].get<std::string>()));
  if (pair == nullptr) {
    set_json(res, 404, {{"revoked", false}});
    return;
  }
  pair->revoked = true;
  if (!persist(res)) return;
  set_json(res, 200, {{"revoked", true}});
}

}  // namespace kalvero::sandbox
