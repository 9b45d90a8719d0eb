#include "oauth.h"

#include "endpoints.h"
#include "testing.h"
#include "text.h"
#include "timestamp.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace kalvero {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Codecs

TEST(OauthCodecs, Urlencode) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b", "a%20b"},
      {"http://localhost:8099/callback", "http%3A%2F%2Flocalhost%3A8099%2Fcallback"},
      {"Å", "%C3%85"},
      {"*+&=?#%", "%2A%2B%26%3D%3F%23%25"},
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(oauth::urlencode(input), expected);
  }
}

TEST(OauthCodecs, Urldecode) {
  const std::pair<std::string, std::string> cases[] = {
      {"%41%2x+b", "A%2x b"},
      {"Nekad+av%20anv%C3%A4ndaren", "Nekad av användaren"},
      {"%c3%a5%C3%A5", "åå"},
      {"a+b%2B", "a b+"},
      {"%", "%"},
      {"%4", "%4"},
      {"abc%", "abc%"},
      {"%%41", "%A"},
      {"%g1", "%g1"},
      {"%00", std::string("\0", 1)},
      {"%FF", "\xEF\xBF\xBD"},    // a lone invalid byte becomes U+FFFD
      {"a%C3", "a\xEF\xBF\xBD"},  // a cut-off sequence too
      {"\xFF", "\xEF\xBF\xBD"},   // raw invalid bytes as well
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(oauth::urldecode(input), expected);
  }
}

TEST(OauthCodecs, ParseQuery) {
  struct Case {
    std::string query;
    oauth::QueryMap expected;
  };
  const Case cases[] = {
      {"", {}},
      {"&&", {}},
      {"code", {{"code", ""}}},
      {"&code=x&", {{"code", "x"}}},
      {"code=a&state=b", {{"code", "a"}, {"state", "b"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"%61=1&a=2", {{"a", "2"}}},  // names compare decoded
      {"a=b=c", {{"a", "b=c"}}},
      {"=v", {{"", "v"}}},
      {"state=a+b%21&x", {{"state", "a b!"}, {"x", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(oauth::parse_query(c.query), c.expected);
  }
}

TEST(OauthCodecs, FormEncode) {
  struct Case {
    oauth::GrantForm form;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"", ""}}, "="},
      {{{"grant_type", "authorization_code"},
        {"code", "a b/c"},
        {"redirect_uri", "http://localhost:8099/callback"}},
       "grant_type=authorization_code&code=a+b%2Fc&redirect_uri=http%3A%2F%2Flocalhost%3A8099%"
       "2Fcallback"},
      {{{"x", "*-._~+&="}}, "x=*-._%7E%2B%26%3D"},
      {{{"namn", "å"}}, "namn=%C3%A5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(oauth::form_encode(c.form), c.expected);
  }
}

TEST(OauthCodecs, RandomStateIs128BitsOfHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string state = oauth::random_state();
    ASSERT_EQ(state.size(), 32u) << state;
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
    seen.insert(state);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(OauthCodecs, MaskTokenValues) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"access_token":"a","refresh_token":"b","x":"c"})",
       R"({"access_token":"***","refresh_token":"***","x":"c"})"},
      {R"({ "access_token" : "a b" , "y" : 1 })", R"({ "access_token" : "***" , "y" : 1 })"},
      {R"({"access_token":"a\"b\\","y":1})", R"({"access_token":"***","y":1})"},
      {R"({"data":{"refresh_token":"z"}})", R"({"data":{"refresh_token":"***"}})"},
      {R"({"access_token":["s1"],"refresh_token":{"v":"s2"},"expires_in":1})",
       R"({"access_token":***,"refresh_token":***,"expires_in":1})"},
      {R"({"access_token":12345})", R"({"access_token":***})"},
      {R"({"access_token":"abc)", R"({"access_token":"***")"},  // cut-off body
      {R"({"access\u005ftoken":"s"})", R"({"access\u005ftoken":"***"})"},
      {R"({"access_token":"a","access_token":"b"})",
       R"({"access_token":"***","access_token":"***"})"},
      {R"({"name":"access_token"})", R"({"name":"access_token"})"},
      {R"(["access_token","s"])", R"(["access_token","s"])"},
      {R"({"access_token")", R"({"access_token")"},
      {R"({"access_token":)", R"({"access_token":)"},
      {"<html>access_token</html>", "<html>access_token</html>"},
      {"", ""},
      // Any member whose name holds "token", in any letter case.
      {R"({"token_type":"bearer","Access_Token":"a","id":"t"})",
       R"({"token_type":"***","Access_Token":"***","id":"t"})"},
      // Form-encoded answers, and name=value pieces in free text.
      {"access_token=AT&refresh_token=RT&expires_in=3600",
       "access_token=***&refresh_token=***&expires_in=3600"},
      {"refresh%5Ftoken=r%2B1&x=1", "refresh%5Ftoken=***&x=1"},
      {"fel: Invalid+refresh_token=abc123 mottogs", "fel: Invalid+refresh_token=*** mottogs"},
      {"error_description=refresh_token=abc", "error_description=refresh_token=***"},
      {"<p>id_token=abc&amp;x</p>", "<p>id_token=***&amp;x</p>"},
      {"<a href=\"x?access_token=abc\">", "<a href=\"x?access_token=***\">"},
      {"access_token=&x=1", "access_token=&x=1"},
      {"tokens=a==&b=1", "tokens=***&b=1"},
      {"a=1&b=token", "a=1&b=token"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(oauth::mask_token_values(input), expected);
  }
}

