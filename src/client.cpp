/*
 * Carries requests for one company to the service and sorts each outcome into one of the four
 * kinds of ApiError. A client comes from open, which gathers keys, tokens and an HTTP session
 * without contacting the service. Both send and send_file call ensure_fresh before they build a
 * request, since the Authorization header copies tokens_.access_token, which a renewal replaces.
 * Their results go through finish, which masks secrets in error texts and hands a 2xx body back
 * for decoding. The token store is shared with other runs, so a renewal happens inside
 * credentials::update_store, and tokens_ changes once that has succeeded.
 */
#include "client.h"

#include "command_line.h"
#include "expected.h"
#include "files.h"
#include "json_text.h"
#include "oauth.h"
#include "text.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kalvero::client {

namespace {

// Counted in bytes, without the "..." that truncate adds, so a cut text can be up to 303 bytes
// long.
constexpr std::size_t truncate_limit = 300;

// Joins several lambdas into one callable, so std::visit picks the one that takes the alternative
// held. An alternative added to ApiError without a lambda of its own in text() fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The service's error text under `lower`, or under `upper` when `lower` is absent.
const json_record::Value* lower_or_upper(const json_record::Value& info, std::string_view lower,
                                         std::string_view upper) {
  // Presence decides, not type: a `lower` entry of the wrong kind still hides `upper`, and the
  // caller then falls back to its default.
  if (const auto* value = info.find(lower)) {
    return value;
  }
  return info.find(upper);
}

// A difference in any field counts as another pair, so a store entry that differs in scope or
// expiry alone is treated as written by someone else.
bool same_pair(const credentials::Tokens& a, const credentials::Tokens& b) {
  return a.access_token == b.access_token && a.refresh_token == b.refresh_token &&
         a.expires_at == b.expires_at && a.scope == b.scope;
}

}  // namespace

std::string ApiError::text() const {
  return std::visit(
      Overloaded{
          [](const api_error::Network& e) { return fmt::format("kunde inte nå Kalvero: {}", e.message); },
          [](const api_error::Http& e) {
            // Tests whether a code is present, not its value, so a code of 0 is shown too.
            if (e.code) {
              return fmt::format("Kalvero svarade HTTP {}: {} (kod {})", e.status, e.message, *e.code);
            }
            return fmt::format("Kalvero svarade HTTP {}: {}", e.status, e.message);
          },
          [](const api_error::Parse& e) { return fmt::format("kunde inte tolka svaret: {}", e.message); },
          [](const api_error::Other& e) { return e.message; },
      },
      kind);
}

bool ApiError::request_may_have_reached_service() const {
  if (is<api_error::Other>()) {
    return false;
  }
  if (const auto* network = std::get_if<api_error::Network>(&kind)) {
    return network->request_sent;
  }
  // Http and Parse end here. A kind added later would too, and would count as possibly received.
  return true;
}

std::pair<std::string, std::optional<std::int64_t>> parse_error(std::string_view body) {
  auto value = json_record::parse(body);
  // A body that is not a JSON object, such as an HTML error page, becomes the message itself,
  // shortened.
  if (!value || value->kind != json_record::Value::Kind::object) {
    return {truncate(body), std::nullopt};
  }
  const json_record::Value* info = value->find("ErrorInformation");
  if (info == nullptr) {
    return {truncate(body), std::nullopt};
  }
  // Stands when ErrorInformation is not an object or has no message string; a code found beside it
  // is still returned.
  std::string message = "okänt fel";
  std::optional<std::int64_t> code;
  if (info->kind == json_record::Value::Kind::object) {
    if (const auto* m = lower_or_upper(*info, "message", "Message");
        m != nullptr && m->kind == json_record::Value::Kind::string) {
      message = m->string;
    }
    if (const auto* c = lower_or_upper(*info, "code", "Code"); c != nullptr) {
      code = c->as_int64();
    }
  }
  return {std::move(message), code};
}

