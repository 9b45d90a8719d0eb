// Whole-command tests of kalvero-setup (and its sandbox variant, for the consent flow): the
// built program runs in a temporary directory; a test client plays the browser.
#include "credentials.h"
#include "testing.h"
#include "text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace kalvero {
namespace {

using testing::ChildProcess;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

// The help tests compare this with the program's output character by character, so a changed word,
// space or line break in the program's help has to be made here too. It ends without a line break;
// the test adds the one that the program prints after it.
const std::string help =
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
    "https://developer.kalvero.se/docs/scopes\n"
    "Kunden måste också ha Bokföring-licensen i sitt Kalvero-abonnemang.\n"
    "Bilagor (send --with-pdf) kräver scope \"bookkeeping inbox connectfile\".\n"
    "\n"
    "Refresh-token gäller i 45 dagar och roterar vid varje förnyelse - en\n"
    "koppling som ligger oanvänd längre än så måste godkännas om.";

// Sends one raw request to 127.0.0.1:port and returns the whole answer.
std::string http_request(int port, const std::string& request) {
  // SOCK_CLOEXEC keeps this descriptor out of any program that is started while the request is
  // open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // A refused connection gives the same "" as an answer without a byte, so a caller's
    // starts_with or ends_with check fails instead of the test crashing.
    return "";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n = 0;
  // recv gives 0 once the other side closes and -1 on an error, and both end the loop. The length
  // of the answer is never parsed, so this relies on the program closing the connection after each
  // answer.
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The target goes into the request line as it stands, without any encoding. Callers write their
// own percent escapes, or send raw bytes on purpose. The empty line at the end closes the
// request's headers.
std::string get(int port, const std::string& target) {
  return http_request(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The value of the first `name=` parameter of the address's query, or "".
std::string query_value(const std::string& url, const std::string& name) {
  // The separator is part of the search key, so a name is found only where a parameter begins:
  // "state" does not match inside "xstate=". In "auth?client_id=a&state=b" the search for
  // "?state=" finds nothing and the one for "&state=" gives "b".
  for (const char separator : {'?', '&'}) {
    const std::string key = separator + name + "=";
    if (const auto at = url.find(key); at != std::string::npos) {
      const auto begin = at + key.size();
      // For the last parameter no '&' follows, so find gives npos and npos - begin is still a very
      // large count; substr cuts it at the end of the string.
      return url.substr(begin, url.find('&', begin) - begin);
    }
  }
  return "";
}

// googletest builds a new fixture for each test, so each has its own directory, port and keys
// file, and no token store until the test writes one. The programs run with that directory as
// their working directory, which is why the relative secrets/ paths in the expected texts lead to
// files under dir.
class SetupCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is chosen before the keys file is written because redirect_uri carries it. It is
    // only picked here, not held: the program, or a PortHolder in the test, binds it later.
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
    // The default locations secrets/keys.json and secrets/tokens.json are relative, so the working
    // directory decides which files the program uses.
    o.cwd = dir.path();
    o.env = std::move(env);
    return o;
  }

  // Runs the ordinary program to its end and returns both outputs and the exit status. It suits
  // runs that stop by themselves; a connect that gets as far as waiting for the browser needs
  // start_connect instead.
  ProcessResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    return testing::run_process(KALVERO_SETUP_BIN, args, options(std::move(env)));
  }

  // Starts connect against a service address that is never contacted unless a code arrives,
  // and returns the program once it waits for the browser, with the printed consent address.
  std::pair<ChildProcess, std::string> start_connect(const std::string& company = "Demo AB") {
    auto child = ChildProcess::start(KALVERO_SETUP_SANDBOX_BIN,
                                     {"connect", company, "--scope", "bookkeeping"},
                                     options({{"KALVERO_SANDBOX_URL", "http://127.0.0.1:9"}}));
    // Tests send their requests as soon as this returns, so they count on the program already
    // listening when it prints this text. What is read here is not lost: the result of wait()
    // later holds the whole output from the start.
    const std::string out = child.read_until("Väntar på svar på");
    return {std::move(child), testing::indented_address(out, "http://")};
  }

  TempDir dir;
  int port = 0;
};

TEST_F(SetupCli, HelpForNoArgumentsHelpAndItsFlags) {
  // The last list shows that words after help are not checked: "--x" is accepted here, while the
  // other commands refuse an option they do not know.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"help"}, {"--help"}, {"-h"}, {"help", "--x"}}) {
    const auto result = run(args);
    EXPECT_EQ(result.out, help + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

TEST_F(SetupCli, UnknownCommandWordsAndArgumentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    // The text between "Fel: " and the final line break; the loop adds both.
    std::string error;
  };
  const Case cases[] = {
      {{"Help"}, "okänt kommando \"Help\" - se: kalvero-setup help"},
      {{"Connect", "x"}, "okänt kommando \"Connect\" - se: kalvero-setup help"},
      {{"-v"}, "okänt kommando \"-v\" - se: kalvero-setup help"},
      {{"lista\x1b[2J"}, "okänt kommando \"lista\\u{1b}[2J\" - se: kalvero-setup help"},
      {{"list", "--all"}, "okänt argument \"--all\" - se: kalvero-setup help"},
      {{"refresh", "Demo AB", "--force"}, "okänt argument \"--force\" - se: kalvero-setup help"},
      {{"remove", "Demo AB", "x", "--"}, "okänt argument \"--\" - se: kalvero-setup help"},
      {{"connect", "Demo AB", "--scop", "bookkeeping"},
       "okänt argument \"--scop\" - se: kalvero-setup help"},
      {{"connect", "Demo AB", "--scope", "bookkeeping", "--paste=ja"},
       "okänt argument \"--paste=ja\" - se: kalvero-setup help"},
      // The company stays element 1 whatever it holds, and so is the value after --scope.
      {{"refresh", "--force"}, "--force är inte kopplat - kör 'connect' först"},
      {{"remove", "--all"}, "--all är inte kopplat - det finns inget att ta bort"},
      // Arguments that do not begin with "--" are still ignored.
      {{"refresh", "Demo AB", "extra"}, "Demo AB är inte kopplat - kör 'connect' först"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto result = run(c.args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
  }
  // A refused command must not leave a token store behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets/tokens.json"));
}

TEST_F(SetupCli, OptionsAreCheckedPerCommandBeforeAnyFileIsRead) {
  // The keys file is missing: a command that gets past its arguments fails on it.
  const std::string no_keys = "\nFel: saknas.json: No such file or directory\n\nSkapa filen";
  struct Case {
    std::vector<std::string> args;
    // Only the beginning is compared, since the message about the missing keys file goes on with
    // instructions after "Skapa filen".
    std::string err_start;
  };
  // Two outcomes tell the cases apart: the missing keys file means that the arguments were
  // accepted, and "okänt argument" means that they were not. With --scope a --scope --x, "a" is
  // the value of the first --scope, the second one is accepted as a known option, and "--x" is
  // then checked by itself and refused.
  const Case cases[] = {
      // The word after the first --scope is its value, whatever it holds, even when the company
      // itself is --scope.
      {{"connect", "--scope", "--paste=ja"}, no_keys},
      {{"connect", "Demo AB", "--scope", "--x"}, no_keys},
      {{"connect", "Demo AB", "--paste", "--scope", "bookkeeping", "x", "--paste"}, no_keys},
      // A later --scope takes no value of its own.
      {{"connect", "Demo AB", "--scope", "a", "--scope", "--x"},
       "\nFel: okänt argument \"--x\" - se: kalvero-setup help\n"},
      // An unknown option comes before the missing scope.
      {{"connect", "Demo AB", "--x", "--scope"},
       "\nFel: okänt argument \"--x\" - se: kalvero-setup help\n"},
      // The options of one command are unknown to the others.
      {{"refresh", "Demo AB", "--scope", "bookkeeping"},
       "\nFel: okänt argument \"--scope\" - se: kalvero-setup help\n"},
      {{"list", "--paste"}, "\nFel: okänt argument \"--paste\" - se: kalvero-setup help\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // No file with this name exists in the test's directory. A run that reports an argument error
    // instead of the missing file has therefore checked its arguments first.
    const auto result = run(c.args, {{"KALVERO_KEYS", "saknas.json"}});
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets/tokens.json"));
}

TEST_F(SetupCli, ConnectArgumentErrorsComeBeforeAnythingIsBound) {
  // The same text is expected when --scope is left out and when it stands last without a value.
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
    // The keys file from SetUp is valid here, so these errors can come only from the arguments or,
    // for the unknown company, from the store that does not exist yet.
    const auto result = run(c.args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
  }
}

TEST_F(SetupCli, ConnectFailsBeforeTheBrowserWhenTheStoreIsUnreadable) {
  // An empty file is not the same as a missing one: a missing store reads as one without
  // companies, while an empty file is invalid JSON and stops the command. Standard output stays
  // empty, so no consent address was offered for tokens that could not have been saved.
  testing::write_file(dir / "secrets/tokens.json", "");
  const auto result = run({"connect", "Demo AB", "--scope", "bookkeeping"});
  EXPECT_EQ(result.out, "");
  // The wording after the prefix describes the JSON error in detail and is left unchecked.
  EXPECT_TRUE(result.err.starts_with("\nFel: secrets/tokens.json: ogiltig JSON: ")) << result.err;
  EXPECT_EQ(result.status, 1);
}

// A company connected under another spelling (case, composition, spaces around) is refused
// before the consent address is printed, naming the spelling that is connected; the same
// spelling connects again as before.
TEST_F(SetupCli, ConnectRefusesAnotherSpellingOfAConnectedCompany) {
  const auto store_of = [](const std::vector<std::string>& names) {
    std::string pairs;
    for (const auto& name : names) {
      pairs += std::string(pairs.empty() ? "" : ", ") + "\"" + name +
               "\": {\"access_token\": \"a\", \"refresh_token\": \"r\", "
               "\"expires_at\": \"2200-01-01T00:00:00Z\", \"scope\": \"bookkeeping\"}";
    }
    return "{\"tenants\": {" + pairs + "}}";
  };
  // `command`: the line that connects the spelling in use; a name no shell can take gives the
  // sentence that says so.
  const auto refused = [](const std::string& typed, const std::string& connected,
                          const std::string& command = "") {
    // Both names arrive already quoted and escaped, just as the message shows them. The suggested
    // command names the connected spelling, not the typed one, because following it must not
    // create a second entry for the same company.
    return "\nFel: " + typed + " och " + connected +
           " är samma företag med två stavningar, och " + connected +
           " är redan kopplat - ingen ny koppling gjordes.\nJournalen skiljer på stavningarna, så "
           "samma Z-rapport skulle kunna bokföras två gånger. Koppla om med stavningen som redan "
           "används:\n  " +
           (command.empty() ? "kalvero-setup connect " + connected + " --scope \"bookkeeping\""
                            : command) +
           "\n";
  };
  struct Case {
    std::vector<std::string> connected;  // as JSON string contents
    std::string typed;
    std::string error;
  };
  // The typed names differ from the connected one in case, in a combining accent (e followed by
  // U+0301), in outer or repeated spaces, in a no-break space and in a zero-width space. The
  // literal is split after \xA0 because a hex escape takes in every hex digit that follows, and
  // the A and B of "AB" are such digits. In the case with two connected spellings, "KAFÉ AB" is
  // listed before "Kafé AB" because the byte for 'A' is lower than that for 'a'.
  const Case cases[] = {
      {{"Kafé AB", "Demo AB"}, "KAFÉ AB", refused("\"KAFÉ AB\"", "\"Kafé AB\"")},
      {{"Kafé AB"}, "Kafe\xCC\x81 AB", refused("\"Kafe\\u{301} AB\"", "\"Kafé AB\"")},
      {{"Kafé AB"}, " Kafé AB ", refused("\" Kafé AB \"", "\"Kafé AB\"")},
      {{"Kafé AB"}, "Kafé\xC2\xA0" "AB", refused("\"Kafé\\u{a0}AB\"", "\"Kafé AB\"")},
      {{"Kafé AB"}, "Kaf\xE2\x80\x8B" "é AB", refused("\"Kaf\\u{200b}é AB\"", "\"Kafé AB\"")},
      {{"Kafé AB"}, "Kafé   AB", refused("\"Kafé   AB\"", "\"Kafé AB\"")},
      // Connected under both spellings: the one typed is connected too.
      {{"Kafé AB", "KAFÉ AB"}, "Kafé AB", refused("\"Kafé AB\"", "\"KAFÉ AB\"")},
      {{"Kafé AB", "KAFÉ AB"}, "kafé ab",
       "\nFel: \"kafé ab\" är samma företag som de här stavningarna, som redan är kopplade - ingen "
       "ny koppling gjordes.\n  \"KAFÉ AB\"\n  \"Kafé AB\"\nJournalen skiljer på stavningarna, så "
       "samma Z-rapport skulle kunna bokföras två gånger. Koppla om med den stavning som står i "
       "journalen och ta bort de andra med kalvero-setup remove.\n"},
      // Names from the store and the operator are shown escaped.
      {{"Kafé\\u001b AB"}, "KAFÉ\x1b AB",
       refused("\"KAFÉ\\u{1b} AB\"", "\"Kafé\\u{1b} AB\"",
               "(inget kommando att klistra in: ett namn på raden går inte att skriva säkert på en "
               "kommandorad)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string store = store_of(c.connected);
    testing::write_file(dir / "secrets/tokens.json", store);
    // The refusal has to come in both modes, with the listener and with a pasted address.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"connect", c.typed, "--scope", "bookkeeping"},
          {"connect", c.typed, "--scope", "bookkeeping", "--paste"}}) {
      const auto result = run(args);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, c.error);
      EXPECT_EQ(result.status, 1);
    }
    // Compared byte for byte: a refused connect must not even rewrite the store in another layout.
    EXPECT_EQ(testing::read_file(dir / "secrets/tokens.json"), store);
  }

  // "Kafé HB" is a different company, not another spelling, so its presence must not block "Kafé
  // AB". The exact spelling of a connected company gets through to the consent address.
  testing::write_file(dir / "secrets/tokens.json", store_of({"Kafé AB", "Kafé HB", "Demo AB"}));
  auto child = ChildProcess::start(KALVERO_SETUP_SANDBOX_BIN,
                                   {"connect", "Kafé AB", "--scope", "bookkeeping"},
                                   options({{"KALVERO_SANDBOX_URL", "http://127.0.0.1:9"}}));
  const std::string waiting = child.read_until("Väntar på svar på");
  // Only the start is compared, since the rest of the address holds a state that differs between
  // runs. No answer is sent, so the store is left alone.
  EXPECT_TRUE(waiting.starts_with("Öppna den här adressen och godkänn kopplingen för Kafé AB:\n\n"
                                  "  http://127.0.0.1:9/oauth-v1/auth?client_id=sandbox-client&"))
      << waiting;
}

TEST_F(SetupCli, ConnectReportsAPortInUse) {
  const testing::PortHolder blocker(port);
  // This has to be an ASSERT: if the port were not held, the program could bind it and wait for a
  // browser, and run would not return.
  ASSERT_TRUE(blocker.held());
  const auto result = run({"connect", "Demo AB", "--scope", "bookkeeping"});
  // The port is bound before the consent address is printed, so nobody is asked to approve a
  // connection whose answer could not be received.
  EXPECT_EQ(result.out, "");
  // The system's text for the error: Wine has none for Winsock's, and the program names the
  // number.
  const std::string in_use =
      testing::windows_programs() ? "Windows-fel 10048" : "Address already in use";
  EXPECT_EQ(result.err, "\nFel: kunde inte lyssna på port " + std::to_string(port) + " (" +
                            in_use + ").\nPorten kommer från redirect_uri i "
                            "secrets/keys.json. Stäng det som använder\nporten, eller registrera "
                            "en annan redirect-URI hos Kalvero.\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(SetupCli, ConnectPrintsTheConsentAddressAndHandlesADenial) {
  auto [child, url] = start_connect();
  const std::string state = query_value(url, "state");
  // The state is new for each run, so the test checks its form, 32 lowercase hex digits, and then
  // puts the value found into the expected address.
  EXPECT_TRUE(testing::is_lower_hex(state, 32, 32)) << state;
  // The redirect address is percent-encoded as a query value: ":" becomes %3A and "/" becomes %2F.
  EXPECT_EQ(url, "http://127.0.0.1:9/oauth-v1/auth?client_id=sandbox-client&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                     std::to_string(port) + "%2Fcallback&scope=bookkeeping&state=" + state +
                     "&access_type=offline&response_type=code");

  // The reason phrase is "OK" whatever the status code, so these lines expect "404 OK" and "400
  // OK". Neither request ends the wait: the later ones are still answered by the same run.
  EXPECT_TRUE(get(port, "/favicon.ico").starts_with("HTTP/1.1 404 OK\r\n"));
  EXPECT_TRUE(get(port, "/callback").starts_with("HTTP/1.1 400 OK\r\n"));
  // A denial from some other local page, without this run's state, ends nothing.
  for (const std::string foreign : {"/callback?error=access_denied", "/callback?error=x&state=0"}) {
    // The first address has no state and the second has a wrong one. Both get a 400 and the
    // program goes on listening, otherwise any page that can reach the port could cancel the
    // connection.
    const std::string answer = get(port, foreign);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("<p>Svaret hörde inte till den här kopplingen (state stämde inte).</p>"))
        << answer;
  }
  // This request carries the right state, so it ends the run. Decoding turns %1b into the escape
  // character, %5B into "[" and "+" into a space, which gives the description expected in the
  // error text below.
  const std::string page = get(port, "/callback?error=access_denied&error_description=Nekad%1b%5B2J+av&state=" + state);
  // The page shows the error code but not the description; that one appears only on the program's
  // standard error.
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

TEST_F(SetupCli, ConnectRefusesARedirectAddressItCannotReceive) {
  struct Case {
    std::string redirect_uri;
    std::string error;
  };
  // Gives the message for an address that is well formed but that the listener cannot serve.
  const auto refused = [](const std::string& uri) {
    return "redirect_uri \"" + uri +
           "\" kan inte tas emot här: den måste börja med http://localhost:PORT eller "
           "http://127.0.0.1:PORT, där PORT är 1-65535 (t.ex. http://localhost:8099/callback)";
  };
  // The refused forms are https, a missing port, port 0, an IPv6 loopback address and a host other
  // than localhost or 127.0.0.1. The last two cases fail earlier, when the keys file is checked:
  // the scheme is matched in lowercase only, and "80a" is not a number.
  const Case cases[] = {
      {"https://localhost:8099/callback", refused("https://localhost:8099/callback")},
      {"http://localhost/callback", refused("http://localhost/callback")},
      {"http://127.0.0.1:0/callback", refused("http://127.0.0.1:0/callback")},
      {"http://[::1]:8099/callback", refused("http://[::1]:8099/callback")},
      {"http://example.com:8099/callback", refused("http://example.com:8099/callback")},
      // The checks of the keys file come first, with their own texts.
      {"HTTP://localhost:8099/callback",
       "redirect_uri måste börja med http:// eller https:// (är \"HTTP://localhost:8099/callback\")"},
      {"http://localhost:80a/cb", "ogiltig port i redirect_uri \"http://localhost:80a/cb\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect_uri);
    write_keys(c.redirect_uri);
    // With --paste nothing would be bound, yet the address is held to the same rule.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"connect", "Demo AB", "--scope", "bookkeeping"},
          {"connect", "Demo AB", "--scope", "bookkeeping", "--paste"}}) {
      const auto result = run(args);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
      EXPECT_EQ(result.status, 1);
    }
  }
}

TEST_F(SetupCli, ConnectShowsOutsideTextEscaped) {
  // A company typed with an escape sequence, a redirect address with a right-to-left override.
  write_keys("http://127.0.0.1:" + std::to_string(port) + "/cb\\u202e");
  auto [child, url] = start_connect("Demo\x1b[2J AB");
  get(port, "/cb\xE2\x80\xAE?code=abc&state=0123");
  const auto result = child.wait();
  EXPECT_EQ(result.out, "Öppna den här adressen och godkänn kopplingen för Demo\\u{1b}[2J AB:\n\n  " +
                            url + "\n\nVäntar på svar på http://127.0.0.1:" + std::to_string(port) +
                            "/cb\\u{202e} ...\n");
  EXPECT_EQ(result.err, "\nFel: svaret hörde inte till den här körningen (state stämde inte) - avbryter\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(SetupCli, ConnectWithPasteReadsOneAddressAndBindsNothing) {
  // The listener's port is taken: a pasted address needs no listener.
  const testing::PortHolder blocker(port);
  // Without the port held, the runs below would prove nothing about --paste doing without a
  // listener.
  ASSERT_TRUE(blocker.held());

  const std::string again = " - klistra in adressen som webbläsaren visar efter godkännandet";
  const std::string callback = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  struct Case {
    std::string input;
    std::string error;
  };
  // Only the first line counts: the second case begins with a line break, so its valid address on
  // line two is not read. A trailing \r and a missing final line break are both accepted. Path and
  // code are checked before the state: "/annan" has no state and "?state=x" has a wrong one, yet
  // each gets its own message. The code of 9000 characters takes the address over the limit of
  // 8192 bytes.
  const Case cases[] = {
      {"", "ingen adress angavs" + again},
      {"\n" + callback + "?code=x&state=y\n", "ingen adress angavs" + again},
      {callback + "?error=access_denied\n",
       "svaret hörde inte till den här körningen (state stämde inte) - avbryter"},
      {callback + "?code=abc&state=0123\r\n",
       "svaret hörde inte till den här körningen (state stämde inte) - avbryter"},
      {"http://127.0.0.1:" + std::to_string(port) + "/annan?code=abc\n",
       "adressen går inte till \"/callback\"" + again},
      {callback + "?state=x", "adressen saknar 'code'" + again},
      {callback + "?code=" + std::string(9000, 'k') + "\n",
       "adressen är längre än 8192 byte" + again},
  };
  for (const auto& c : cases) {
    // Keeps the 9000-character input from filling the failure report.
    SCOPED_TRACE(c.input.substr(0, 80));
    ProcessOptions o = options({{"KALVERO_SANDBOX_URL", "http://127.0.0.1:9"}});
    o.stdin_data = c.input;
    const auto result = testing::run_process(
        KALVERO_SETUP_SANDBOX_BIN, {"connect", "Demo AB", "--scope", "bookkeeping", "--paste"}, o);
    // The address holds this run's random state, so it is taken from the output and put back into
    // the expected text. The check that it is not empty keeps a missing address from being
    // reported only as a long text difference.
    const std::string address =
        testing::indented_address(result.out, "http://127.0.0.1:9/oauth-v1/auth?");
    EXPECT_FALSE(address.empty()) << result.out;
    EXPECT_EQ(result.out,
              "Öppna den här adressen och godkänn kopplingen för Demo AB:\n\n"
              "  " + address + "\n\n"
              "När du har godkänt försöker webbläsaren öppna " + callback +
              " och visar ett fel - det är väntat.\n"
              "Klistra in adressen från webbläsarens adressfält här och tryck Enter:\n");
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets/tokens.json"));
}

TEST_F(SetupCli, ConnectRefusesAnAnswerWithAnotherState) {
  auto [child, url] = start_connect();
  // The browser gets a 200 even though the state is wrong; the refusal shows in the error text and
  // the exit status. Unlike a denial with a wrong state, which is ignored, an answer with a code
  // and a wrong state ends the run.
  EXPECT_TRUE(get(port, "/callback?code=abc&state=0123").starts_with("HTTP/1.1 200 OK\r\n"));
  const auto result = child.wait();
  EXPECT_EQ(result.err, "\nFel: svaret hörde inte till den här körningen (state stämde inte) - avbryter\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets/tokens.json"));
}

TEST_F(SetupCli, ListShowsCompaniesInByteOrder) {
  // No store has been written yet: a missing file is reported as no connected companies, not as an
  // error.
  EXPECT_EQ(run({"list"}).out, "Inga företag kopplade än (secrets/tokens.json).\n");
  testing::write_file(dir / "secrets/tokens.json",
                      "{\"tenants\": {"
                      "\"Åre AB\": {\"access_token\": \"a1\", \"refresh_token\": \"r1\", \"expires_at\": \"2001-02-03T04:05:06.5+01:00\"},"
                      "\"Zeta AB\": {\"access_token\": \"a2\", \"refresh_token\": \"r2\", \"expires_at\": \"2200-01-01T00:00:00Z\", \"scope\": \"bookkeeping\"}}}");
  const auto result = run({"list"}, {{"KALVERO_TOKENS", "secrets/tokens.json"}});
  // "Åre AB" comes first in the file but last in the list: in UTF-8 "Å" begins with the byte 0xC3,
  // which is above "Z" at 0x5A. Times are converted to UTC, so 04:05:06.5+01:00 becomes
  // 03:05:06.500+00:00. A company stored without a scope gets no scope line.
  EXPECT_EQ(result.out,
            "Kopplade företag (secrets/tokens.json):\n\n"
            "  Zeta AB\n"
            "    giltig till: 2200-01-01T00:00:00+00:00  [ok]\n"
            "    scope:       bookkeeping\n"
            "  Åre AB\n"
            "    giltig till: 2001-02-03T03:05:06.500+00:00  [token utgången - kör refresh]\n");
  EXPECT_EQ(result.status, 0);
  // An access token must not appear in the listing.
  EXPECT_EQ(result.out.find("a1"), std::string::npos);
}

// A device as the token store: the Windows programs refuse it by name, for reading as for
// writing; on Linux the names are ordinary files.
TEST_F(SetupCli, ATokenStoreAtADeviceNameIsRefusedByTheWindowsPrograms) {
  // The names cover a bare device, one in lowercase with a directory and an extension, one ending
  // in "$", and a COM name with a superscript digit.
  for (const std::string location : {"AUX", "secrets/nul.json", "CONOUT$", "secrets/COM¹"}) {
    SCOPED_TRACE(location);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"remove", "Demo AB"}}) {
      const auto result = run(args, {{"KALVERO_TOKENS", location}});
      if (testing::windows_programs()) {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "\nFel: " + location +
                                  ": är ett enhetsnamn i Windows (NUL, CON, AUX, COM1 ...), inte "
                                  "en fil - välj ett annat namn\n");
        EXPECT_EQ(result.status, 1);
      } else if (args[0] == "list") {
        // No file with this name has been created in the test's directory, so the store counts as
        // empty.
        EXPECT_EQ(result.out, "Inga företag kopplade än (" + location + ").\n");
        EXPECT_EQ(result.status, 0) << result.err;
      } else {
        // Read as an empty store: the company is not there to remove.
        EXPECT_EQ(result.err.find("enhetsnamn"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("är inte kopplat"), std::string::npos) << result.err;
      }
    }
  }
}

TEST_F(SetupCli, ListShowsNamesAndScopesEscaped) {
  testing::write_file(dir / "secrets/tokens.json",
                      "\xEF\xBB\xBF{\"tenants\": {"
                      "\"Kafé\\u001b]0;x\\u0007\\nAB\": {\"access_token\": \"a1\", \"refresh_token\": \"r1\", "
                      "\"expires_at\": \"2200-01-01T00:00:00Z\", \"scope\": \"book\\u202ekeeping\"}}}");
  const auto result = run({"list"});
  EXPECT_EQ(result.out,
            "Kopplade företag (secrets/tokens.json):\n\n"
            "  Kafé\\u{1b}]0;x\\u{7}\\nAB\n"
            "    giltig till: 2200-01-01T00:00:00+00:00  [ok]\n"
            "    scope:       book\\u{202e}keeping\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

TEST_F(SetupCli, RemoveTakesOneCompanyOutOfTheStore) {
  const std::string pair = "{\"access_token\": \"a\", \"refresh_token\": \"r\", \"expires_at\": "
                           "\"2200-01-01T00:00:00Z\", \"scope\": \"bookkeeping\"}";
  testing::write_file(dir / "secrets/tokens.json", "\xEF\xBB\xBF{\"tenants\": {\"Demo AB\": " + pair +
                                                       ", \"Kafé\\u001b AB\": " + pair + "}}");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    std::vector<std::string> left;  // companies in the store afterwards
  };
  // The cases share one store and depend on their order: the third removes the company, and the
  // fourth repeats it to show that it is gone. Unlike the spelling check in connect, remove wants
  // the exact name, so "demo ab" leaves "Demo AB" in place.
  const Case cases[] = {
      {{"remove"}, "", "\nFel: ange vilket företag\n", {"Demo AB", "Kafé\x1b AB"}},
      {{"remove", "demo ab"}, "", "\nFel: demo ab är inte kopplat - det finns inget att ta bort\n",
       {"Demo AB", "Kafé\x1b AB"}},
      {{"remove", "Kafé\x1b AB"},
       "Kafé\\u{1b} AB är borttaget ur secrets/tokens.json.\n"
       "Kalvero visar integrationen för företaget tills kopplingen återkallas där.\n",
       "",
       {"Demo AB"}},
      {{"remove", "Kafé\x1b AB"}, "",
       "\nFel: Kafé\\u{1b} AB är inte kopplat - det finns inget att ta bort\n", {"Demo AB"}},
      {{"remove", "Demo AB"},
       "Demo AB är borttaget ur secrets/tokens.json.\n"
       "Kalvero visar integrationen för företaget tills kopplingen återkallas där.\n",
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + c.err);
    const auto result = run(c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.err.empty() ? 0 : 1);
    // Loaded after each case, also the failed ones, to show that an error leaves the remaining
    // companies untouched.
    auto store = credentials::TokenStore::load(dir / "secrets/tokens.json");
    ASSERT_TRUE(store) << store.error();
    std::vector<std::string> left;
    // The names are collected in the store's own order, and the comparison depends on it, so the
    // expected lists must have "Demo AB" before "Kafé".
    for (const auto& [name, tokens] : store->tenants) left.push_back(name);
    EXPECT_EQ(left, c.left);
  }
  // Saved without the byte order mark and in the store's own layout.
  EXPECT_EQ(testing::read_file(dir / "secrets/tokens.json"), "{\n  \"tenants\": {}\n}");
}

TEST_F(SetupCli, RemoveWorksUnderTheStoreLock) {
  const std::string pair =
      "{\"access_token\": \"a\", \"refresh_token\": \"r\", \"expires_at\": \"2200-01-01T00:00:00Z\"}";
  testing::write_file(dir / "secrets/tokens.json", "{\"tenants\": {\"Demo AB\": " + pair + "}}");
  // An optional lets the test release the lock in the middle, at a moment it chooses, instead of
  // at the end of a scope.
  std::optional<credentials::StoreLock> held;
  {
    auto lock = credentials::StoreLock::acquire(dir / "secrets/tokens.json");
    ASSERT_TRUE(lock) << lock.error();
    held.emplace(std::move(*lock));
  }
  // The program starts while the lock is held, so its removal cannot go ahead until the test lets
  // go.
  auto child = ChildProcess::start(KALVERO_SETUP_BIN, {"remove", "Demo AB"}, options());
  // Another run connects a company while it holds the lock; the removal reads the store only
  // after that, so the new company stays.
  testing::write_file(dir / "secrets/tokens.json",
                      "{\"tenants\": {\"Demo AB\": " + pair + ", \"Ny AB\": " + pair + "}}");
  // The release has to come after the store is rewritten and before wait(): with the lock still
  // held, the program could not finish and the test would hang.
  held.reset();
  const auto result = child.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  auto store = credentials::TokenStore::load(dir / "secrets/tokens.json");
  ASSERT_TRUE(store) << store.error();
  EXPECT_FALSE(store->tenants.contains("Demo AB"));
  // If the program had read the store before it got the lock, it would have written back the old
  // contents and lost this company.
  EXPECT_TRUE(store->tenants.contains("Ny AB"));
}

}  // namespace
}  // namespace kalvero