TEST(OauthCodecs, MaskTokenValuesReportsWhatItHid) {
  std::vector<std::string> found;
  const std::string masked = oauth::mask_token_values(
      R"({"access_token":"a\"b","n":1,"refresh_token":42} x refresh_token=r%2Bt&y=2)", &found);
  EXPECT_EQ(masked, R"({"access_token":"***","n":1,"refresh_token":***} x refresh_token=***&y=2)");
  // As written and decoded, so that the same value can be hidden wherever else it stands.
  EXPECT_EQ(found, (std::vector<std::string>{R"(a\"b)", R"(a"b)", "42", "r%2Bt", "r+t"}));
}

// ---------------------------------------------------------------------------------------------
// Consent address and the listener's answers

credentials::Keys test_keys() {
  return credentials::Keys{"klient:1", "hemlis åäö", "http://localhost:8099/callback"};
}

TEST(OauthConsent, AuthorizeUrl) {
  const auto keys = test_keys();
  EXPECT_EQ(oauth::authorize_url(keys, "https://apps.example", "bookkeeping", "0a1b"),
            "https://apps.example/oauth-v1/auth?client_id=klient%3A1&redirect_uri=http%3A%2F%2F"
            "localhost%3A8099%2Fcallback&scope=bookkeeping&state=0a1b&access_type=offline&"
            "response_type=code");
  EXPECT_TRUE(
      oauth::authorize_url(keys, "https://a", "bookkeeping invoice", "s")
          .ends_with(
              "&scope=bookkeeping%20invoice&state=s&access_type=offline&response_type=code"));
}

TEST(OauthConsent, ResponseBytes) {
  EXPECT_EQ(oauth::response_bytes(404, "Not found"),
            "HTTP/1.1 404 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 53\r\n"
            "Connection: close\r\n\r\n<!doctype html><meta charset=\"utf-8\"><p>Not found</p>");
  // Length in bytes (å is two), the three characters escaped, others kept.
  const std::string page = "<!doctype html><meta charset=\"utf-8\"><p>&lt;å&amp;&gt;\"'</p>";
  EXPECT_EQ(oauth::response_bytes(200, "<å&>\"'"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
}

// ---------------------------------------------------------------------------------------------
// await_callback, driven by a client thread

// The client side's sockets, as the system has them.
#ifdef _WIN32
using ClientSocket = SOCKET;
constexpr int shut_write = SD_SEND;
constexpr int shut_both = SD_BOTH;
constexpr int no_signal = 0;  // no signal for a gone peer here
void close_socket(ClientSocket fd) { ::closesocket(fd); }
int last_socket_error() { return ::WSAGetLastError(); }

ClientSocket new_socket() {
  WSADATA data{};
  ::WSAStartup(MAKEWORD(2, 2), &data);
  return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}
#else
using ClientSocket = int;
constexpr int shut_write = SHUT_WR;
constexpr int shut_both = SHUT_RDWR;
constexpr int no_signal = MSG_NOSIGNAL;
void close_socket(ClientSocket fd) { ::close(fd); }
int last_socket_error() { return errno; }
ClientSocket new_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
#endif

// A connected socket (or, when connecting fails and that is allowed, a socket that fails every
// later call).
ClientSocket connect_to(std::uint16_t port, bool may_fail = false) {
  const ClientSocket fd = new_socket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && !may_fail) {
    ADD_FAILURE() << "connect: error " << last_socket_error();
  }
  return fd;
}

void send_all(ClientSocket fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), static_cast<int>(bytes.size()), no_signal);
    if (n <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the peer sends until it closes the connection; `reset` tells whether it ended
// with a reset instead of an orderly close.
std::string read_all(ClientSocket fd, bool* reset = nullptr) {
  std::string out;
  char chunk[4096];
  while (true) {
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      if (reset != nullptr) {
        *reset = n < 0;
      }
      return out;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

// One connection of a browser-like client.
struct Step {
  enum class Kind {
    request,     // send the bytes, read the answer
    half_close,  // send the bytes, end the stream, read the answer
    silent,      // connect and send nothing; its answer is read after the last step
  };
  std::string bytes;
  Kind kind = Kind::request;
};

Step get(std::string_view target, std::string_view method = "GET") {
  return Step{std::string(method) + " " + std::string(target) +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n"};
}

std::string page(std::uint16_t status, std::string_view message) {
  return oauth::response_bytes(status, message);
}

const std::string closed;  // the connection was closed without an answer

struct CallbackRun {
  std::expected<oauth::CallbackResult, std::string> result;
  std::vector<std::string> answers;  // one per step
  std::vector<bool> reset;           // one per step: the connection ended with a reset
};

// Serves the steps with await_callback on the test's thread while a client thread plays them
// one after another. After the steps the client sends one more request, which a correct loop
// never reaches (it has returned): closing the listener then resets that connection. If it is
// answered, the loop did not end where it should have, and the client stops it.
CallbackRun run_callback(const std::vector<Step>& steps, std::string_view callback_path,
                         oauth::CallbackLimits limits = {}, std::string_view state = "s") {
  auto listener = oauth::Listener::bind_loopback(0);
  if (!listener) {
    ADD_FAILURE() << listener.error();
    return CallbackRun{std::unexpected(listener.error()), {}, {}};
  }
  const std::uint16_t port = listener->port();
  const auto listener_fd = static_cast<ClientSocket>(listener->socket().get());
  std::optional<oauth::Listener> owned(std::move(*listener));
  std::vector<std::string> answers(steps.size());
  std::vector<bool> reset(steps.size());
  std::thread client([&] {
    std::vector<std::pair<std::size_t, ClientSocket>> silent;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const ClientSocket fd = connect_to(port);
      send_all(fd, steps[i].bytes);
      if (steps[i].kind == Step::Kind::silent) {
        silent.emplace_back(i, fd);
        continue;
      }
      if (steps[i].kind == Step::Kind::half_close) {
        ::shutdown(fd, shut_write);
      }
      bool was_reset = false;
      answers[i] = read_all(fd, &was_reset);
      reset[i] = was_reset;
      close_socket(fd);
    }
    for (const auto& [i, fd] : silent) {
      answers[i] = read_all(fd);
      close_socket(fd);
    }
    const ClientSocket extra = connect_to(port, true);
    send_all(extra, get("/end-of-script").bytes);
    const std::string answered = read_all(extra);
    close_socket(extra);
    if (!answered.empty()) {
      // The loop went on after the last step: make its accept fail rather than wait forever.
      ::shutdown(listener_fd, shut_both);
    }
  });
  CallbackRun run{oauth::await_callback(*owned, callback_path, state, limits), {}, {}};
  owned.reset();
  client.join();
  run.answers = std::move(answers);
  run.reset = std::move(reset);
  return run;
}

const std::string code_page = "Klart. Du kan stänga fönstret och gå tillbaka till terminalen.";
const std::string missing_code_page = "Saknar 'code' - försök igen.";
const std::string foreign_denial = "Svaret hörde inte till den här kopplingen (state stämde inte).";

oauth::CallbackResult code(std::string code, std::string state) {
  return oauth::callback::Code{std::move(code), std::move(state)};
}
oauth::CallbackResult denied(std::string error, std::string description) {
  return oauth::callback::Denied{std::move(error), std::move(description)};
}

void expect_result(const std::expected<oauth::CallbackResult, std::string>& actual,
                   const oauth::CallbackResult& expected) {
  ASSERT_TRUE(actual) << actual.error();
  if (const auto* want = std::get_if<oauth::callback::Code>(&expected)) {
    const auto* got = std::get_if<oauth::callback::Code>(&*actual);
    ASSERT_NE(got, nullptr) << "expected a code, got an error "
                            << std::get<oauth::callback::Denied>(*actual).error;
    EXPECT_EQ(got->code, want->code);
    EXPECT_EQ(got->state, want->state);
  } else {
    const auto& want_denied = std::get<oauth::callback::Denied>(expected);
    const auto* got = std::get_if<oauth::callback::Denied>(&*actual);
    ASSERT_NE(got, nullptr) << "expected an error, got a code";
    EXPECT_EQ(got->error, want_denied.error);
    EXPECT_EQ(got->error_description, want_denied.error_description);
  }
}

TEST(OauthCallback, ServesRequestsUntilACodeOrAnError) {
  struct Case {
    std::string name;
    std::string path;
    std::vector<Step> steps;
    std::vector<std::string> answers;
    oauth::CallbackResult result;
  };
  const Case cases[] = {
      {"favicon first",
       "/callback",
       {get("/favicon.ico"), get("/callback?code=abc&state=s1")},
       {page(404, "Not found"), page(200, code_page)},
       code("abc", "s1")},
      {"missing code, then a code",
       "/callback",
       {get("/callback"), get("/callback?state=s"), get("/callback?code=c2")},
       {page(400, missing_code_page), page(400, missing_code_page), page(200, code_page)},
       code("c2", "")},
      {"error wins over code",
       "/callback",
       {get("/callback?code=x&error=access_denied&state=s")},
       {page(200, "Kopplingen nekades: access_denied. Du kan stänga fönstret.")},
       denied("access_denied", "")},
      {"error description decoded",
       "/callback",
       {get("/callback?error=access_denied&error_description=Nekad+av%20anv%C3%A4ndaren&state=s")},
       {page(200, "Kopplingen nekades: access_denied. Du kan stänga fönstret.")},
       denied("access_denied", "Nekad av användaren")},
      {"an error shown as text in the page",
       "/callback",
       {get("/callback?state=s&error=%3Cb%3E%26")},
       {page(200, "Kopplingen nekades: <b>&. Du kan stänga fönstret.")},
       denied("<b>&", "")},
      {"a code without a value",
       "/callback",
       {get("/callback?code")},
       {page(200, code_page)},
       code("", "")},
      {"exact path comparison",
       "/callback",
       {get("/Callback?code=x"), get("/callback/?code=x"), get("/callbackx?code=x"),
        get("/callback?"), get("/callback?code=y&state=%C3%A5")},
       {page(404, "Not found"), page(404, "Not found"), page(404, "Not found"),
        page(400, missing_code_page), page(200, code_page)},
       code("y", "å")},
      {"any method",
       "/callback",
       {get("/favicon.ico", "HEAD"), get("/callback", "POST"), get("/callback?code=p", "POST")},
       {page(404, "Not found"), page(400, missing_code_page), page(200, code_page)},
       code("p", "")},
      {"a line without a target, then one split at a no-break space",
       "/callback",
       {Step{"GET\r\n"}, Step{"GET\xC2\xA0/callback?code=nb\xC2\xA0HTTP/1.1\r\n\r\n"}},
       {page(404, "Not found"), page(200, code_page)},
       code("nb", "")},
      {"the line ends with the stream",
       "/callback",
       {Step{"GET /callback?code=eof", Step::Kind::half_close}},
       {page(200, code_page)},
       code("eof", "")},
      {"no byte at all, then a code",
       "/callback",
       {Step{"", Step::Kind::half_close}, get("/callback?code=after")},
       {closed, page(200, code_page)},
       code("after", "")},
      {"a line that is not UTF-8 is dropped; an encoded invalid byte is replaced",
       "/callback",
       {Step{"GET /callback?code=\xFF HTTP/1.1\r\n\r\n"}, get("/callback?code=%FF")},
       {closed, page(200, code_page)},
       code("\xEF\xBF\xBD", "")},
      {"a long request is read to its end before the connection closes",
       "/callback",
       {Step{"GET /favicon.ico HTTP/1.1\r\nX-Pad: " + std::string(6000, 'p') + "\r\n\r\n"},
        Step{"GET /callback?code=long HTTP/1.1\r\nX-Pad: " + std::string(6000, 'p') + "\r\n\r\n"}},
       {page(404, "Not found"), page(200, code_page)},
       code("long", "")},
      {"a denial without this run's state is refused and waiting goes on",
       "/callback",
       {get("/callback?error=access_denied"), get("/callback?error=access_denied&state=x"),
        get("/callback?error=access_denied&state=S"), get("/callback?code=c&error=e&state="),
        get("/callback?error=access_denied&state=s")},
       {page(400, foreign_denial), page(400, foreign_denial), page(400, foreign_denial),
        page(400, foreign_denial),
        page(200, "Kopplingen nekades: access_denied. Du kan stänga fönstret.")},
       denied("access_denied", "")},
      {"a code still ends the loop whatever its state",
       "/callback",
       {get("/callback?code=c&state=other")},
       {page(200, code_page)},
       code("c", "other")},
      {"a redirect address with a query is matched by its path",
       "/cb?x=1",
       {get("/cb?x=1"), get("/cb?code=q&state=s")},
       {page(400, missing_code_page), page(200, code_page)},
       code("q", "s")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CallbackRun run = run_callback(c.steps, c.path);
    expect_result(run.result, c.result);
    EXPECT_EQ(run.answers, c.answers);
    // Every answer is followed by an orderly close, so the browser keeps the page.
    for (std::size_t i = 0; i < run.answers.size(); ++i) {
      if (!run.answers[i].empty()) {
        EXPECT_FALSE(run.reset[i]) << "step " << i;
      }
    }
  }
}

TEST(OauthCallback, SlowOrOverlongConnectionsDoNotBlockTheCallback) {
  oauth::CallbackLimits limits;
  limits.line_timeout = 100ms;
  limits.max_line_bytes = 64;
  const std::string prefix = "GET /callback?code=";
  const std::string fits = prefix + std::string(64 - prefix.size() - 1, 'k') + "\n";
  ASSERT_EQ(fits.size(), 64u);

  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> answers;
    oauth::CallbackResult result;
  };
  const Case cases[] = {
      {"a silent connection times out",
       {Step{"", Step::Kind::silent}, get("/callback?code=ok")},
       {closed, page(200, code_page)},
       code("ok", "")},
      {"half a line, then silence",
       {Step{"GET /callback?co", Step::Kind::silent}, get("/callback?code=ok")},
       {closed, page(200, code_page)},
       code("ok", "")},
      {"an over-long line without an end",
       {Step{std::string(200, 'a')}, get("/callback?code=ok")},
       {closed, page(200, code_page)},
       code("ok", "")},
      {"an over-long line up to the end of the stream",
       {Step{std::string(200, 'a'), Step::Kind::half_close}, get("/callback?code=ok")},
       {closed, page(200, code_page)},
       code("ok", "")},
      {"an over-long line with an end",
       {Step{prefix + std::string(100, 'x') + " HTTP/1.1\r\n\r\n"}, get("/callback?code=ok")},
       {closed, page(200, code_page)},
       code("ok", "")},
      {"a line one byte over the limit",
       {Step{prefix + std::string(64 - prefix.size(), 'k') + "\n"}, get("/callback?code=ok")},
       {closed, page(200, code_page)},
       code("ok", "")},
      {"a line of exactly the limit",
       {Step{fits}},
       {page(200, code_page)},
       code(std::string(64 - prefix.size() - 1, 'k'), "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CallbackRun run = run_callback(c.steps, "/callback", limits);
    expect_result(run.result, c.result);
    EXPECT_EQ(run.answers, c.answers);
  }
}

TEST(OauthCallback, AnOverlongLineIsClosedWithoutWaitingForTheTimeLimit) {
  oauth::CallbackLimits limits;
  limits.line_timeout = std::chrono::hours(1);
  limits.max_line_bytes = 64;
  const CallbackRun run =
      run_callback({Step{std::string(200, 'a'), Step::Kind::silent}, get("/callback?code=ok")},
                   "/callback", limits);
  expect_result(run.result, code("ok", ""));
  EXPECT_EQ(run.answers, (std::vector<std::string>{closed, page(200, code_page)}));
}

TEST(OauthCallback, IdleConnectionsNeverHoldUpTheBrowser) {
  // Idle connections that would each be waited for an hour are open when the browser comes;
  // its request is answered while they are all still open.
  oauth::CallbackLimits limits;
  limits.line_timeout = std::chrono::hours(1);
  auto listener = oauth::Listener::bind_loopback(0);
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = listener->port();

  std::mutex mutex;
  std::condition_variable changed;
  bool answered = false;
  bool gave_up = false;
  std::string answer;
  std::thread browser([&] {
    std::vector<ClientSocket> idle;
    for (int i = 0; i < 5; ++i) {
      idle.push_back(connect_to(port));
    }
    send_all(idle[2], "GET /callback?code=half");  // a line that never ends
    const ClientSocket fd = connect_to(port);
    send_all(fd, get("/callback?code=ok&state=s").bytes);
    // Only a listener that serves one connection after another would leave this waiting: then
    // the idle ones are closed after a while so that the test ends, and it fails.
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return answered; })) {
        gave_up = true;
        for (const ClientSocket i : idle) ::shutdown(i, shut_both);
      }
    });
    std::string got = read_all(fd);
    {
      std::lock_guard lock(mutex);
      answered = !gave_up;
      answer = std::move(got);
    }
    changed.notify_all();
    watchdog.join();
    close_socket(fd);
    for (const ClientSocket i : idle) close_socket(i);
  });
  std::optional<oauth::Listener> owned(std::move(*listener));
  const auto result = oauth::await_callback(*owned, "/callback", "s", limits);
  owned.reset();  // a request still waiting to be accepted now ends
  browser.join();
  expect_result(result, code("ok", "s"));
  EXPECT_TRUE(answered) << "the browser's request waited for the idle connections";
  EXPECT_EQ(answer, page(200, code_page));
}

TEST(OauthCallback, ArbitraryBytesNeverEndTheLoop) {
  std::mt19937 random(20250301);
  std::vector<Step> steps;
  std::vector<std::string> answers;
  for (int i = 0; i < 200; ++i) {
    std::string line(random() % 120, '\0');
    for (char& c : line) {
      c = static_cast<char>(random() % 256);
    }
    if (line.find("/callback") != std::string::npos) {
      continue;
    }
    steps.push_back(Step{line + "\n"});
  }
  steps.push_back(get("/callback?code=last"));
  const CallbackRun run = run_callback(steps, "/callback");
  expect_result(run.result, code("last", ""));
  ASSERT_EQ(run.answers.size(), steps.size());
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // Each one is either dropped (not UTF-8) or answered as a wrong path.
    EXPECT_TRUE(run.answers[i] == closed || run.answers[i] == page(404, "Not found"));
  }
}

