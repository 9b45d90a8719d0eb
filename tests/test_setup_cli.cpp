// Whole-command tests of kalvero-setup (and its sandbox variant, for the consent flow): the
// built program runs in a temporary directory; a test client plays the browser.
#include "credentials.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kalvero {
namespace {

using testing::ChildProcess;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

const std::string help =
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
    "https://developer.kalvero.se/docs/scopes\n"
    "Kunden måste också ha Bokföring-licensen i sitt Kalvero-abonnemang.\n"
    "\n"
    "Refresh-token gäller i 45 dagar och roterar vid varje förnyelse - en\n"
    "koppling som ligger oanvänd längre än så måste godkännas om.";

// Sends one raw request to 127.0.0.1:port and returns the whole answer.
std::string http_request(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string get(int port, const std::string& target) {
  return http_request(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The value of the first `name=` parameter of the address's query, or "".
std::string query_value(const std::string& url, const std::string& name) {
  for (const char separator : {'?', '&'}) {
    const std::string key = separator + name + "=";
    if (const auto at = url.find(key); at != std::string::npos) {
      const auto begin = at + key.size();
      return url.substr(begin, url.find('&', begin) - begin);
    }
  }
  return "";
}

class SetupCli : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testing::free_port();
    write_keys("http://127.0.0.1:" + std::to_string(port) + "/callback");
  }

  void write_keys(const std::string& redirect_uri) {
    testing::write_file(dir / "secrets/keys.json",
                        "{\"client_id\": \"sandbox-client\", \"client_secret\": \"sandbox-secret\", "
                        "\"redirect_uri\": \"" + redirect_uri + "\"}");
  }

  ProcessOptions options(std::map<std::string, std::string> env = {}) const {
    ProcessOptions o;
    o.cwd = dir.path();
    o.env = std::move(env);
    return o;
  }

  ProcessResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    return testing::run_process(KALVERO_SETUP_BIN, args, options(std::move(env)));
  }

  // Starts connect against a service address that is never contacted unless a code arrives,
  // and returns the program once it waits for the browser, with the printed consent address.
  std::pair<ChildProcess, std::string> start_connect(const std::string& company = "Demo AB") {
    auto child = ChildProcess::start(KALVERO_SETUP_SANDBOX_BIN,
                                     {"connect", company, "--scope", "bookkeeping"},
                                     options({{"KALVERO_SANDBOX_URL", "http://127.0.0.1:9"}}));
    const std::string out = child.read_until("Väntar på svar på");
    return {std::move(child), testing::indented_address(out, "http://")};
  }

  TempDir dir;
  int port = 0;
};

TEST_F(SetupCli, HelpForNoArgumentsAndUnknownWords) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"help"}, {"Help"}, {"Connect", "x"}}) {
    const auto result = run(args);
    EXPECT_EQ(result.out, help + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

TEST_F(SetupCli, ConnectArgumentErrorsComeBeforeAnythingIsBound) {
  const std::string no_scope =
      "ange --scope. För bokföringsunderlag (verifikat) är det \"bookkeeping\":\n"
      "  kalvero-setup connect \"Demo AB\" --scope bookkeeping\n"
      "\n"
      "Hela listan: https://developer.kalvero.se/docs/scopes\n"
      "OBS: kunden måste dessutom ha Bokföring-licensen i sitt abonnemang.";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"connect"},
       "ange vilket företag kopplingen gäller, t.ex.:\n  kalvero-setup connect \"Demo AB\" --scope bookkeeping"},
      {{"connect", "Demo AB"}, no_scope},
      {{"connect", "Demo AB", "--scope"}, no_scope},
      {{"refresh"}, "ange vilket företag"},
      {{"refresh", "Okänt AB"}, "Okänt AB är inte kopplat - kör 'connect' först"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto result = run(c.args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
  }
}

TEST_F(SetupCli, ConnectFailsBeforeTheBrowserWhenTheStoreIsUnreadable) {
  testing::write_file(dir / "secrets/tokens.json", "");
  const auto result = run({"connect", "Demo AB", "--scope", "bookkeeping"});
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("\nFel: secrets/tokens.json: ogiltig JSON: ")) << result.err;
  EXPECT_EQ(result.status, 1);
}