std::string truncate(std::string_view text) {
  if (text.size() <= truncate_limit) {
    return std::string(text);
  }
  // When a two-byte character fills bytes 299 and 300, a cut at 300 would split it, so the cut
  // moves to 299 and the character is left out whole.
  const std::size_t cut = text::character_start(text, truncate_limit);
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

Client::Client(credentials::Keys keys, std::filesystem::path tokens_path, std::string tenant,
               credentials::Tokens tokens, http::Session http, endpoints::Service service,
               ClientOptions options)
    : keys_(std::move(keys)),
      tokens_path_(std::move(tokens_path)),
      tenant_(std::move(tenant)),
      tokens_(std::move(tokens)),
      http_(std::move(http)),
      service_(std::move(service)),
      options_(std::move(options)) {}

std::expected<Client, ApiError> Client::open(const std::filesystem::path& keys_path,
                                             const std::filesystem::path& tokens_path,
                                             std::string_view tenant, ClientOptions options) {
  auto keys = credentials::Keys::load(keys_path);
  if (!keys) {
    return std::unexpected(ApiError::other(std::move(keys).error()));
  }
  auto store = credentials::TokenStore::load(tokens_path);
  if (!store) {
    return std::unexpected(ApiError::other(std::move(store).error()));
  }
  const auto entry = store->tenants.find(std::string(tenant));
  if (entry == store->tenants.end()) {
    return std::unexpected(ApiError::other(
        fmt::format("{} är inte kopplat - kör: {}", text::escape_controls(tenant),
                    command_line::connect(tenant, credentials::full_scope))));
  }
  auto service = endpoints::service();
  if (!service) {
    return std::unexpected(ApiError::other(std::move(service).error()));
  }
  auto session = http::Session::create(http::SessionOptions{options.timeout, *service});
  if (!session) {
    return std::unexpected(
        ApiError::other(fmt::format("kunde inte bygga HTTP-klient: {}", session.error())));
  }
  // The moves wait until here because creating the session still reads options.timeout and
  // *service. The token entry is copied out of the local store, which ends with this call;
  // ensure_fresh goes back to the file.
  return Client(std::move(*keys), tokens_path, std::string(tenant), entry->second,
                std::move(*session), std::move(*service), std::move(options));
}

std::expected<void, ApiError> Client::ensure_fresh() {
  if (!tokens_.is_expired(options_.clock())) {
    return {};
  }
  // Renewals of all runs that share this store take turns: a refresh token is spent once, and
  // the pair it buys is in the store before the next run looks.
  std::optional<credentials::Tokens> current;
  // The callback's result decides what happens to the store: an error ends the renewal, Keep
  // leaves the stored pair as it is, and SaveRenewed has the new pair written.
  auto updated = credentials::update_store(
      tokens_path_,
      [&](credentials::TokenStore& store) -> std::expected<credentials::StoreChange, std::string> {
        std::string refresh_token = tokens_.refresh_token;
        const auto stored = store.tenants.find(tenant_);
        if (stored == store.tenants.end()) {
          // Removed (kalvero-setup remove) since this run read the store: a renewal must never
          // bring the company back.
          return std::unexpected(fmt::format(
              "{} har tagits bort ur token-lagret {} medan körningen pågick - ingenting förnyades",
              text::escape_controls(tenant_), files::shown(tokens_path_)));
        }
        if (!same_pair(stored->second, tokens_)) {
          // Another run (or a new connect) wrote a pair since we read ours; ours may have been
          // spent.
          if (!stored->second.is_expired(options_.clock())) {
            current = stored->second;
            return credentials::store_change::Keep{};
          }
          // The stored pair differs from ours but has expired as well, so its refresh token is the
          // one to spend.
          refresh_token = stored->second.refresh_token;
        }
        // The refresh token is spent by the renewal: make sure first that its successor can be
        // kept.
        TRY(store.check_can_save(tokens_path_));
        auto renewed = oauth::refresh(keys_, refresh_token);
        if (!renewed) {
          return std::unexpected(fmt::format("kunde inte förnya token för {}: {}",
                                             text::escape_controls(tenant_), renewed.error()));
        }
        // Copied into the store before the move below empties it.
        store.tenants.insert_or_assign(tenant_, *renewed);
        current = std::move(*renewed);
        // tokens_ is not replaced until update_store has returned, so this is the scope held
        // before the renewal.
        return credentials::store_change::SaveRenewed{tenant_, tokens_.scope};
      });
  if (!updated) {
    return std::unexpected(ApiError::other(std::move(updated).error()));
  }
  // Both successful returns of the callback fill `current` first; a further one must do so too, as
  // it is dereferenced here without a check.
  tokens_ = std::move(*current);
  return {};
}

std::expected<std::string, ApiError> Client::send(http::Method method, std::string_view path,
                                                  const nlohmann::ordered_json* document,
                                                  const std::optional<StartBy>& start_by) {
  TRY(ensure_fresh());
  // The clock is read after ensure_fresh, which may wait for other runs and make a request of its
  // own, so a limit passed meanwhile still stops the request. A clock exactly at the limit lets it
  // go.
  if (start_by && options_.clock() > start_by->at) {
    return std::unexpected(ApiError::other(start_by->why));
  }
  http::Request request;
  request.method = method;
  request.url = service_.api_base + std::string(path);
  request.headers = {"Authorization: Bearer " + tokens_.access_token, "Accept: application/json"};
  if (document != nullptr) {
    request.headers.emplace_back("Content-Type: application/json");
    request.body = json_text::write(*document);
  }
  // A request that changes something at the service is never sent twice by the HTTP library.
  request.connection =
      method == http::Method::get ? http::Connection::reuse : http::Connection::fresh;
  return finish(request.url, http_.perform(request));
}

std::expected<std::string, ApiError> Client::send_file(std::string_view path, std::string file_name,
                                                       http::Content content, std::string mime_type) {
  TRY(ensure_fresh());
  const std::string url = service_.api_base + std::string(path);
  if (auto checked = http::Session::check_media_type(mime_type); !checked) {
    return std::unexpected(ApiError::other(
        fmt::format("ogiltig MIME-typ {}: {}", text::quoted(mime_type), checked.error())));
  }
  // The request holds just a pointer to this part, so it must outlive the perform call.
  const http::FilePart part{"file", std::move(file_name), std::move(mime_type), std::move(content)};
  http::Request request;
  request.method = http::Method::post;
  request.url = url;
  request.headers = {"Authorization: Bearer " + tokens_.access_token, "Accept: application/json"};
  request.file = &part;
  request.connection = http::Connection::fresh;
  return finish(url, http_.perform(request));
}

// Built anew for each use because a renewal changes tokens_; finish thereby masks the access token
// that was just sent.
credentials::Secrets Client::secrets() const {
  credentials::Secrets secrets;
  secrets.add(keys_.client_secret);
  secrets.add(tokens_.access_token);
  secrets.add(tokens_.refresh_token);
  return secrets;
}

std::expected<std::string, ApiError> Client::finish(
    const std::string& url, std::expected<http::Response, http::Failure> result) {
  const credentials::Secrets secrets = this->secrets();
  if (!result) {
    const http::Failure& failure = result.error();
    // Tested before `answered`, so an unreadable local file is reported as such even if the
    // service replied.
    if (failure.content_failed) {
      // A local file that could not be read to its end: its own words, not the service's.
      return std::unexpected(ApiError::other(secrets.shown(failure.message)));
    }
    std::string message = secrets.shown(fmt::format("{}: {}", url, failure.message));
    if (failure.answered) {
      return std::unexpected(ApiError{api_error::Parse{std::move(message)}});
    }
    return std::unexpected(ApiError{api_error::Network{std::move(message), failure.request_sent}});
  }
  std::string body = text::to_valid_utf8(result->body);
  // Anything outside this range is an error, a 3xx included. The body is returned unmasked for
  // decoding; decode_failure masks what it quotes from it.
  if (result->status >= 200 && result->status <= 299) {
    return body;
  }
  const auto [message, code] = parse_error(body);
  // Clamped before narrowing, which would otherwise wrap: 70000 would turn into 4464 instead of
  // 65535.
  const auto status = static_cast<std::uint16_t>(std::clamp<long>(result->status, 0, 65535));
  return std::unexpected(ApiError{api_error::Http{status, secrets.shown(message), code}});
}

// Reached after a 2xx answer, so a POST may already have taken effect; the Parse kind keeps
// request_may_have_reached_service true.
ApiError Client::decode_failure(const std::string& reason, std::string_view body) const {
  return ApiError{
      api_error::Parse{secrets().shown(fmt::format("{} (svar: {})", reason, truncate(body)))}};
}

}  // namespace kalvero::client