TEST(OauthPaste, TheAddressIsCheckedAsTheListenerChecksARequest) {
  const std::string again = " - klistra in adressen som webbläsaren visar efter godkännandet";
  struct Case {
    std::string name;
    std::string pasted;
    std::string callback_path;
    std::expected<oauth::CallbackResult, std::string> expected;
  };
  const Case cases[] = {
      {"the whole address", "http://localhost:8099/callback?code=abc&state=s", "/callback",
       code("abc", "s")},
      {"white space around it and a carriage return", " \thttp://127.0.0.1:8099/callback?code=a%2Bb+c&state=s \r",
       "/callback", code("a+b c", "s")},
      {"only the path and query", "/callback?state=s&code=k", "/callback", code("k", "s")},
      {"a code with another state is the caller's to refuse", "http://localhost:8099/callback?code=k&state=x",
       "/callback", code("k", "x")},
      {"a denial with this run's state",
       "http://localhost:8099/callback?error=access_denied&error_description=Nekad&state=s",
       "/callback", denied("access_denied", "Nekad")},
      {"error wins over code", "/callback?code=k&error=e&state=s", "/callback", denied("e", "")},
      {"a query in the redirect address", "http://localhost:8099/cb?x=1&code=q&state=s", "/cb?x=1",
       code("q", "s")},
      {"a denial without this run's state", "http://localhost:8099/callback?error=access_denied",
       "/callback",
       std::unexpected("svaret hörde inte till den här körningen (state stämde inte) - avbryter")},
      {"no code", "http://localhost:8099/callback?state=s", "/callback",
       std::unexpected("adressen saknar 'code'" + again)},
      {"another path", "http://localhost:8099/Callback?code=k&state=s", "/callback",
       std::unexpected("adressen går inte till \"/callback\"" + again)},
      {"no path", "http://localhost:8099?code=k&state=s", "/callback",
       std::unexpected("adressen går inte till \"/callback\"" + again)},
      {"the consent address pasted by mistake",
       "https://apps.kalvero.se/oauth-v1/auth?client_id=x&state=s", "/callback",
       std::unexpected("adressen går inte till \"/callback\"" + again)},
      {"nothing", " \r", "/callback", std::unexpected("ingen adress angavs" + again)},
      {"not UTF-8", "/callback?code=\xFF&state=s", "/callback",
       std::unexpected("adressen är inte giltig UTF-8" + again)},
      {"the longest address", "/callback?state=s&code=" + std::string(8192 - 23, 'k'), "/callback",
       code(std::string(8192 - 23, 'k'), "s")},
      {"one byte longer", "/callback?state=s&code=" + std::string(8192 - 22, 'k'), "/callback",
       std::unexpected("adressen är längre än 8192 byte" + again)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = oauth::handle_pasted_address(c.pasted, c.callback_path, "s");
    if (c.expected) {
      expect_result(result, *c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected.error());
    }
  }
}

TEST(OauthRedirect, OnlyALoopbackHttpAddressWithAPortCanBeReceived) {
  struct Case {
    std::string redirect_uri;
    bool receivable;
  };
  const Case cases[] = {
      {"http://localhost:8099/callback", true},
      {"http://127.0.0.1:8099/callback", true},
      {"http://localhost:1", true},
      {"http://127.0.0.1:65535/a/b?x=1", true},
      {"http://localhost:+8099/cb", true},
      {"https://localhost:8099/callback", false},
      {"http://localhost/callback", false},
      {"http://localhost:0/callback", false},
      {"http://localhost:00/callback", false},
      {"http://[::1]:8099/callback", false},
      {"http://LOCALHOST:8099/callback", false},
      {"http://127.0.0.2:8099/callback", false},
      {"http://example.com:8099/callback", false},
      {"http://user@localhost:8099/callback", false},
      {"http://localhost.example.com:8099/callback", false},
      {"http://:8099/callback", false},
      {"http://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect_uri);
    credentials::Keys keys{"id", "secret", c.redirect_uri};
    const auto checked = oauth::check_loopback_redirect(keys);
    EXPECT_EQ(checked.has_value(), c.receivable);
    if (!checked) {
      EXPECT_EQ(checked.error(),
                "redirect_uri " + text::quoted(c.redirect_uri) +
                    " kan inte tas emot här: den måste börja med http://localhost:PORT eller "
                    "http://127.0.0.1:PORT, där PORT är 1-65535 (t.ex. "
                    "http://localhost:8099/callback)");
    }
  }
}

TEST(OauthListener, BindErrorsAndAcceptErrors) {
  auto first = oauth::Listener::bind_loopback(0);
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(first->port(), 0);

  const auto second = oauth::Listener::bind_loopback(first->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            testing::socket_error_text(EADDRINUSE, testing::winsock_address_in_use));

  // A listener that no longer holds a socket cannot accept.
  oauth::Listener moved = std::move(*first);
  const auto result = oauth::await_callback(*first, "/callback", "s");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "accept: " + testing::socket_error_text(EBADF, testing::winsock_not_a_socket));
  EXPECT_NE(moved.port(), 0);
}

// The token endpoint's tests run a cpp-httplib server and set the environment: POSIX only for
// now (cpp-httplib is not built for Windows here).
#ifndef _WIN32
// ---------------------------------------------------------------------------------------------
// Token endpoint

// Points the token endpoint at a local address for the test's lifetime.
class SandboxUrl {
 public:
  explicit SandboxUrl(const std::string& url) {
    ::setenv("KALVERO_SANDBOX_URL", url.c_str(), 1);
    ::unsetenv("KALVERO_SANDBOX_CA");
  }
  ~SandboxUrl() { ::unsetenv("KALVERO_SANDBOX_URL"); }
};

// An in-process token endpoint that answers every POST with the status and body it is given
// and keeps what it received.
class TokenServer {
 public:
  struct Received {
    std::string authorization;
    std::string content_type;
    std::string accept;
    std::string body;
    std::set<std::string> header_names;
  };

  TokenServer() {
    server_.Post("/oauth-v1/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      Received got{req.get_header_value("Authorization"),
                   req.get_header_value("Content-Type"),
                   req.get_header_value("Accept"),
                   req.body,
                   {}};
      for (const auto& [name, value] : req.headers) {
        if (!name.starts_with("REMOTE_") && !name.starts_with("LOCAL_")) {
          got.header_names.insert(name);
        }
      }
      received_.push_back(std::move(got));
      res.status = status_;
      res.set_content(body_, content_type_);
    });
    server_.Get("/__ready", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ready", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    httplib::Client client("127.0.0.1", port_);
    const auto ready = client.Get("/__ready");
    EXPECT_TRUE(ready && ready->status == 200);
    sandbox_.emplace(base_url());
  }
  ~TokenServer() {
    sandbox_.reset();
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void answer(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::optional<SandboxUrl> sandbox_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::string content_type_;
  std::vector<Received> received_;
};

TEST(OauthTokenEndpoint, SendsBasicCredentialsAndTheGrantForm) {
  TokenServer server;
  server.answer(
      200,
      R"({"access_token":"AT1","refresh_token":"RT1","expires_in":3600,"scope":"bookkeeping","token_type":"bearer"})");
  auto keys = test_keys();
  keys.redirect_uri = "http://localhost:8099/call back";

  const auto exchanged = oauth::exchange_code(keys, "kod/1 +");
  ASSERT_TRUE(exchanged) << exchanged.error();
  const auto refreshed = oauth::refresh(keys, "r+t/å");
  ASSERT_TRUE(refreshed) << refreshed.error();

  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& got : received) {
    // base64("klient:1:hemlis åäö"), id and secret unencoded inside it
    EXPECT_EQ(got.authorization, "Basic a2xpZW50OjE6aGVtbGlzIMOlw6TDtg==");
    EXPECT_EQ(got.content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(got.accept, "application/json");
    EXPECT_EQ(got.header_names, (std::set<std::string>{"Accept", "Authorization", "Content-Length",
                                                       "Content-Type", "Host"}));
  }
  EXPECT_EQ(received[0].body,
            "grant_type=authorization_code&code=kod%2F1+%2B&redirect_uri=http%3A%2F%2F"
            "localhost%3A8099%2Fcall+back");
  EXPECT_EQ(received[1].body, "grant_type=refresh_token&refresh_token=r%2Bt%2F%C3%A5");
}

TEST(OauthTokenEndpoint, ReadsTheTokenPair) {
  TokenServer server;
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string scope;
    std::int64_t expires_in;
  };
  const Case cases[] = {
      {"all members", 200,
       R"({"access_token":"AT","refresh_token":"RT","expires_in":3600,"scope":"bookkeeping"})",
       "bookkeeping", 3600},
      {"no scope, other members ignored, any 2xx", 201,
       R"( {"token_type":"bearer","x":[1,{"y":null}],"expires_in":3600,"refresh_token":"RT","access_token":"AT"} )",
       "", 3600},
      {"a negative lifetime lies in the past", 200,
       R"({"access_token":"AT","refresh_token":"RT","expires_in":-10})", "", -10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer(c.status, c.body);
    const auto before = timestamp::now();
    const auto tokens = oauth::refresh(test_keys(), "old");
    const auto after = timestamp::now();
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(tokens->access_token, "AT");
    EXPECT_EQ(tokens->refresh_token, "RT");
    EXPECT_EQ(tokens->scope, c.scope);
    const auto lifetime = std::chrono::seconds(c.expires_in);
    EXPECT_GE(tokens->expires_at, before + lifetime);
    EXPECT_LE(tokens->expires_at, after + lifetime);
  }
}

TEST(OauthTokenEndpoint, RefusalsAreReportedWithStatusAndBody) {
  TokenServer server;
  const std::string html = "<!DOCTYPE html>\n<html><body>Internal error</body></html>\n";
  const std::string long_body(5000, 'z');
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string expected;
  };
  const Case cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Invalid refresh token"})",
       "application/json",
       "Kalvero avvisade förfrågan (HTTP 400): invalid_grant - Invalid refresh token"},
      {401, R"({"error":"invalid_client"})", "application/json",
       "Kalvero avvisade förfrågan (HTTP 401): invalid_client - "},
      {400, R"({"error_description":"bara text"})", "application/json",
       R"(Kalvero svarade HTTP 400: {"error_description":"bara text"})"},
      {400, R"({"error":"","error_description":"x"})", "application/json",
       R"(Kalvero svarade HTTP 400: {"error":"","error_description":"x"})"},
      {400, R"({"error":"a","error":"b"})", "application/json",
       R"(Kalvero svarade HTTP 400: {"error":"a","error":"b"})"},
      {400, R"({"error":5})", "application/json", R"(Kalvero svarade HTTP 400: {"error":5})"},
      // Line feeds of the body are shown escaped: the message stays one line.
      {500, html, "text/html",
       "Kalvero svarade HTTP 500: <!DOCTYPE html>\\n<html><body>Internal error</body></html>\\n"},
      {503, long_body, "text/plain", "Kalvero svarade HTTP 503: " + long_body},
      {302, "", "text/plain", "Kalvero svarade HTTP 302: "},
      {400, "fel \xFF", "text/plain", "Kalvero svarade HTTP 400: fel \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.substr(0, 80));
    server.answer(c.status, c.body, c.content_type);
    const auto tokens = oauth::refresh(test_keys(), "old");
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error(), c.expected);
  }
}

