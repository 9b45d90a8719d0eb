// Drives the stand-in accounting service (the kalvero-sandbox program) from tests: starts it on a
// free port with its own state directory, plans faults, holds and releases requests, issues
// tokens without the browser flow, reads what the service holds, and writes the keys file and
// token store that the programs need to talk to it.
//
// What the service answers, in short (its own tests pin it down):
//   - REST errors: {"ErrorInformation":{"message":...,"code":...}}; 401 "Ogiltig eller utgången
//     token" (2000311), 403 "Saknar behörighet (scope X)" (2000663), voucher refusals 400:
//     "Datumet ligger utanför räkenskapsåret" (2000727), "Kontot finns inte" (4001),
//     "Verifikatet balanserar inte" (2000588), "Räkenskapsåret finns inte" (2001010),
//     "Ogiltigt verifikat: ..." (2000001).
//   - A planned "status" or "status_after" fault answers {"ErrorInformation":{"message":
//     "Simulerat fel","code":9999}} unless the fault carries its own body.
//   - Token endpoint errors: {"error":...,"error_description":...} (invalid_client 401,
//     invalid_grant / invalid_request / unsupported_grant_type 400).
//
// state() holds "companies", "codes", "tokens" (SHA-256 hashes only, see token_hash),
// "vouchers" (company id, year, series, number, date, description, rows as received each with
// "amount_ore"), "files", "connections" and "counters" ("requests" by "METHOD /path",
// "voucher_posts", "connections", "tls_full_handshakes", "tls_resumed_sessions"). Requests to
// /control/ are not counted, and a connection whose first request went to /control/ is not
// counted either; the TLS counters count connections whose first request went under /3/.
#pragma once

#include "testing.h"
#include "timestamp.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero::testing {

inline constexpr const char* all_scopes = "bookkeeping inbox connectfile";
inline constexpr const char* sandbox_client_id = "sandbox-client";
inline constexpr const char* sandbox_client_secret = "sandbox-secret";

enum class SandboxConsent { ask, approve, deny };

struct SandboxOptions {
  bool tls = false;                                   // HTTPS with a fresh test CA
  std::int64_t token_lifetime = 3600;                 // seconds, for tokens of the token endpoint
  SandboxConsent consent = SandboxConsent::approve;   // the program's own default is ask
  std::string client_id = sandbox_client_id;
  std::string client_secret = sandbox_client_secret;
  std::optional<std::string> redirect_uri;            // none: any http loopback address
  std::optional<std::string> years;                   // "ID:FROM:TO,..." ("" for none)
  std::optional<std::filesystem::path> state_dir;     // none: a fresh one owned by the Sandbox
  std::optional<std::filesystem::path> cert_dir;      // reuse ca.pem/cert.pem/key.pem (tls)
  std::vector<std::string> extra_args;
};

// A token pair issued by the service, with the expiry the programs would compute.
struct IssuedTokens {
  std::string access_token;
  std::string refresh_token;
  std::string scope;
  std::string company;
  std::int64_t expires_in = 0;
  timestamp::Instant expires_at{};
};

struct SandboxFault {
  std::string method = "POST";
  std::string path;                        // request path without query, e.g. /3/vouchers
  std::string action;                      // an action of the stand-in's fault table
                                           // (programs/kalvero-sandbox/faults.cpp); drop_after
                                           // and reset_after need tls
  int status = 0;                          // for status/status_after; 0: the service's 500
  int times = 1;                           // how many matching requests it applies to
  std::optional<std::string> body;         // answer body instead of the standard one
  std::optional<std::string> content_type;
};

class Sandbox {
 public:
  // Starts the program and returns once it accepts requests. Throws std::runtime_error with the
  // reason when it cannot be started. The service gets SIGTERM when the thread that started it
  // ends, so start it from the thread that runs the test (a crashed test leaves nothing behind).
  static Sandbox start(const SandboxOptions& options = {});

  Sandbox(Sandbox&& other) noexcept;
  Sandbox& operator=(Sandbox&& other) noexcept;
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox();

