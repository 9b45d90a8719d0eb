// The consent flow of kalvero-setup as the operator runs it: the built kalvero-setup-sandbox
// program against the kalvero-sandbox stand-in service over TLS. The test plays the browser: it
// opens the printed consent address, takes the service's redirect and delivers it to the
// program's loopback listener. Output and exit status are compared byte for byte; what the
// token store and the service hold afterwards shows that the stored pair is the live one.
#include "credentials.h"
#include "sandbox.h"
#include "testing.h"
#include "timestamp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kalvero {
namespace {

namespace fs = std::filesystem;
using credentials::TokenStore;
using credentials::Tokens;
using testing::ChildProcess;
using testing::IssuedTokens;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::Sandbox;
using testing::SandboxOptions;
using testing::TempDir;

const std::string company = "Demo AB";
const std::string store_location = "secrets/tokens.json";

// The output with the instant of its "giltiga till" line replaced by <T>, and that instant
// (empty when the line is missing or the instant has another form than the programs print).
std::pair<std::string, std::string> take_instant(const std::string& out) {
  const std::string label = "  giltiga till: ";
  for (auto at = out.find(label); at != std::string::npos; at = out.find(label, at + 1)) {
    const auto begin = at + label.size();
    const auto end = out.find('\n', begin);
    if (end == std::string::npos) break;
    const std::string instant = out.substr(begin, end - begin);
    if (testing::is_utc_stamp(instant)) {
      return {out.substr(0, begin) + "<T>" + out.substr(end), instant};
    }
  }
  return {out, ""};
}

std::string printed(timestamp::Instant instant) {
  return timestamp::format_rfc3339(instant, timestamp::Suffix::plus_zero);
}

IssuedTokens as_issued(const Tokens& tokens) {
  IssuedTokens issued;
  issued.access_token = tokens.access_token;
  issued.refresh_token = tokens.refresh_token;
  issued.scope = tokens.scope;
  issued.expires_at = tokens.expires_at;
  return issued;
}

// A TCP connection to 127.0.0.1:port from the test, closed when dropped.
class Socket {
 public:
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // A safety net only: a listener that never answers must not hang the test.
    timeval limit{90, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool connected() const { return connected_; }

  // Sends as much of `bytes` as the peer takes; false when the connection broke first.
  bool send_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void end_sending() const { ::shutdown(fd_, SHUT_WR); }
  // Everything the peer sends until the end of the stream (or a reset).
  std::string receive_all() const {
    std::string answer;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
  }
  // Closes with a reset instead of an orderly end.
  void reset() {
    const linger abort_close{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class SetupFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testing::free_port();
    redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    testing::write_keys_file(dir / "secrets/keys.json", testing::sandbox_client_id,
                             testing::sandbox_client_secret, redirect_uri);
    start_service({});
  }

  void start_service(SandboxOptions options) {
    options.tls = true;
    options.cert_dir = testing::shared_test_certificates();
    sandbox = std::make_unique<Sandbox>(Sandbox::start(options));
  }

  ProcessOptions options() const {
    ProcessOptions o;
    o.cwd = dir.path();
    o.env = sandbox->env();
    return o;
  }

  ProcessResult run(const std::vector<std::string>& args) {
    return no_secrets(testing::run_process(KALVERO_SETUP_SANDBOX_BIN, args, options()));
  }

  // Starts `connect` and returns once it waits for the browser; the consent address it printed
  // is in consent_url.
  void start_connect(const std::string& name = company, const std::string& scope = "bookkeeping") {
    child.reset();
    child.emplace(ChildProcess::start(KALVERO_SETUP_SANDBOX_BIN,
                                      {"connect", name, "--scope", scope}, options()));
    const std::string out = child->read_until("Väntar på svar på");
    consent_url = testing::indented_address(out, "https://");
    ASSERT_NE(consent_url, "") << out;
    ASSERT_TRUE(consent_url.starts_with(sandbox->url() + "/oauth-v1/auth?")) << consent_url;
  }

  // What connect prints before the browser answers.
  std::string waiting_text(const std::string& name = company) const {
    return "Öppna den här adressen och godkänn kopplingen för " + name + ":\n\n  " + consent_url +
           "\n\nVäntar på svar på " + redirect_uri + " ...\n";
  }

  // Opens the consent address and follows the service's redirect to the listener, as the
  // browser does.
  testing::BrowserAnswer approve() {
    const std::string location = sandbox->follow_consent(consent_url);
    EXPECT_TRUE(location.starts_with(redirect_uri + "?")) << location;
    if (location.empty()) return {};
    return testing::browse(location);
  }

  ProcessResult finish() { return no_secrets(child->wait(std::chrono::seconds(120))); }

  TokenStore store() const {
    auto loaded = TokenStore::load(dir / store_location);
    if (!loaded) throw std::runtime_error(loaded.error());
    return std::move(*loaded);
  }

  std::string store_bytes() const { return testing::read_file(dir / store_location); }

  // The status of an API request with this access token.
  int api_status(const std::string& access_token) const {
    auto client = sandbox->client();
    const auto result =
        client.Get("/3/financialyears", {{"Authorization", "Bearer " + access_token}});
    return result ? result->status : 0;
  }

  // The status of a renewal with this refresh token, sent by the test itself.
  int renewal_status(const std::string& refresh_token) const {
    auto client = sandbox->client();
    client.set_basic_auth(sandbox->client_id(), sandbox->client_secret());
    const auto result = client.Post("/oauth-v1/token", "grant_type=refresh_token&refresh_token=" + refresh_token,
                                    "application/x-www-form-urlencoded");
    return result ? result->status : 0;
  }

  // No token value of the store and not the client secret may reach the program's output.
  ProcessResult no_secrets(ProcessResult result) const {
    std::vector<std::string> secrets{testing::sandbox_client_secret};
    if (fs::exists(dir / store_location)) {
      if (auto loaded = TokenStore::load(dir / store_location)) {
        for (const auto& [name, tokens] : loaded->tenants) {
          secrets.push_back(tokens.access_token);
          secrets.push_back(tokens.refresh_token);
        }
      }
    }
    for (const auto& secret : secrets) {
      EXPECT_EQ(result.out.find(secret), std::string::npos) << "secret on standard output";
      EXPECT_EQ(result.err.find(secret), std::string::npos) << "secret on standard error";
    }
    return result;
  }

  // The success text after the wait, with <T> for the validity instant.
  static std::string connected_text(const std::string& scope_lines, bool replaced = false) {
    return "\n" + (replaced ? company + " var redan kopplat - tokens ersatta.\n" : std::string()) +
           "Klart. Tokens sparade i " + store_location + "\n  giltiga till: <T>\n" + scope_lines;
  }

  TempDir dir;
  int port = 0;
  std::string redirect_uri;
  std::unique_ptr<Sandbox> sandbox;
  std::optional<ChildProcess> child;
  std::string consent_url;
};

TEST_F(SetupFlow, ApprovedConsentStoresAPairTheServiceAcceptsAndThatRenews) {
  const auto before = timestamp::now();
  ASSERT_NO_FATAL_FAILURE(start_connect());
  const auto page = approve();
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body,
            "<!doctype html><meta charset=\"utf-8\"><p>Klart. Du kan stänga fönstret och gå "
            "tillbaka till terminalen.</p>");
  const auto result = finish();
  const auto after = timestamp::now();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);