TEST(OauthTokenEndpoint, UnreadableTokenAnswersShowTheBodyWithTokensMasked) {
  TokenServer server;
  struct Case {
    std::string body;
    std::string problem;  // how the reader's description starts
    std::string shown;    // the body as the message shows it
  };
  const Case cases[] = {
      {R"({"access_token":"AT-secret","expires_in":3600})",
       "missing field `refresh_token` at line 1 column ",
       R"({"access_token":"***","expires_in":3600})"},
      {R"({"refresh_token":"RT-secret","expires_in":3600})",
       "missing field `access_token` at line 1 column ",
       R"({"refresh_token":"***","expires_in":3600})"},
      {R"({"access_token":"AT-secret","refresh_token":"RT-secret","expires_in":3600.0})",
       "invalid type: floating point",
       R"({"access_token":"***","refresh_token":"***","expires_in":3600.0})"},
      {R"({"access_token":"AT-secret","refresh_token":"RT-secret","expires_in":"3600"})",
       "invalid type: string",
       R"({"access_token":"***","refresh_token":"***","expires_in":"3600"})"},
      {R"({"access_token":"AT-secret","access_token":"AT-secret","refresh_token":"RT-secret","expires_in":1})",
       "duplicate field `access_token`",
       R"({"access_token":"***","access_token":"***","refresh_token":"***","expires_in":1})"},
      {R"({"access_token":"AT-secret","refresh_token":"RT-secret","expires_in":9223372036854775807})",
       "invalid value: integer `9223372036854775807`",
       R"({"access_token":"***","refresh_token":"***","expires_in":9223372036854775807})"},
      {R"({"access_token":"AT-secret","refresh_token":"RT-secret","expires_in":-9223372036854775807})",
       "invalid value: integer `-9223372036854775807`",
       R"({"access_token":"***","refresh_token":"***","expires_in":-9223372036854775807})"},
      {R"({"access_token":"AT-secret","refresh_token":"RT-secret","expires_in":1} x)",
       "trailing characters", R"({"access_token":"***","refresh_token":"***","expires_in":1} x)"},
      {R"({"access_token":"AT-secret","refresh_token":"RT-sec)", "",
       R"({"access_token":"***","refresh_token":"***")"},
      {"<html>ok</html>", "", "<html>ok</html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.answer(200, c.body);
    const auto tokens = oauth::refresh(test_keys(), "old");
    ASSERT_FALSE(tokens);
    const std::string& error = tokens.error();
    EXPECT_TRUE(error.starts_with("kunde inte tolka token-svaret: " + c.problem)) << error;
    EXPECT_TRUE(error.ends_with(" (svar: " + c.shown + ")")) << error;
    EXPECT_EQ(error.find("-secret"), std::string::npos) << error;
    EXPECT_EQ(error.find("RT-sec"), std::string::npos) << error;
  }
}