  // Base URL without a trailing slash, e.g. https://127.0.0.1:41234 (https://localhost:41234
  // over TLS under windows_programs()).
  const std::string& url() const { return url_; }
  // The CA certificate that signed the service's certificate (TLS only).
  const std::optional<std::filesystem::path>& ca_file() const { return ca_file_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  const std::string& client_id() const { return client_id_; }
  const std::string& client_secret() const { return client_secret_; }
  bool running() const { return pid_ > 0; }

  // The environment that points the sandbox variants of the programs at this service:
  // KALVERO_SANDBOX_URL and, over TLS, KALVERO_SANDBOX_CA.
  std::map<std::string, std::string> env() const;

  // A new HTTP client for this service (verifying the certificate against the CA over TLS).
  // One per thread: clients are not shared between threads.
  httplib::Client client() const;

  // What the service holds now (GET /control/state).
  nlohmann::json state() const;
  // Every API and token request the service has counted.
  std::int64_t all_requests() const;
  // The state file as it is on disk: written when the service starts and when it stops.
  nlohmann::json state_file() const;
  // How many requests the service counted for "METHOD /path".
  std::int64_t requests(std::string_view method_and_path) const;

  void fault(const SandboxFault& fault) const;
  void fault(const std::string& method, const std::string& path, const std::string& action,
             int status = 0, int times = 1) const;
  void clear_faults() const;
  // Waits until at least `count` requests on the path are held; the number held, or 0 when the
  // time ran out (four times `timeout` under windows_programs()).
  int wait_stalled(const std::string& path, int count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Lets every held request on the path go on; returns how many there were.
  int release(const std::string& path) const;

  // A fresh token pair for the company (created when new) without the browser flow. `years`,
  // when given, replaces the company's financial years ("ID:FROM:TO,...", "" for none).
  IssuedTokens issue_tokens(const std::string& company, const std::string& scope = all_scopes,
                            std::int64_t lifetime = 3600,
                            const std::optional<std::string>& years = std::nullopt) const;
  // Makes the access token invalid.
  void revoke(const std::string& access_token) const;

  // Waits for the service to exit on its own (after POST /control/shutdown); its exit status,
  // or nothing when it still runs after `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  // Stops the service: SIGTERM, then SIGKILL if it has not exited within 10 s. Returns its exit
  // status (128 + signal when killed). Safe to call twice.
  int stop();

  // Sends `request` (a whole HTTP/1.1 request, ideally with "Connection: close") over a new
  // connection to the service, TLS included, and returns every byte of the answer up to the end
  // of the stream. The bytes are exactly as sent: header values are not decoded.
  std::string raw_exchange(const std::string& request) const;

  // Opens the consent address (as printed by the setup program) the way a browser would and
  // returns the redirect address exactly as the service sent it in Location; empty when the
  // answer was not a redirect (consent ask: the page; a refused client: 400).
  std::string follow_consent(const std::string& consent_url) const;

  // How the service keeps a token or code in its state: SHA-256, lower-case hex.
  static std::string token_hash(std::string_view token);

 private:
  Sandbox() = default;
  nlohmann::json post_control(const std::string& path, const nlohmann::json& body,
                              int expected_status = 200) const;

  pid_t pid_ = -1;
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path state_dir_;
  std::optional<std::filesystem::path> ca_file_;
  std::string url_;
  std::string client_id_;
  std::string client_secret_;
};

struct BrowserAnswer {
  int status = 0;  // 0: no answer
  std::string body;
};
// Requests a plain http:// address (the setup program's loopback listener) as a browser would,
// sending the path and query unchanged.
BrowserAnswer browse(const std::string& url);

// A CA and a server certificate for 127.0.0.1 (kalvero-sandbox --make-cert), made once per test
// program and shared by its tests; pass it as SandboxOptions::cert_dir.
const std::filesystem::path& shared_test_certificates();

// Writes a keys file: {"client_id","client_secret","redirect_uri"}.
void write_keys_file(const std::filesystem::path& path, const std::string& client_id,
                     const std::string& client_secret, const std::string& redirect_uri);
// The same with this service's client id and secret.
void write_keys_file(const std::filesystem::path& path, const Sandbox& sandbox,
                     const std::string& redirect_uri = "http://127.0.0.1:8099/callback");

// The exact bytes of a token store holding these companies' pairs.
std::string token_store_text(const std::map<std::string, IssuedTokens>& tenants);
void write_token_store(const std::filesystem::path& path,
                       const std::map<std::string, IssuedTokens>& tenants);

struct CredentialFiles {
  std::filesystem::path keys;    // DIR/keys.json
  std::filesystem::path tokens;  // DIR/tokens.json
  IssuedTokens issued;
};

// Issues tokens for the company and writes DIR/keys.json and DIR/tokens.json for it, ready for
// KALVERO_KEYS and KALVERO_TOKENS.
CredentialFiles write_credentials(const Sandbox& sandbox, const std::filesystem::path& dir,
                                  const std::string& company,
                                  const std::string& scope = all_scopes,
                                  std::int64_t lifetime = 3600);

}  // namespace kalvero::testing