  const auto [out, instant] = take_instant(result.out);
  EXPECT_EQ(out, waiting_text() + connected_text("  scope:        bookkeeping\n"));

  // The file: exactly the store layout, for the current user only, with the instant printed.
  const TokenStore stored = store();
  ASSERT_EQ(stored.tenants.size(), 1u);
  const Tokens& tokens = stored.tenants.at(company);
  EXPECT_EQ(store_bytes(), testing::token_store_text({{company, as_issued(tokens)}}));
  if (!testing::windows_programs()) {  // Windows keeps the owner-only access in a DACL
    EXPECT_EQ(fs::status(dir / store_location).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(instant, printed(tokens.expires_at));
  EXPECT_EQ(tokens.scope, "bookkeeping");
  EXPECT_GE(tokens.expires_at, before + std::chrono::seconds(3600));
  EXPECT_LE(tokens.expires_at, after + std::chrono::seconds(3600));

  // The stored pair is the one the service issued: its access token opens the API.
  EXPECT_EQ(api_status(tokens.access_token), 200);
  EXPECT_EQ(sandbox->requests("POST /oauth-v1/token"), 1);

  const auto listed = run({"list"});
  EXPECT_EQ(listed.out, "Kopplade företag (secrets/tokens.json):\n\n  Demo AB\n    giltig till: " +
                            printed(tokens.expires_at) + "  [ok]\n    scope:       bookkeeping\n");
  EXPECT_EQ(listed.status, 0);

  const auto renewed = run({"refresh", company});
  EXPECT_EQ(renewed.err, "");
  ASSERT_EQ(renewed.status, 0);
  const Tokens rotated = store().tenants.at(company);
  EXPECT_NE(rotated.access_token, tokens.access_token);
  EXPECT_NE(rotated.refresh_token, tokens.refresh_token);
  EXPECT_EQ(renewed.out, "Tokens förnyade för Demo AB.\n  giltiga till: " +
                             printed(rotated.expires_at) + "\n");
  EXPECT_EQ(api_status(rotated.access_token), 200);
}

TEST_F(SetupFlow, AStrayFaviconRequestComesFirstThenTheRedirect) {
  ASSERT_NO_FATAL_FAILURE(start_connect());
  const auto favicon = testing::browse("http://127.0.0.1:" + std::to_string(port) + "/favicon.ico");
  EXPECT_EQ(favicon.status, 404);
  EXPECT_EQ(favicon.body, "<!doctype html><meta charset=\"utf-8\"><p>Not found</p>");
  EXPECT_EQ(approve().status, 200);
  const auto result = finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(take_instant(result.out).first,
            waiting_text() + connected_text("  scope:        bookkeeping\n"));
  EXPECT_EQ(store().tenants.count(company), 1u);
}

TEST_F(SetupFlow, ReconnectReplacesThePairAndKeepsOtherCompanies) {
  const IssuedTokens old_pair = sandbox->issue_tokens(company, "bookkeeping");
  const IssuedTokens other = sandbox->issue_tokens("Annat AB", "bookkeeping");
  testing::write_token_store(dir / store_location, {{company, old_pair}, {"Annat AB", other}});

  ASSERT_NO_FATAL_FAILURE(start_connect());
  // Another run connects a third company while this one waits for the browser: connect
  // reloads the store after the exchange, so that entry survives too.
  const IssuedTokens meanwhile = sandbox->issue_tokens("Zeta AB", "bookkeeping inbox");
  testing::write_token_store(dir / store_location,
                             {{company, old_pair}, {"Annat AB", other}, {"Zeta AB", meanwhile}});
  EXPECT_EQ(approve().status, 200);
  const auto result = finish();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(take_instant(result.out).first,
            waiting_text() + connected_text("  scope:        bookkeeping\n", /*replaced=*/true));

  const TokenStore stored = store();
  const Tokens fresh = stored.tenants.at(company);
  EXPECT_NE(fresh.access_token, old_pair.access_token);
  EXPECT_NE(fresh.refresh_token, old_pair.refresh_token);
  EXPECT_EQ(store_bytes(), testing::token_store_text({{company, as_issued(fresh)},
                                                      {"Annat AB", other},
                                                      {"Zeta AB", meanwhile}}));
}

TEST_F(SetupFlow, TheGrantedScopeIsShownAndADifferenceIsPointedOut) {
  // The service grants what is asked; a narrowed or missing scope comes from a planned answer.
  const auto answer = [](std::string_view scope_member) {
    return R"({"access_token":"planned-access","refresh_token":"planned-refresh","expires_in":3600)" +
           std::string(scope_member) + "}";
  };
  struct Case {
    std::string requested;
    std::optional<std::string> planned_answer;  // none: the service's own
    std::string scope_lines;
    std::string stored_scope;
  };
  const Case cases[] = {
      {"bookkeeping inbox", std::nullopt, "  scope:        bookkeeping inbox\n", "bookkeeping inbox"},
      {"bookkeeping inbox", answer(R"(,"scope":"bookkeeping")"),
       "  scope:        bookkeeping\n"
       "  OBS: du bad om \"bookkeeping inbox\" men fick \"bookkeeping\"\n",
       "bookkeeping"},
      {"bookkeeping", answer(""), "  scope:        (Kalvero angav inget)\n", ""},
      {"bookkeeping", answer(R"(,"scope":"")"), "  scope:        (Kalvero angav inget)\n", ""},
      // The scope comes from the service: a control character reaches the terminal as text.
      {"bookkeeping", answer(R"(,"scope":"book\"keeping\u001b[2J")"),
       "  scope:        book\"keeping\\u{1b}[2J\n"
       "  OBS: du bad om \"bookkeeping\" men fick \"book\\\"keeping\\u{1b}[2J\"\n",
       "book\"keeping\x1b[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope_lines);
    fs::remove(dir / store_location);
    if (c.planned_answer) {
      testing::SandboxFault planned;
      planned.path = "/oauth-v1/token";
      planned.action = "status";
      planned.status = 200;
      planned.body = *c.planned_answer;
      sandbox->fault(planned);
    }
    ASSERT_NO_FATAL_FAILURE(start_connect(company, c.requested));
    EXPECT_EQ(approve().status, 200);
    const auto result = finish();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(take_instant(result.out).first, waiting_text() + connected_text(c.scope_lines));
    EXPECT_EQ(store().tenants.at(company).scope, c.stored_scope);
  }
}

TEST_F(SetupFlow, FailuresAfterTheBrowserStepLeaveTheStoreAlone) {
  struct Case {
    std::string name;
    testing::SandboxConsent consent;
    std::optional<testing::SandboxFault> fault;
    std::string page;
    std::string error;
    int token_requests;
  };
  const std::string done_page = "Klart. Du kan stänga fönstret och gå tillbaka till terminalen.";
  testing::SandboxFault refused;
  refused.path = "/oauth-v1/token";
  refused.action = "status";
  refused.status = 400;
  refused.body = R"({"error":"invalid_grant","error_description":"x"})";
  testing::SandboxFault unavailable = refused;
  unavailable.status = 503;
  unavailable.body = "<html><body>Underhåll</body></html>";
  unavailable.content_type = "text/html";
  testing::SandboxFault form_encoded;
  form_encoded.path = "/oauth-v1/token";
  form_encoded.action = "form_answer";
  const Case cases[] = {
      {"consent denied", testing::SandboxConsent::deny, std::nullopt,
       "Kopplingen nekades: access_denied. Du kan stänga fönstret.",
       "kopplingen nekades: access_denied - Nekad av användaren", 0},
      {"exchange refused", testing::SandboxConsent::approve, refused, done_page,
       "Kalvero avvisade förfrågan (HTTP 400): invalid_grant - x", 1},
      {"exchange answered with a page", testing::SandboxConsent::approve, unavailable, done_page,
       "Kalvero svarade HTTP 503: <html><body>Underhåll</body></html>", 1},
      // The pair arrives form-encoded: it cannot be read, and none of it is shown.
      {"exchange answered form-encoded", testing::SandboxConsent::approve, form_encoded, done_page,
       "kunde inte tolka token-svaret: expected value at line 1 column 1 (svar: access_token=***&"
       "refresh_token=***&expires_in=3600&scope=bookkeeping&token_type=***)",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxOptions service;
    service.consent = c.consent;
    start_service(service);
    if (c.fault) sandbox->fault(*c.fault);
    testing::write_token_store(dir / store_location,
                               {{"Annat AB", sandbox->issue_tokens("Annat AB", "bookkeeping")}});
    const std::string before = store_bytes();

    ASSERT_NO_FATAL_FAILURE(start_connect());
    const auto page = approve();
    EXPECT_EQ(page.body, "<!doctype html><meta charset=\"utf-8\"><p>" + c.page + "</p>");
    const auto result = finish();
    EXPECT_EQ(result.out, waiting_text());
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(store_bytes(), before);
    EXPECT_EQ(sandbox->requests("POST /oauth-v1/token"), c.token_requests);
  }
}

TEST_F(SetupFlow, RefreshUsesUpTheOldTokenAndAUsedUpTokenChangesNothing) {
  const IssuedTokens first = sandbox->issue_tokens(company, "bookkeeping");
  testing::write_token_store(dir / store_location, {{company, first}});
  const std::string stale_store = store_bytes();

  const auto renewed = run({"refresh", company});
  EXPECT_EQ(renewed.err, "");
  ASSERT_EQ(renewed.status, 0);
  const Tokens rotated = store().tenants.at(company);
  EXPECT_EQ(renewed.out, "Tokens förnyade för Demo AB.\n  giltiga till: " +
                             printed(rotated.expires_at) + "\n");
  EXPECT_NE(rotated.refresh_token, first.refresh_token);
  EXPECT_EQ(rotated.scope, "bookkeeping");
  EXPECT_EQ(store_bytes(), testing::token_store_text({{company, as_issued(rotated)}}));
  // The service rotated the pair: the first refresh token is used up.
  EXPECT_EQ(renewal_status(first.refresh_token), 400);

  // A store that still holds the used-up token (a copy restored from before the renewal).
  testing::write_file(dir / store_location, stale_store);
  const auto refused = run({"refresh", company});
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "\nFel: Kalvero avvisade förfrågan (HTTP 400): invalid_grant - Invalid refresh token\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(store_bytes(), stale_store);
}

TEST_F(SetupFlow, ConnectWithPasteTakesTheAddressTheBrowserShows) {
  // The listener's port is taken, as on a server whose port nobody forwards.
  const testing::PortHolder blocker(port);
  ASSERT_TRUE(blocker.held());

  ProcessOptions o = options();
  o.interactive_stdin = true;
  child.emplace(ChildProcess::start(KALVERO_SETUP_SANDBOX_BIN,
                                    {"connect", company, "--scope", "bookkeeping", "--paste"}, o));
  const std::string prompt = child->read_until("tryck Enter:\n");
  consent_url = testing::indented_address(prompt, "https://");
  ASSERT_FALSE(consent_url.empty()) << prompt;
  // The browser is sent to the redirect address, which does not load; the operator copies it.
  const std::string location = sandbox->follow_consent(consent_url);
  ASSERT_TRUE(location.starts_with(redirect_uri + "?code=")) << location;
  child->write_stdin("  " + location + "\r\n");
  const auto result = finish();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(take_instant(result.out).first,
            "Öppna den här adressen och godkänn kopplingen för Demo AB:\n\n  " + consent_url +
                "\n\nNär du har godkänt försöker webbläsaren öppna " + redirect_uri +
                " och visar ett fel - det är väntat.\nKlistra in adressen från webbläsarens "
                "adressfält här och tryck Enter:\n" +
                connected_text("  scope:        bookkeeping\n"));
  EXPECT_EQ(api_status(store().tenants.at(company).access_token), 200);
}

TEST_F(SetupFlow, NoSecretReachesTheOperatorWhateverTheServiceAnswers) {
  struct Case {
    std::string action;
    int status;
    std::string error;
    bool spent;  // whether the service carried the renewal out
  };
  const Case cases[] = {
      {"echo_request", 400,
       "Kalvero svarade HTTP 400: Begäran från sandbox-client:*** kunde inte behandlas:\\n"
       "grant_type=refresh_token&refresh_token=***",
       false},
      {"form_answer", 0,
       "kunde inte tolka token-svaret: expected value at line 1 column 1 (svar: access_token=***&"
       "refresh_token=***&expires_in=3600&scope=bookkeeping&token_type=***)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const IssuedTokens pair = sandbox->issue_tokens(company, "bookkeeping");
    testing::write_token_store(dir / store_location, {{company, pair}});
    const std::string before = store_bytes();
    sandbox->fault("POST", "/oauth-v1/token", c.action, c.status);
    const auto result = run({"refresh", company});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(store_bytes(), before);
    EXPECT_EQ(renewal_status(pair.refresh_token), c.spent ? 400 : 200);
  }
}

TEST_F(SetupFlow, RefreshSpendsNoTokenWhenTheStoreCannotBeWritten) {
  if (testing::windows_programs()) {
    GTEST_SKIP() << "the folder is made unwritable through Unix mode bits and the run goes on "
                    "as another user, who cannot use this Wine prefix";
  }
  // Plain HTTP, so that an unprivileged run needs no certificate file it cannot read.
  sandbox = std::make_unique<Sandbox>(Sandbox::start({}));
  const IssuedTokens pair = sandbox->issue_tokens(company, "bookkeeping");
  testing::write_token_store(dir / store_location, {{company, pair}});
  testing::write_file(dir / "secrets/tokens.json.lock", "");
  // Readable but not writable for the run: it cannot create a file beside the store. Root
  // writes anything, so as root the run goes on as nobody.
  const bool root = ::geteuid() == 0;
  for (const auto& [path, mode] : std::vector<std::pair<fs::path, int>>{
           {dir.path(), 0755}, {dir / "secrets", 0555}, {dir / "secrets/keys.json", 0644},
           {dir / store_location, 0644}, {dir / "secrets/tokens.json.lock", 0666}}) {
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
  }
  const std::string before = store_bytes();
  std::vector<std::string> command{KALVERO_SETUP_SANDBOX_BIN, "refresh", company};
  if (root) {
    command.insert(command.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const auto result = root ? testing::run_process("/usr/bin/setpriv", command, options())
                           : testing::run_process(command[0], {command.begin() + 1, command.end()},
                                                  options());
  ::chmod((dir / "secrets").c_str(), 0755);
  EXPECT_EQ(result.out, "");
  const std::string head = "\nFel: secrets/tokens.json.tmp";
  const std::string tail =
      ": Permission denied\nToken-lagret går inte att skriva, så inga tokens förnyades.\n";
  ASSERT_TRUE(result.err.starts_with(head) && result.err.ends_with(tail)) << result.err;
  const std::string pid = result.err.substr(head.size(), result.err.size() - head.size() - tail.size());
  EXPECT_FALSE(pid.empty()) << result.err;
  EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << result.err;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(sandbox->requests("POST /oauth-v1/token"), 0);
  EXPECT_EQ(store_bytes(), before);
  EXPECT_EQ(renewal_status(pair.refresh_token), 200);
}

// Run as root on the token store of the service's user (nobody here stands for kalvero), a
// refresh leaves the replaced store and its lock that user's, so that its own runs go on.
TEST_F(SetupFlow, RefreshAsRootLeavesTheStoreAndItsLockTheServiceUsers) {
  if (testing::windows_programs()) {
    GTEST_SKIP() << "Windows files have no owner of this kind, and the service user cannot use "
                    "this Wine prefix";
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only a run as root makes files that another user may not use";
  }
  // Plain HTTP, so that the service user's run needs no certificate file it cannot read.
  sandbox = std::make_unique<Sandbox>(Sandbox::start({}));
  testing::write_token_store(dir / store_location,
                             {{company, sandbox->issue_tokens(company, "bookkeeping")}});
  testing::give_to_service_user(dir.path());
  const std::string stored = store_bytes();

  const auto as_root = run({"refresh", company});
  EXPECT_EQ(as_root.err, "");
  ASSERT_EQ(as_root.status, 0);
  EXPECT_TRUE(store_bytes() != stored) << "no renewal was saved";
  EXPECT_TRUE(fs::exists(dir / "secrets/tokens.json.lock"));
  EXPECT_EQ(testing::not_of_service_user(dir.path()), std::vector<fs::path>{});
  const auto mode = fs::status(dir / store_location).permissions();
  EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);

  const std::string renewed = store_bytes();
  const auto as_user = no_secrets(
      testing::run_as_service_user(KALVERO_SETUP_SANDBOX_BIN, {"refresh", company}, options()));
  EXPECT_EQ(as_user.err, "");
  EXPECT_EQ(as_user.status, 0);
  EXPECT_TRUE(store_bytes() != renewed) << "no renewal was saved";
}

TEST_F(SetupFlow, RenewedTokensThatCannotBeSavedAreReportedLost) {
  if (testing::windows_programs()) {
    GTEST_SKIP() << "the temporary file is named by the Windows process id, which the test "
                    "cannot learn from the Linux side";
  }
  const IssuedTokens pair = sandbox->issue_tokens(company, "bookkeeping");
  testing::write_token_store(dir / store_location, {{company, pair}});
  const std::string before = store_bytes();
  sandbox->fault("POST", "/oauth-v1/token", "stall_before");
  child.emplace(ChildProcess::start(KALVERO_SETUP_SANDBOX_BIN, {"refresh", company}, options()));
  ASSERT_EQ(sandbox->wait_stalled("/oauth-v1/token"), 1);
  // While the service renews, the disk fills up: the run's temporary file cannot be written.
  const fs::path temp = dir / ("secrets/tokens.json.tmp" + std::to_string(child->pid()));
  fs::create_directory(temp);
  testing::write_file(temp / "inside", "x");
  sandbox->release("/oauth-v1/token");
  const auto result = finish();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "\nFel: secrets/tokens.json.tmp" + std::to_string(child->pid()) +
                            ": File exists\nDe nya tokens för Demo AB kunde inte sparas och gick "
                            "förlorade; den gamla refresh-token är redan förbrukad.\nKoppla "
                            "företaget igen: kalvero-setup connect \"Demo AB\" --scope "
                            "\"bookkeeping\"\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(store_bytes(), before);
  EXPECT_EQ(renewal_status(pair.refresh_token), 400);
}

// On Windows a store that another program holds open (a scanner, a backup agent, an editor)
// cannot be replaced. The renewed pair, whose old refresh token is spent, is kept in the
// private temporary file beside the store, which the error names; moved over the store, it
// brings the company back.
TEST_F(SetupFlow, RenewedTokensAreKeptBesideAStoreAnotherProgramHoldsOpen) {
  if (!testing::windows_programs()) {
    GTEST_SKIP() << "only Windows keeps a file that another program holds open from being replaced";
  }
  const IssuedTokens pair = sandbox->issue_tokens(company, "bookkeeping");
  testing::write_token_store(dir / store_location, {{company, pair}});
  const std::string before = store_bytes();
  ProcessOptions held = options();
  held.interactive_stdin = true;
  ChildProcess holder = ChildProcess::start("kalvero-test-hold-file", {store_location}, held);
  ASSERT_EQ(holder.read_until("holding\n"), "holding\n");

  const auto result = run({"refresh", company});
  holder.close_stdin();
  EXPECT_EQ(holder.wait().status, 0);

  std::vector<fs::path> temps;
  for (const auto& entry : fs::directory_iterator(dir / "secrets")) {
    if (entry.path().filename().string().starts_with("tokens.json.tmp")) {
      temps.push_back(entry.path());
    }
  }
  ASSERT_EQ(temps.size(), 1u) << result.err;
  const std::string temp_name = temps[0].filename().string();
  EXPECT_EQ(result.out, "");
  const std::string head =
      "\nFel: secrets/tokens.json: filen hålls öppen av ett annat program (ett antivirusprogram, "
      "ett säkerhetskopieringsprogram eller en redigerare?) och kunde inte ersättas på 5 "
      "sekunder\nDe nya tokens för Demo AB finns kvar i ";
  const std::string tail =
      "; den gamla refresh-token är redan förbrukad.\nFlytta den filen till secrets/tokens.json när "
      "det andra programmet har släppt token-lagret, så fungerar företaget igen.\n";
  ASSERT_TRUE(result.err.starts_with(head) && result.err.ends_with(tail)) << result.err;
  // The file is named as Windows names it (its drive and folder, then the temporary name).
  const std::string kept = result.err.substr(head.size(), result.err.size() - head.size() - tail.size());
  EXPECT_TRUE(kept.ends_with("\\secrets\\" + temp_name)) << kept;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(store_bytes(), before);
  EXPECT_EQ(renewal_status(pair.refresh_token), 400);

  // What the operator is told to do: move the kept file over the store.
  auto kept_store = TokenStore::load(temps[0]);
  ASSERT_TRUE(kept_store) << kept_store.error();
  const Tokens renewed = kept_store->tenants.at(company);
  EXPECT_NE(renewed.refresh_token, pair.refresh_token);
  fs::rename(temps[0], dir / store_location);
  EXPECT_EQ(api_status(store().tenants.at(company).access_token), 200);
  const auto again = run({"refresh", company});
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.status, 0);
}

TEST_F(SetupFlow, WithoutAServiceAddressConnectStopsBeforeBindingAndListStillWorks) {
  // The port is taken: a program that bound before looking for the service would report it.
  const testing::PortHolder blocker(port);
  ASSERT_TRUE(blocker.held());

  const std::string unset =
      "KALVERO_SANDBOX_URL är inte satt - sandlådeversionen vet inte vilken tjänst den ska "
      "använda (t.ex. https://127.0.0.1:8443)";
  struct Case {
    std::optional<std::string> url;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, unset},
      {"", unset},
      {"ftp://127.0.0.1:21", "KALVERO_SANDBOX_URL måste börja med http:// eller https:// (är "
                             "\"ftp://127.0.0.1:21\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ProcessOptions o;
    o.cwd = dir.path();
    if (c.url) o.env["KALVERO_SANDBOX_URL"] = *c.url;
    const auto result = testing::run_process(KALVERO_SETUP_SANDBOX_BIN,
                                             {"connect", company, "--scope", "bookkeeping"}, o);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
  }

  const IssuedTokens pair = sandbox->issue_tokens(company, "bookkeeping");
  testing::write_token_store(dir / store_location, {{company, pair}});
  ProcessOptions o;
  o.cwd = dir.path();
  const auto listed = testing::run_process(KALVERO_SETUP_SANDBOX_BIN, {"list"}, o);
  EXPECT_EQ(listed.out, "Kopplade företag (secrets/tokens.json):\n\n  Demo AB\n    giltig till: " +
                            printed(store().tenants.at(company).expires_at) +
                            "  [ok]\n    scope:       bookkeeping\n");
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.status, 0);
}

TEST_F(SetupFlow, TheListenerOutlastsHostileLocalTrafficAndStillCompletes) {
  ASSERT_NO_FATAL_FAILURE(start_connect());

  // A flood of junk: connections closed at once, reset, or closed after a few bytes without a
  // line end (some of which the listener answers to a peer that is gone).
  std::mt19937 random(20250314);
  std::uniform_int_distribution<int> byte(0x01, 0xff);
  std::uniform_int_distribution<std::size_t> length(1, 300);
  for (int i = 0; i < 1000; ++i) {
    Socket junk(port);
    ASSERT_TRUE(junk.connected()) << "connection " << i;
    switch (i % 5) {
      case 0:
        break;
      case 1:
      case 2: {
        std::string bytes(length(random), '\0');
        for (char& c : bytes) {
          c = static_cast<char>(byte(random));
          if (c == '\n') c = ' ';
        }
        junk.send_all(bytes);
        break;
      }
      case 3:
        junk.send_all(i % 2 == 0 ? "GET /favicon.ico HTTP/1.1" : "GET /callback?state=junk");
        break;
      case 4:
        junk.send_all("GET /favicon.ico HTT");
        junk.reset();
        break;
    }
  }
  // Two connections that never finish a line: one silent, one stopping halfway. Each holds the
  // listener until its time limit; without one the redirect below would never be served.
  Socket silent(port);
  Socket halfway(port);
  ASSERT_TRUE(silent.connected() && halfway.connected());
  ASSERT_TRUE(halfway.send_all("GET /callback?code=never"));
  // A request without a line end that ends the stream: it is still read and answered.
  Socket unfinished(port);
  ASSERT_TRUE(unfinished.send_all("GET /callback?state=nothing-else HTTP/1.1"));
  unfinished.end_sending();
  // A 10 MB request line carrying a code: closed unanswered, its code never used.
  Socket overlong(port);
  ASSERT_TRUE(overlong.connected());
  std::string overlong_answer = "not read";
  std::thread sender([&] {
    overlong.send_all("GET /callback?code=" + std::string(10 * 1024 * 1024, 'a') + " HTTP/1.1\r\n");
    overlong_answer = overlong.receive_all();
  });

  const auto page = approve();
  sender.join();
  EXPECT_EQ(page.status, 200);
  const auto result = finish();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(take_instant(result.out).first,
            waiting_text() + connected_text("  scope:        bookkeeping\n"));
  EXPECT_EQ(api_status(store().tenants.at(company).access_token), 200);
  EXPECT_EQ(sandbox->requests("POST /oauth-v1/token"), 1);

  EXPECT_EQ(overlong_answer, "");
  EXPECT_EQ(silent.receive_all(), "");
  EXPECT_EQ(halfway.receive_all(), "");
  const std::string answer = unfinished.receive_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("<p>Saknar 'code' - försök igen.</p>")) << answer;
}

TEST_F(SetupFlow, AHeldStoreLockDoesNotKeepConnectFromWaitingForTheBrowser) {
  std::optional<credentials::StoreLock> lock;
  ASSERT_OK_AND_ASSIGN(auto acquired, credentials::StoreLock::acquire(dir / store_location,
                                                                      std::chrono::seconds(0)));
  lock.emplace(std::move(acquired));

  // The consent address is printed while another run holds the lock.
  ASSERT_NO_FATAL_FAILURE(start_connect());
  EXPECT_EQ(approve().status, 200);
  // The exchange may already be done and connect waiting for the lock to save: it goes on
  // once the lock is free.
  lock.reset();
  const auto result = finish();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(take_instant(result.out).first,
            waiting_text() + connected_text("  scope:        bookkeeping\n"));
  EXPECT_EQ(api_status(store().tenants.at(company).access_token), 200);
}

}  // namespace
}  // namespace kalvero