TEST(OauthTokenEndpoint, NoSecretOrTokenReachesAnErrorText) {
  TokenServer server;
  const std::string refresh_token = "RT-gammal-123";
  const std::string basic = "a2xpZW50OjE6aGVtbGlzIMOlw6TDtg==";  // client id and secret
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string content_type;
    std::string expected;  // the whole error text, or its start when `whole` is false
    bool whole = true;
  };
  const Case cases[] = {
      {"an echo of the credentials and the form", 400,
       "Begäran från klient:1:hemlis åäö kunde inte behandlas:\ngrant_type=refresh_token&"
       "refresh_token=" + refresh_token,
       "text/plain",
       "Kalvero svarade HTTP 400: Begäran från klient:1:*** kunde inte behandlas:\\n"
       "grant_type=refresh_token&refresh_token=***"},
      {"the secret and the Basic credentials in a refusal", 401,
       R"({"error":"invalid_client","error_description":"fel hemlighet hemlis åäö i Basic )" +
           basic + R"("})",
       "application/json", "Kalvero avvisade förfrågan (HTTP 401): invalid_client - fel hemlighet *** i Basic ***"},
      {"the refresh token sent, in a refusal", 400,
       R"({"error":"invalid_grant","error_description":"RT-gammal-123 är förbrukad"})",
       "application/json", "Kalvero avvisade förfrågan (HTTP 400): invalid_grant - *** är förbrukad"},
      {"the secret written with JSON escapes", 500, R"({"hemlighet":"hemlis \u00e5\u00e4\u00f6"})",
       "application/json", R"(Kalvero svarade HTTP 500: {"hemlighet":"***"})"},
      {"the refresh token form-encoded", 500, "refresh_token%3DRT-gammal-123", "text/plain",
       "Kalvero svarade HTTP 500: refresh_token%3D***"},
      {"a form-encoded token answer", 200,
       "access_token=AT-ny-1&refresh_token=RT-ny-1&expires_in=3600&token_type=bearer",
       "application/x-www-form-urlencoded", "kunde inte tolka token-svaret: ", false},
      {"a new token echoed in free text", 200,
       R"({"access_token":"AT-ny-1","refresh_token":"RT-ny-1","expires_in":"1","note":"AT-ny-1 gäller"})",
       "application/json",
       R"(kunde inte tolka token-svaret: invalid type: string, expected i64 at line 1 column 68 (svar: {"access_token":"***","refresh_token":"***","expires_in":"1","note":"*** gäller"}))"},
      {"a line feed in a refusal cannot forge a line", 400,
       R"({"error":"invalid_grant","error_description":"x\nLevererat som Z99.\u202e"})",
       "application/json",
       "Kalvero avvisade förfrågan (HTTP 400): invalid_grant - x\\nLevererat som Z99.\\u{202e}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer(c.status, c.body, c.content_type);
    const auto tokens = oauth::refresh(test_keys(), refresh_token);
    ASSERT_FALSE(tokens);
    const std::string& error = tokens.error();
    if (c.whole) {
      EXPECT_EQ(error, c.expected);
    } else {
      EXPECT_TRUE(error.starts_with(c.expected)) << error;
    }
    for (const std::string secret : {"hemlis", "RT-gammal", "AT-ny", "RT-ny", basic.c_str()}) {
      EXPECT_EQ(error.find(secret), std::string::npos) << secret << " in " << error;
    }
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  // The form-encoded answer keeps its shape with the values hidden.
  server.answer(200, "access_token=AT-ny-1&refresh_token=RT-ny-1&expires_in=3600",
                "application/x-www-form-urlencoded");
  const auto formed = oauth::refresh(test_keys(), refresh_token);
  ASSERT_FALSE(formed);
  EXPECT_TRUE(formed.error().ends_with(" (svar: access_token=***&refresh_token=***&expires_in=3600)"))
      << formed.error();
}