TEST_F(SetupCli, ConnectReportsAPortInUse) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  const auto result = run({"connect", "Demo AB", "--scope", "bookkeeping"});
  ::close(blocker);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "\nFel: kunde inte lyssna på port " + std::to_string(port) +
                            " (Address already in use).\nPorten kommer från redirect_uri i "
                            "secrets/keys.json. Stäng det som använder\nporten, eller registrera "
                            "en annan redirect-URI hos Kalvero.\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(SetupCli, ConnectPrintsTheConsentAddressAndHandlesADenial) {
  auto [child, url] = start_connect();
  const std::string state = query_value(url, "state");
  EXPECT_TRUE(testing::is_lower_hex(state, 32, 32)) << state;
  EXPECT_EQ(url, "http://127.0.0.1:9/oauth-v1/auth?client_id=sandbox-client&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                     std::to_string(port) + "%2Fcallback&scope=bookkeeping&state=" + state +
                     "&access_type=offline&response_type=code");

  EXPECT_TRUE(get(port, "/favicon.ico").starts_with("HTTP/1.1 404 OK\r\n"));
  EXPECT_TRUE(get(port, "/callback").starts_with("HTTP/1.1 400 OK\r\n"));
  const std::string page = get(port, "/callback?error=access_denied&error_description=Nekad%1b%5B2J+av&state=" + state);
  EXPECT_TRUE(page.ends_with("<p>Kopplingen nekades: access_denied. Du kan stänga fönstret.</p>")) << page;

  const auto result = child.wait();
  EXPECT_EQ(result.out,
            "Öppna den här adressen och godkänn kopplingen för Demo AB:\n\n  " + url +
                "\n\nVäntar på svar på http://127.0.0.1:" + std::to_string(port) + "/callback ...\n");
  // The description came from whatever sent the request: its escape character is shown as text.
  EXPECT_EQ(result.err, "\nFel: kopplingen nekades: access_denied - Nekad\\u{1b}[2J av\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets/tokens.json"));
}

TEST_F(SetupCli, ConnectRefusesAnAnswerWithAnotherState) {
  auto [child, url] = start_connect();
  EXPECT_TRUE(get(port, "/callback?code=abc&state=0123").starts_with("HTTP/1.1 200 OK\r\n"));
  const auto result = child.wait();
  EXPECT_EQ(result.err, "\nFel: svaret hörde inte till den här körningen (state stämde inte) - avbryter\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets/tokens.json"));
}

TEST_F(SetupCli, ListShowsCompaniesInByteOrder) {
  EXPECT_EQ(run({"list"}).out, "Inga företag kopplade än (secrets/tokens.json).\n");
  testing::write_file(dir / "secrets/tokens.json",
                      "{\"tenants\": {"
                      "\"Åre AB\": {\"access_token\": \"a1\", \"refresh_token\": \"r1\", \"expires_at\": \"2001-02-03T04:05:06.5+01:00\"},"
                      "\"Zeta AB\": {\"access_token\": \"a2\", \"refresh_token\": \"r2\", \"expires_at\": \"2200-01-01T00:00:00Z\", \"scope\": \"bookkeeping\"}}}");
  const auto result = run({"list"}, {{"KALVERO_TOKENS", "secrets/tokens.json"}});
  EXPECT_EQ(result.out,
            "Kopplade företag (secrets/tokens.json):\n\n"
            "  Zeta AB\n"
            "    giltig till: 2200-01-01T00:00:00+00:00  [ok]\n"
            "    scope:       bookkeeping\n"
            "  Åre AB\n"
            "    giltig till: 2001-02-03T03:05:06.500+00:00  [token utgången - kör refresh]\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.find("a1"), std::string::npos);
}

}  // namespace
}  // namespace kalvero