TEST(OauthTokenEndpoint, NoConnectionNamesTheEndpoint) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::free_port());
  SandboxUrl sandbox(base);
  const auto tokens = oauth::refresh(test_keys(), "old");
  ASSERT_FALSE(tokens);
  EXPECT_TRUE(tokens.error().starts_with(base + "/oauth-v1/token: Couldn't connect to server"))
      << tokens.error();
}

TEST(OauthTokenEndpoint, NoServiceAddressIsReportedAsIs) {
  ::unsetenv("KALVERO_SANDBOX_URL");
  const auto expected = endpoints::service();
  ASSERT_FALSE(expected);
  const auto tokens = oauth::exchange_code(test_keys(), "kod");
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error(), expected.error());
}

TEST(OauthTokenEndpoint, AnAnswerCutShortCannotBeRead) {
  // A one-connection server: reads the request, sends a status line and part of the body it
  // announced, and closes.
  const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listen_fd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread server([listen_fd] {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::string request;
    char chunk[4096];
    // The request ends with its form body, after the empty line.
    while (request.find("\r\n\r\n") == std::string::npos ||
           !request.ends_with("refresh_token=old")) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        break;
      }
      request.append(chunk, static_cast<std::size_t>(n));
    }
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"access_token\":\"AT-secret\"");
    ::close(fd);
  });
  SandboxUrl sandbox("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  const auto tokens = oauth::refresh(test_keys(), "old");
  server.join();
  ::close(listen_fd);
  ASSERT_FALSE(tokens);
  EXPECT_TRUE(tokens.error().starts_with("kunde inte läsa svaret: ")) << tokens.error();
  EXPECT_EQ(tokens.error().find("AT-secret"), std::string::npos);
}

#endif  // !_WIN32

}  // namespace
}  // namespace kalvero
