// The stand-in service's own protocol, observed the way the programs observe it: over HTTP(S)
// from a client, byte by byte from a raw socket where the shape of a broken answer matters, and
// in the state it keeps.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace kalvero::testing {
namespace {

using nlohmann::json;

// The emptiness test is needed because find_first_not_of finds nothing wrong in an empty text
// either. parse_answer relies on this before it hands three characters to std::stoi, which throws
// on text that holds no number.
bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `id` is a random (version 4) UUID in lower-case hex: 8-4-4-4-12 digits, the third group
// starting with 4 and the fourth with 8, 9, a or b.
bool is_version4_uuid(std::string_view id) {
  // The length is compared first, so the indexes that follow are within the text whatever was
  // passed in.
  if (id.size() != 36 || id[8] != '-' || id[13] != '-' || id[18] != '-' || id[23] != '-') {
    return false;
  }
  // Each pair is the start and length of one group, and the gaps between them are the hyphens at
  // 8, 13, 18 and 23: 0-7, 9-12, 14-17, 19-22 and 24-35. Spelling out std::pair for the first
  // element gives the list its type; the others follow it.
  for (const auto& [begin, size] : {std::pair{0, 8}, {9, 4}, {14, 4}, {19, 4}, {24, 12}}) {
    if (!is_lower_hex(id.substr(begin, size), size, size)) return false;
  }
  // Index 14 is the first digit of the third group and index 19 the first of the fourth, which
  // hold the version and the variant.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// The same address twice, plain and percent-encoded, and the two must change together. The encoded
// form goes into query strings and form bodies that are sent as written; the plain one is what the
// service is given as its registered address.
constexpr const char* callback = "http://127.0.0.1:8099/callback";
constexpr const char* callback_encoded = "http%3A%2F%2F127.0.0.1%3A8099%2Fcallback";

// The token is not checked or escaped, so tests can also pass refresh tokens, unknown words or an
// empty string.
httplib::Headers bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a
// terminating zero, which its return value leaves out. For the two bytes "ab" the buffer is 4 *
// ((2 + 2) / 3) + 1 = 5 long, n is 4, and the resize drops the zero. An empty text gives a buffer
// of 1 and an empty result.
std::string base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The id and secret are joined by a colon with no escaping, so an id that holds colons itself
// reaches the service with more than one. ClientIdWithColonsTravelsWholeInTheCredentials depends
// on that.
httplib::Headers basic(const std::string& id, const std::string& secret) {
  return {{"Authorization", "Basic " + base64(id + ":" + secret)}};
}

// Date, series and rows are put in unchecked, so the refusal tests can build impossible dates,
// empty row lists or wrongly typed accounts with the same helper. The financial year is not part
// of the document; post_voucher puts it in the query.
json voucher_document(const std::string& series, const std::string& date, const json& rows) {
  return {{"Voucher",
           {{"VoucherSeries", series},
            {"TransactionDate", date},
            {"Description", "Dagskassa"},
            {"VoucherRows", rows}}}};
}

// One debit and one credit of the same amount, on accounts the service accepts, so the voucher
// balances for any amount. A test that uses these rows and is refused was refused for something
// else.
json balanced_rows(double amount = 100.0) {
  return json::array(
      {{{"Account", 1910}, {"Debit", amount}}, {{"Account", 3010}, {"Credit", amount}}});
}

// Uses a new client for each call, so calls from several threads share no client; BackgroundPost
// needs this. The result is empty when no usable answer came back, and must be tested before it is
// dereferenced.
httplib::Result post_voucher(const Sandbox& sandbox, const std::string& token, int year,
                             const json& document) {
  auto client = sandbox.client();
  return client.Post(fmt::format("/3/vouchers?financialyear={}", year), bearer(token),
                     document.dump(), "application/json");
}

// The form is sent as the finished body, so the caller must have percent-encoded its values
// already. Headers are a parameter because tests leave the credentials out or damage them.
httplib::Result post_token(const Sandbox& sandbox, const std::string& form,
                           const httplib::Headers& headers) {
  auto client = sandbox.client();
  return client.Post("/oauth-v1/token", headers, form, "application/x-www-form-urlencoded");
}

// URL encoding is switched off so that the target goes out as the caller wrote it, escapes
// included. The redirect is handed back as an answer with status 302 and not followed, which lets
// the tests read its Location.
httplib::Result get_raw(const Sandbox& sandbox, const std::string& target) {
  auto client = sandbox.client();
  client.set_url_encode(false);
  return client.Get(target);
}

// The redirect address must come already encoded, and extra must start with "&" since it is pasted
// straight after the last parameter, as in "&company=Kaf%C3%A9". The fixed state "s1" is what the
// tests look for at the end of the redirect.
std::string auth_target(const std::string& redirect_encoded, const std::string& extra = "") {
  return fmt::format(
      "/oauth-v1/auth?client_id=sandbox-client&redirect_uri={}&scope=bookkeeping%20inbox"
      "&state=s1&access_type=offline&response_type=code{}",
      redirect_encoded, extra);
}

// The hex digits right after `marker` in `text`, or "" when there are none.
std::string hex_after(const std::string& text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return "";
  const auto begin = at + marker.size();
  const auto end = text.find_first_not_of("0123456789abcdef", begin);
  // Ends at the first character that is not a lower-case hex digit, or at the end of the text.
  // With marker "code=", the address "/callback?code=ab12&state=s1" gives "ab12", because "&"
  // stops it. A marker followed by something else gives the empty string, the same as a missing
  // marker.
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The code in a consent redirect to http://127.0.0.1:8099/callback.
std::string code_from(const std::string& location) { return hex_after(location, "code="); }

// Goes through one consent and returns its code, a fresh one for each call, since a code can be
// exchanged only once. It needs a service that approves by itself; any other answer than a 302
// gives an empty string, which the caller notices when the exchange fails.
std::string consent_code(const Sandbox& sandbox, const std::string& extra = "") {
  const auto answer = get_raw(sandbox, auth_target(callback_encoded, extra));
  if (!answer || answer->status != 302) return "";
  return code_from(answer->get_header_value("Location"));
}

// The default redirect is the one auth_target was given in consent_code, because the service
// compares the two addresses. Both values must be encoded already.
std::string code_form(const std::string& code, const std::string& redirect = callback_encoded) {
  return fmt::format("grant_type=authorization_code&code={}&redirect_uri={}", code, redirect);
}

// Dereferences the result and throws on a body that is not JSON, so a test first asserts that
// there is an answer. Bodies that may be broken are parsed with the non-throwing form of
// json::parse instead.
json body_of(const httplib::Result& result) { return json::parse(result->body); }

// Starts from the default options, lets the callable change some of them and returns the result,
// so that a test can name only its differences inside the call to Sandbox::start. Inside the
// function the variable hides the function of the same name.
template <typename Set>
SandboxOptions options(Set&& set) {
  SandboxOptions options;
  set(options);
  return options;
}

// What came over the wire, unparsed, together with how the stream ended. The ending is kept
// because a dropped and a reset connection can both deliver no bytes and differ only there.
struct RawAnswer {
  std::string bytes;
  int end_error = 0;  // 0: the stream ended cleanly; else the errno of the failed read
};

// Sends one request over a fresh connection (TLS when the service speaks it) and reads until the
// stream ends.
RawAnswer raw_exchange(const Sandbox& sandbox, const std::string& request) {
  const int port = std::stoi(sandbox.url().substr(sandbox.url().rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // EXPECT and not ASSERT here and below, since GoogleTest's ASSERT macros return without a value
  // and cannot be used in a function that returns one.
  EXPECT_GE(fd, 0);
  // A read that gets nothing for 30 seconds fails with an errno instead of hanging the test run.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RawAnswer answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved before the close, which may set errno itself.
    answer.end_error = errno;
    ::close(fd);
    return answer;
  }
  char buffer[4096];
  if (!sandbox.ca_file()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test program.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        answer.bytes.append(buffer, static_cast<std::size_t>(n));
      } else {
        // Zero bytes means the peer closed in order, recorded as 0. A negative result keeps the
        // errno, for example ECONNRESET when the peer reset the connection.
        answer.end_error = n == 0 ? 0 : errno;
        break;
      }
    }
    ::close(fd);
    return answer;
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // Only the service's own authority is loaded, so the handshake succeeds only with a certificate
  // that authority signed.
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), sandbox.ca_file()->c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A connection closed without TLS's closing message ends the stream as a plain close would.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  // The service is reached by address, so the certificate must name the IP address. Without this
  // line the chain would be verified but not whom the certificate is for.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
  EXPECT_EQ(SSL_connect(ssl.get()), 1);
  EXPECT_EQ(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  for (;;) {
    // Cleared before each read, so that an errno left over from an earlier call is not taken for
    // the way this stream ended.
    errno = 0;
    const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n > 0) {
      answer.bytes.append(buffer, static_cast<std::size_t>(n));
    } else {
      // SSL_ERROR_ZERO_RETURN is the orderly end, and with the option set above a close without
      // TLS's closing message is reported the same way. Anything else keeps the errno of the
      // socket, which is how a reset shows up as ECONNRESET.
      answer.end_error = SSL_get_error(ssl.get(), n) == SSL_ERROR_ZERO_RETURN ? 0 : errno;
      break;
    }
  }
  // SSL_set_fd does not hand over ownership of the descriptor, so it is closed separately, and
  // only after the SSL object that uses it is gone.
  ssl.reset();
  ::close(fd);
  return answer;
}

// A complete request for raw_exchange. "Connection: close" matters: raw_exchange reads until the
// stream ends, and a connection kept alive would make it wait for its time limit. The length is
// counted from the body text, and the date lies in year 1 of the default years, so without a fault
// the answer is 201.
std::string raw_voucher_request(const std::string& token) {
  const std::string body = voucher_document("Z", "2024-03-01", balanced_rows()).dump();
  return fmt::format(
      "POST /3/vouchers?financialyear=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      token, body.size(), body);
}

// The defaults stand for bytes that hold no answer: status 0, no length and an empty body. The
// announced length is kept apart from the body so that a test can compare the two.
struct ParsedAnswer {
  int status = 0;
  std::optional<std::size_t> content_length;
  std::string body;
};

// Reads just enough HTTP for the fault tests and never throws on missing parts. Bytes without the
// blank line that ends the head give the default result.
ParsedAnswer parse_answer(const std::string& bytes) {
  ParsedAnswer parsed;
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return parsed;
  const std::string head = bytes.substr(0, head_end);
  // Everything after the blank line is taken as it came, without looking at the announced length,
  // because a body shorter than announced is exactly what the cut_body test looks for.
  parsed.body = bytes.substr(head_end + 4);
  const std::string_view status_line = "HTTP/1.1 ";
  // Both tests stand before the conversion so that std::stoi sees three digits or is not called.
  // In "HTTP/1.1 201 Created" the prefix is 9 characters, so characters 9 to 11 give 201.
  if (head.starts_with(status_line) && head.size() >= status_line.size() + 3 &&
      is_digits(std::string_view(head).substr(status_line.size(), 3))) {
    parsed.status = std::stoi(head.substr(status_line.size(), 3));
  }
  // Header names compare without regard to case.
  std::string lower = head;
  // The length does not change, so a position found in the lower-case copy is valid in the head
  // itself. The cast to unsigned char is needed because std::tolower is undefined for negative
  // values, which bytes above 127 can be.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Starting with the line break ties the name to the beginning of a header line, so a header
  // whose name merely ends in "content-length" does not match.
  const std::string_view length_name = "\r\ncontent-length: ";
  if (const auto at = lower.find(length_name); at != std::string::npos) {
    const auto begin = at + length_name.size();
    const auto end = head.find_first_not_of("0123456789", begin);
    const std::string digits = head.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!digits.empty()) parsed.content_length = std::stoul(digits);
  }
  return parsed;
}

// ---------------------------------------------------------------------------------------------
// Authorization server

TEST(SandboxConsent, ApprovalRedirectsWithACodeThatBuysTokensOnce) {
  auto sandbox = Sandbox::start(options([&](SandboxOptions& o) { o.token_lifetime = 1234; }));
  const auto answer = get_raw(sandbox, auth_target(callback_encoded));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 302);
  const std::string location = answer->get_header_value("Location");
  EXPECT_TRUE(location.starts_with("http://127.0.0.1:8099/callback?code=")) << location;
  EXPECT_TRUE(location.ends_with("&state=s1")) << location;
  const std::string code = code_from(location);
  ASSERT_FALSE(code.empty());

  const auto headers = basic(sandbox_client_id, sandbox_client_secret);
  const auto tokens = post_token(sandbox, code_form(code), headers);
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->status, 200) << tokens->body;
  const json body = body_of(tokens);
  EXPECT_EQ(body.at("expires_in"), 1234);
  EXPECT_EQ(body.at("scope"), "bookkeeping inbox");
  EXPECT_EQ(body.at("token_type"), "bearer");
  // The two tokens of a pair have to differ, or the refresh token would also open the API.
  EXPECT_NE(body.at("access_token"), body.at("refresh_token"));
  auto client = sandbox.client();
  const auto years = client.Get("/3/financialyears", bearer(body.at("access_token")));
  ASSERT_TRUE(years);
  EXPECT_EQ(years->status, 200);

  // The same form and the same credentials as before, so the only difference is that the code has
  // been used.
  const auto again = post_token(sandbox, code_form(code), headers);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(body_of(again).at("error"), "invalid_grant");

  // The state keeps hashes, never the code or the tokens themselves.
  ASSERT_EQ(sandbox.stop(), 0);
  const std::string text = read_file(sandbox.state_dir() / "state.json");
  EXPECT_EQ(text.find(code), std::string::npos);
  EXPECT_EQ(text.find(body.at("access_token").get<std::string>()), std::string::npos);
  // The hash of the access token is in the file, which shows that the record was written. Without
  // this check the two searches above would also pass on an empty file.
  EXPECT_NE(text.find(Sandbox::token_hash(body.at("access_token").get<std::string>())),
            std::string::npos);
}

// The redirect address already has a query, "?x=1", so the code must be added with "&" and not a
// second "?". The state arrives as "a b&cå" once decoded and must come back form-encoded: the
// space as "+", "&" as %26 and å as its two UTF-8 bytes, %C3%A5. An unescaped "&" would cut the
// state in two.
TEST(SandboxConsent, RedirectKeepsTheQueryOfTheRedirectAddressAndEncodesTheState) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto sandbox = Sandbox::start(options([&](SandboxOptions& o) { o.tls = tls; }));
    const std::string location = sandbox.follow_consent(
        sandbox.url() +
        "/oauth-v1/auth?client_id=sandbox-client&redirect_uri=http%3A%2F%2Flocalhost%3A9000%2Fcb%3Fx%3D1"
        "&scope=bookkeeping&state=a%20b%26c%C3%A5&response_type=code");
    EXPECT_TRUE(location.starts_with("http://localhost:9000/cb?x=1&code=")) << location;
    EXPECT_TRUE(location.ends_with("&state=a+b%26c%C3%A5")) << location;
  }
}

// A denial still goes back to the redirect address and still carries the state, with an error in
// place of the code. The description is Swedish text in form encoding, where %C3%A4 is ä. No code
// may have been stored.
TEST(SandboxConsent, DenialRedirectsWithAccessDenied) {
  auto sandbox = Sandbox::start(options([&](SandboxOptions& o) { o.consent = SandboxConsent::deny; }));
  EXPECT_EQ(sandbox.follow_consent(sandbox.url() + auth_target(callback_encoded)),
            "http://127.0.0.1:8099/callback?error=access_denied&error_description="
            "Nekad+av+anv%C3%A4ndaren&state=s1");
  EXPECT_TRUE(sandbox.state().at("codes").empty());
}

TEST(SandboxConsent, AskShowsAPageWhoseButtonsDecideOnce) {
  auto sandbox = Sandbox::start(options([&](SandboxOptions& o) { o.consent = SandboxConsent::ask; }));
  // Opens a new consent page on each call and returns the id hidden in its form. The id is
  // lower-case hex, so it can be put into the decide address without escaping. An empty result has
  // already been reported as a failure.
  const auto request_id = [&] {
    const auto page = get_raw(sandbox, auth_target(callback_encoded));
    EXPECT_TRUE(page && page->status == 200);
    if (!page) return std::string();
    EXPECT_NE(page->body.find("Godkänn"), std::string::npos);
    EXPECT_NE(page->body.find("Neka"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Type").find("charset=utf-8"), std::string::npos);
    const std::string id = hex_after(page->body, "name=\"request\" value=\"");
    EXPECT_FALSE(id.empty()) << page->body;
    return id;
  };

  const std::string approved = request_id();
  const auto approval = get_raw(sandbox, "/oauth-v1/decide?request=" + approved + "&answer=approve");
  ASSERT_TRUE(approval);
  ASSERT_EQ(approval->status, 302);
  const std::string code = code_from(approval->get_header_value("Location"));
  EXPECT_FALSE(code.empty());
  const auto tokens = post_token(sandbox, code_form(code), basic(sandbox_client_id, sandbox_client_secret));
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->status, 200);
  // An answered request is spent, so repeating the same approval gives 400 and no second code.
  const auto replay = get_raw(sandbox, "/oauth-v1/decide?request=" + approved + "&answer=approve");
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 400);

  // The denial needs a page of its own, since the first request has been decided.
  const std::string denied = request_id();
  const auto denial = get_raw(sandbox, "/oauth-v1/decide?request=" + denied + "&answer=deny");
  ASSERT_TRUE(denial);
  ASSERT_EQ(denial->status, 302);
  EXPECT_NE(denial->get_header_value("Location").find("?error=access_denied&"), std::string::npos);
}

TEST(SandboxConsent, RefusesUnknownClientsAndRedirectAddresses) {
  struct Case {
    const char* name;
    // No value means that the service has no registered address and goes by its loopback rule; a
    // value means that only that address will do.
    std::optional<std::string> registered;
    std::string query;
    int status;
  };
  const std::vector<Case> cases{
      {"wrong client id", std::nullopt,
       std::string("client_id=other&redirect_uri=") + callback_encoded, 400},
      {"no client id", std::nullopt, std::string("redirect_uri=") + callback_encoded, 400},
      {"other host", std::nullopt, "client_id=sandbox-client&redirect_uri=http%3A%2F%2Fexample.com%2Fcb",
       400},
      {"look-alike host", std::nullopt,
       "client_id=sandbox-client&redirect_uri=http%3A%2F%2F127.0.0.1.example.com%2Fcb", 400},
      {"https loopback", std::nullopt,
       "client_id=sandbox-client&redirect_uri=https%3A%2F%2F127.0.0.1%3A8099%2Fcb", 400},
      {"any loopback port", std::nullopt,
       "client_id=sandbox-client&redirect_uri=http%3A%2F%2Flocalhost%3A1%2Fx", 302},
      {"registered one", std::string(callback),
       std::string("client_id=sandbox-client&redirect_uri=") + callback_encoded, 302},
      {"other than registered", std::string(callback),
       "client_id=sandbox-client&redirect_uri=http%3A%2F%2F127.0.0.1%3A8099%2Fcallback2", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The registered address is a start option, so each case has its own service. This also makes
    // the check for stored codes speak for this case alone.
    auto sandbox = Sandbox::start(options([&](SandboxOptions& o) { o.redirect_uri = c.registered; }));
    const auto answer = get_raw(sandbox, "/oauth-v1/auth?" + c.query + "&scope=bookkeeping&response_type=code");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 400) {
      // A refusal is answered in place. Redirecting, even with an error, would send the browser to
      // an address that has just been rejected.
      EXPECT_FALSE(answer->has_header("Location"));
      EXPECT_TRUE(sandbox.state().at("codes").empty());
    }
  }
}

// Four consents give three companies. The two without a name become "Företag 1" and "Företag 2",
// and the two for "Kafé" share one, since a name that is already known is used again.
TEST(SandboxConsent, EachApprovalWithoutANameMakesANewCompany) {
  auto sandbox = Sandbox::start();
  const auto headers = basic(sandbox_client_id, sandbox_client_secret);
  for (const std::string extra : {"", "", "&company=Kaf%C3%A9", "&company=Kaf%C3%A9"}) {
    const auto tokens = post_token(sandbox, code_form(consent_code(sandbox, extra)), headers);
    ASSERT_TRUE(tokens && tokens->status == 200);
  }
  std::vector<std::string> names;
  // Kept in a variable because the loop runs over a reference into it. Looping over
  // sandbox.state().at("companies") directly would leave the reference pointing into a temporary
  // that is gone.
  const json state = sandbox.state();
  for (const auto& company : state.at("companies")) names.push_back(company.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"Företag 1", "Företag 2", "Kafé"}));
}

TEST(SandboxTokenEndpoint, RefusesBadClientsGrantsAndCodes) {
  auto sandbox = Sandbox::start();
  const auto good = basic(sandbox_client_id, sandbox_client_secret);
  struct Case {
    const char* name;
    // A function, so that the code is fetched when the case runs and not when the table is built.
    // Each case that needs a code gets an unused one, and so is refused for the fault it names and
    // not because an earlier case spent the code.
    std::function<std::string()> form;
    httplib::Headers headers;
    int status;
    const char* error;
  };
  const std::vector<Case> cases{
      {"no credentials", [&] { return code_form(consent_code(sandbox)); }, {}, 401, "invalid_client"},
      {"wrong secret", [&] { return code_form(consent_code(sandbox)); },
       basic(sandbox_client_id, "fel"), 401, "invalid_client"},
      {"secret as a prefix", [&] { return code_form(consent_code(sandbox)); },
       basic(sandbox_client_id, std::string(sandbox_client_secret) + "x"), 401, "invalid_client"},
      {"credentials not Base64", [&] { return code_form(consent_code(sandbox)); },
       {{"Authorization", "Basic !!!"}}, 401, "invalid_client"},
      {"unknown grant", [] { return std::string("grant_type=password&username=a"); }, good, 400,
       "unsupported_grant_type"},
      {"no grant", [] { return std::string("code=abc"); }, good, 400, "invalid_request"},
      {"unknown code", [] { return code_form("00ff"); }, good, 400, "invalid_grant"},
      {"redirect differs from the consent",
       [&] { return code_form(consent_code(sandbox), "http%3A%2F%2F127.0.0.1%3A8099%2Fother"); }, good,
       400, "invalid_grant"},
      {"unknown refresh token", [] { return std::string("grant_type=refresh_token&refresh_token=abc"); },
       good, 400, "invalid_grant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = post_token(sandbox, c.form(), c.headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    const json body = body_of(answer);
    EXPECT_EQ(body.at("error"), c.error);
    EXPECT_TRUE(body.at("error_description").is_string());
    EXPECT_FALSE(body.contains("access_token"));
  }
  // Checked once for all the cases: no refusal may have left a token behind.
  EXPECT_TRUE(sandbox.state().at("tokens").empty());
}

// With the id "id:med:kolon" and the secret "hemlig å" the decoded credentials read
// "id:med:kolon:hemlig å". Cutting at the first colon would give the id "id" and a refusal, so the
// 200 shows that the whole id was matched. The secret also carries a space and a non-ASCII letter
// through Base64.
TEST(SandboxTokenEndpoint, ClientIdWithColonsTravelsWholeInTheCredentials) {
  auto sandbox = Sandbox::start(options([&](SandboxOptions& o) { o.client_id = "id:med:kolon"; o.client_secret = "hemlig å"; }));
  const auto code = [&] {
    // Written out because auth_target always asks for the client "sandbox-client".
    const auto answer = get_raw(
        sandbox, "/oauth-v1/auth?client_id=id%3Amed%3Akolon&redirect_uri=" + std::string(callback_encoded) +
                     "&scope=bookkeeping&response_type=code");
    return answer && answer->status == 302 ? code_from(answer->get_header_value("Location")) : "";
  }();
  ASSERT_FALSE(code.empty());
  const auto answer = post_token(sandbox, code_form(code), basic("id:med:kolon", "hemlig å"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
}

// A refresh token works once and is replaced together with the access token, while scope, lifetime
// and company carry over. The lifetime of 600 is set at start so that the answer can be seen to
// follow the option.
TEST(SandboxTokenEndpoint, RefreshRotatesThePairAndUsesUpTheOldRefreshToken) {
  auto sandbox = Sandbox::start(options([&](SandboxOptions& o) { o.token_lifetime = 600; }));
  const auto first = sandbox.issue_tokens("Kafé", "bookkeeping");
  const auto headers = basic(sandbox_client_id, sandbox_client_secret);
  const auto refreshed =
      post_token(sandbox, "grant_type=refresh_token&refresh_token=" + first.refresh_token, headers);
  ASSERT_TRUE(refreshed);
  ASSERT_EQ(refreshed->status, 200) << refreshed->body;
  const json pair = body_of(refreshed);
  EXPECT_NE(pair.at("access_token"), first.access_token);
  EXPECT_NE(pair.at("refresh_token"), first.refresh_token);
  EXPECT_EQ(pair.at("scope"), "bookkeeping");
  EXPECT_EQ(pair.at("expires_in"), 600);

  // Repeats the refresh with the first token, which the previous exchange spent, and must be
  // refused just like a code used twice.
  const auto replay =
      post_token(sandbox, "grant_type=refresh_token&refresh_token=" + first.refresh_token, headers);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 400);
  EXPECT_EQ(body_of(replay).at("error"), "invalid_grant");

  // Both access tokens work: the old one lives until its own expiry.
  auto client = sandbox.client();
  for (const std::string& token : {first.access_token, pair.at("access_token").get<std::string>()}) {
    const auto years = client.Get("/3/financialyears", bearer(token));
    ASSERT_TRUE(years);
    EXPECT_EQ(years->status, 200);
  }
  // The new refresh token belongs to the same company.
  const auto next = post_token(
      sandbox, "grant_type=refresh_token&refresh_token=" + pair.at("refresh_token").get<std::string>(),
      headers);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  const json state = sandbox.state();
  // Issuing once and refreshing twice must not have made another company, and each stored token
  // must point to company 1.
  EXPECT_EQ(state.at("companies").size(), 1u);
  for (const auto& token : state.at("tokens")) EXPECT_EQ(token.at("company"), 1);
}

// ---------------------------------------------------------------------------------------------
// REST API

TEST(SandboxApi, RefusesMissingBadExpiredRevokedTokensAndMissingScopes) {
  auto sandbox = Sandbox::start();
  const auto good = sandbox.issue_tokens("Kafé");
  // A lifetime of 0 makes the token expired from the moment it is issued, so the test needs no
  // waiting.
  const auto expired = sandbox.issue_tokens("Kafé", all_scopes, 0);
  const auto revoked = sandbox.issue_tokens("Kafé");
  sandbox.revoke(revoked.access_token);
  const auto inbox_only = sandbox.issue_tokens("Kafé", "inbox");
  // One body for all the 401 cases: a caller learns that the token is not good, but not whether it
  // is unknown, expired, revoked or of the wrong kind. A missing scope is a different matter, with
  // 403 and its own code.
  const json unauthorized = {
      {"ErrorInformation", {{"message", "Ogiltig eller utgången token"}, {"code", 2000311}}}};
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
    // A null value means that the body is not compared; only the status counts for that case.
    json body;
  };
  const std::vector<Case> cases{
      {"no header", {}, 401, unauthorized},
      {"unknown token", bearer("abc"), 401, unauthorized},
      {"refresh token as bearer", bearer(good.refresh_token), 401, unauthorized},
      {"basic scheme", {{"Authorization", "Basic " + good.access_token}}, 401, unauthorized},
      {"expired", bearer(expired.access_token), 401, unauthorized},
      {"revoked", bearer(revoked.access_token), 401, unauthorized},
      {"scope missing", bearer(inbox_only.access_token), 403,
       {{"ErrorInformation", {{"message", "Saknar behörighet (scope bookkeeping)"}, {"code", 2000663}}}}},
      {"good", bearer(good.access_token), 200, json()},
  };
  auto client = sandbox.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = client.Get("/3/financialyears", c.headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (!c.body.is_null()) {
      EXPECT_EQ(body_of(answer), c.body);
    }
  }
  // The scope word must match whole: "bookkeepingx" does not grant "bookkeeping".
  const auto near = sandbox.issue_tokens("Kafé", "bookkeepingx inbox");
  const auto answer = client.Get("/3/financialyears", bearer(near.access_token));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
}

TEST(SandboxApi, FinancialYearsComeFromTheOptionOrTheCompany) {
  struct Case {
    const char* name;
    // No value and an empty text are different here: without the option the service has its four
    // default years, while an empty option gives it none. The form is ID:FROM:TO with commas
    // between years, and a year need not start in January, as in 2023-07-01 to 2024-06-30.
    std::optional<std::string> option;
    std::optional<std::string> company_years;
    std::vector<std::tuple<int, std::string, std::string>> expected;
  };
  const std::vector<Case> cases{
      {"default",
       std::nullopt,
       std::nullopt,
       {{1, "2024-01-01", "2024-12-31"},
        {2, "2025-01-01", "2025-12-31"},
        {3, "2026-01-01", "2026-12-31"},
        {4, "2027-01-01", "2027-12-31"}}},
      {"option", "7:2023-07-01:2024-06-30,9:2024-07-01:2025-06-30", std::nullopt,
       {{7, "2023-07-01", "2024-06-30"}, {9, "2024-07-01", "2025-06-30"}}},
      {"none", "", std::nullopt, {}},
      {"per company", std::nullopt, "5:2030-01-01:2030-12-31", {{5, "2030-01-01", "2030-12-31"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sandbox = Sandbox::start(options([&](SandboxOptions& o) { o.years = c.option; }));
    // Years given while issuing tokens belong to that company. The "per company" case leaves the
    // option unset, so its single year 2030 shows that they replace the default years.
    const auto tokens = sandbox.issue_tokens("Kafé", all_scopes, 3600, c.company_years);
    auto client = sandbox.client();
    const auto answer = client.Get("/3/financialyears", bearer(tokens.access_token));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    std::vector<std::tuple<int, std::string, std::string>> years;
    const json body = body_of(answer);
    for (const auto& year : body.at("FinancialYears")) {
      years.emplace_back(year.at("Id"), year.at("FromDate"), year.at("ToDate"));
    }
    EXPECT_EQ(years, c.expected);
  }
}

// Four ways to be wrong: no end date, an id that is not a number, a day that does not exist, and
// an end before the start. Each must stop the program before it serves, with status 2 for a bad
// argument and nothing on standard output, where a caller would otherwise read the address.
TEST(SandboxApi, RefusesABadYearsOption) {
  for (const std::string bad : {"1:2024-01-01", "x:2024-01-01:2024-12-31", "1:2024-02-30:2024-12-31",
                                "1:2024-12-31:2024-01-01"}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    const auto result =
        run_process(KALVERO_SANDBOX_BIN, {"--state-dir", (dir / "s").string(), "--years", bad});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.out.empty());
    EXPECT_NE(result.err.find("räkenskapsår"), std::string::npos) << result.err;
  }
}

// Each combination of company, year and series counts from 1 on its own. The order of the posts
// matters: the last returns to Kafé, year 1, series Z after three posts to other combinations and
// must get number 3, not 1 or 6. The dates include the first and last day of year 1, which both
// belong to it.
TEST(SandboxApi, NumbersVouchersPerCompanyYearAndSeries) {
  auto sandbox = Sandbox::start();
  const auto kafe = sandbox.issue_tokens("Kafé");
  const auto bageri = sandbox.issue_tokens("Bageri");
  struct Post {
    // A pointer to one of the two token sets above, which outlive the table.
    const IssuedTokens* tokens;
    int year;
    std::string series;
    std::string date;
    int expected_number;
  };
  const std::vector<Post> posts{
      {&kafe, 1, "Z", "2024-01-01", 1},   {&kafe, 1, "Z", "2024-12-31", 2},
      {&kafe, 1, "A", "2024-06-01", 1},   {&kafe, 2, "Z", "2025-01-01", 1},
      {&bageri, 1, "Z", "2024-06-01", 1}, {&kafe, 1, "Z", "2024-06-02", 3},
  };
  for (const auto& post : posts) {
    SCOPED_TRACE(fmt::format("{} {} {}", post.tokens->company, post.year, post.series));
    const auto answer = post_voucher(sandbox, post.tokens->access_token, post.year,
                                     voucher_document(post.series, post.date, balanced_rows()));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 201) << answer->body;
    const json voucher = body_of(answer).at("Voucher");
    EXPECT_EQ(voucher.at("VoucherNumber"), post.expected_number);
    EXPECT_EQ(voucher.at("VoucherSeries"), post.series);
    EXPECT_EQ(voucher.at("Year"), post.year);
    EXPECT_EQ(voucher.at("TransactionDate"), post.date);
  }
  EXPECT_EQ(sandbox.state().at("vouchers").size(), posts.size());
}

TEST(SandboxApi, CreatedVoucherIsAnsweredAndKeptAsSent) {
  auto sandbox = Sandbox::start();
  const auto tokens = sandbox.issue_tokens("Kafé");
  // The debit 1234.50 equals the credits 246.90 + 987.60, so the voucher balances. The row with
  // amount 0 must be kept and not dropped.
  const json rows = json::array({{{"Account", 1910}, {"Debit", 1234.5}},
                                 {{"Account", 2611}, {"Credit", 246.9}},
                                 {{"Account", 3010}, {"Credit", 987.6}},
                                 {{"Account", 3740}, {"Debit", 0.0}}});
  const auto answer = post_voucher(sandbox, tokens.access_token, 1,
                                   voucher_document("Z", "2024-03-15", rows));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 201) << answer->body;
  const json voucher = body_of(answer).at("Voucher");
  EXPECT_EQ(voucher.at("Description"), "Dagskassa");
  // The answer repeats the rows as they were sent, in kronor and with separate Debit and Credit,
  // unlike the stored form checked below.
  EXPECT_EQ(voucher.at("VoucherRows"), rows);
  EXPECT_EQ(voucher.at("@url"), sandbox.url() + "/3/vouchers/Z/1?financialyear=1");

  const json stored = sandbox.state().at("vouchers").at(0);
  EXPECT_EQ(stored.at("company"), 1);
  EXPECT_EQ(stored.at("year"), 1);
  EXPECT_EQ(stored.at("series"), "Z");
  EXPECT_EQ(stored.at("number"), 1);
  EXPECT_EQ(stored.at("date"), "2024-03-15");
  EXPECT_EQ(stored.at("description"), "Dagskassa");
  std::vector<std::int64_t> amounts;
  for (const auto& row : stored.at("rows")) amounts.push_back(row.at("amount_ore"));
  // Stored amounts are whole öre with a sign, debit positive and credit negative: 1234.5 becomes
  // 123450 and 246.9 becomes -24690. The four add up to 0.
  EXPECT_EQ(amounts, (std::vector<std::int64_t>{123450, -24690, -98760, 0}));
}

TEST(SandboxApi, RefusesVouchersTheServiceCannotBook) {
  auto sandbox = Sandbox::start();
  const auto tokens = sandbox.issue_tokens("Kafé");
  // Account, side and amount are free, so a case can be wrong in one of them and right in the
  // rest.
  const auto row = [](int account, const char* side, double amount) {
    return json{{"Account", account}, {side, amount}};
  };
  struct Case {
    const char* name;
    int year;
    std::string body;
    std::string message;  // whole message, or the start of it when it ends in "..."
    std::int64_t code;
  };
  // Each case is meant to fail in one respect only, so that its code identifies the check that
  // refused it. Year 2 starts on 2025-01-01, so 2024-12-31 is one day early, and year 1 ends on
  // 2024-12-31, so 2025-01-01 is one day late. Accounts 999 and 9000 are refused as non-existent,
  // and 100.01 against 100 is out of balance by the smallest possible amount.
  const std::vector<Case> cases{
      {"unknown year", 99, voucher_document("Z", "2024-03-01", balanced_rows()).dump(),
       "Räkenskapsåret finns inte", 2001010},
      {"date before the year", 2, voucher_document("Z", "2024-12-31", balanced_rows()).dump(),
       "Datumet ligger utanför räkenskapsåret", 2000727},
      {"date after the year", 1, voucher_document("Z", "2025-01-01", balanced_rows()).dump(),
       "Datumet ligger utanför räkenskapsåret", 2000727},
      {"account below range", 1,
       voucher_document("Z", "2024-03-01",
                        json::array({row(999, "Debit", 10), row(3010, "Credit", 10)}))
           .dump(),
       "Kontot finns inte", 4001},
      {"account above range", 1,
       voucher_document("Z", "2024-03-01",
                        json::array({row(1910, "Debit", 10), row(9000, "Credit", 10)}))
           .dump(),
       "Kontot finns inte", 4001},
      {"one öre off", 1,
       voucher_document("Z", "2024-03-01",
                        json::array({row(1910, "Debit", 100.01), row(3010, "Credit", 100)}))
           .dump(),
       "Verifikatet balanserar inte", 2000588},
      {"not JSON", 1, "{\"Voucher\":", "Ogiltigt verifikat: ...", 2000001},
      {"no Voucher", 1, R"({"voucher":{}})", "Ogiltigt verifikat: ...", 2000001},
      {"no rows", 1, voucher_document("Z", "2024-03-01", json::array()).dump(),
       "Ogiltigt verifikat: ...", 2000001},
      {"account as text", 1,
       voucher_document("Z", "2024-03-01",
                        json::array({{{"Account", "1910"}, {"Debit", 1}}, row(3010, "Credit", 1)}))
           .dump(),
       "Ogiltigt verifikat: ...", 2000001},
      {"amount as text", 1,
       voucher_document("Z", "2024-03-01",
                        json::array({{{"Account", 1910}, {"Debit", "1"}}, row(3010, "Credit", 1)}))
           .dump(),
       "Ogiltigt verifikat: ...", 2000001},
      {"row without amount", 1,
       voucher_document("Z", "2024-03-01", json::array({{{"Account", 1910}}})).dump(),
       "Ogiltigt verifikat: ...", 2000001},
      {"SIE date form", 1, voucher_document("Z", "20240301", balanced_rows()).dump(),
       "Ogiltigt verifikat: ...", 2000001},
      {"impossible date", 1, voucher_document("Z", "2024-02-30", balanced_rows()).dump(),
       "Ogiltigt verifikat: ...", 2000001},
  };
  auto client = sandbox.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Posts the body as text instead of using post_voucher, because one of the cases is not JSON
    // at all.
    const auto answer = client.Post(fmt::format("/3/vouchers?financialyear={}", c.year),
                                    bearer(tokens.access_token), c.body, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    const json info = body_of(answer).at("ErrorInformation");
    EXPECT_EQ(info.at("code"), c.code);
    const std::string message = info.at("message");
    if (c.message.ends_with("...")) {
      // The three dots are cut off and the rest must begin the message. What follows the prefix
      // describes the particular error and is not pinned down.
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  const json state = sandbox.state();
  EXPECT_TRUE(state.at("vouchers").empty());
  // Refused posts count too, so the counter equals the number of cases although no voucher was
  // stored.
  EXPECT_EQ(state.at("counters").at("voucher_posts"), static_cast<std::int64_t>(cases.size()));
}

TEST(SandboxApi, BalanceIsComparedInWholeOre) {
  auto sandbox = Sandbox::start();
  const auto tokens = sandbox.issue_tokens("Kafé");
  // 0.1 + 0.2 is not 0.3 in binary floating point, but it is 30 öre.
  const json rows = json::array({{{"Account", 1910}, {"Debit", 0.1}},
                                 {{"Account", 1930}, {"Debit", 0.2}},
                                 {{"Account", 3010}, {"Credit", 0.3}}});
  // Each amount becomes öre on its own, giving 10 + 20 = 30 against 30. Adding the doubles first
  // would give 0.30000000000000004 against 0.3 and an unjust refusal.
  const auto answer = post_voucher(sandbox, tokens.access_token, 1,
                                   voucher_document("Z", "2024-03-01", rows));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201) << answer->body;
}

// A multipart body with one part, written by hand so that the file name can be escaped.
std::string multipart(const std::string& boundary, const std::string& quoted_name,
                      const std::string& content) {
  // The name is pasted in as given, so the caller must have escaped quotes and backslashes. The
  // line break before the closing boundary belongs to the boundary and not to the content; a
  // service that kept it would store two bytes too many.
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         quoted_name + "\"\r\nContent-Type: application/pdf\r\n\r\n" + content + "\r\n--" +
         boundary + "--\r\n";
}

TEST(SandboxApi, InboxKeepsTheFileNameAndBytesAndConnectsTheFileOnce) {
  auto sandbox = Sandbox::start();
  const auto tokens = sandbox.issue_tokens("Kafé");
  ASSERT_EQ(post_voucher(sandbox, tokens.access_token, 1,
                         voucher_document("Z", "2024-03-01", balanced_rows()))
                ->status,
            201);
  // Content chosen to trip a careless parser: a line that starts with "--" but is no boundary, a
  // zero byte and bytes that are not valid UTF-8. The zero is added by push_back because a plain
  // string literal would be cut off there.
  std::string content = "%PDF-1.4\r\n--not-a-boundary\r\n";
  content.push_back('\0');
  // The space after \xfe is needed: a "b" directly after it would be read as one more hex digit of
  // the escape.
  content += "\xff\xfe binary";
  struct Upload {
    std::string quoted;    // as written inside the quotes
    std::string expected;  // the name the service keeps
  };
  // Within the quotes a backslash escapes a quote or another backslash, so a\"b\\c.pdf stands for
  // the name a"b\c.pdf. The first name shows that UTF-8 passes unchanged.
  const std::vector<Upload> uploads{
      {"kvitto å.pdf", "kvitto å.pdf"},
      {R"(a\"b\\c.pdf)", R"(a"b\c.pdf)"},
  };
  auto client = sandbox.client();
  std::vector<std::string> ids;
  for (const auto& upload : uploads) {
    SCOPED_TRACE(upload.expected);
    // The boundary has a non-ASCII letter and is quoted in the header, so the service must strip
    // the quotes before it searches the body for it.
    const auto answer = client.Post("/3/inbox", bearer(tokens.access_token),
                                    multipart("gränsen42", upload.quoted, content),
                                    "multipart/form-data; boundary=\"gränsen42\"");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 201) << answer->body;
    const json file = body_of(answer).at("File");
    EXPECT_EQ(file.at("Name"), upload.expected);
    EXPECT_EQ(file.at("Size"), content.size());
    const std::string id = file.at("Id");
    EXPECT_TRUE(is_version4_uuid(id)) << id;
    // The bytes are stored under the generated id and not under the sent name, so characters in
    // the name never become part of a path.
    EXPECT_EQ(read_file(sandbox.state_dir() / "files" / id), content);
    ids.push_back(id);
  }
  // token_hash is used here as a plain hash function: the state records the content by the same
  // digest as it does tokens.
  EXPECT_EQ(sandbox.state().at("files").at(0).at("sha256"), Sandbox::token_hash(content));

  // Sends one connection request and returns the raw result, so that it serves the success and the
  // refusals alike. The year goes into the query, as it does for vouchers.
  const auto connect = [&](const std::string& file_id, const std::string& series, int number,
                           int year = 1) {
    const json body{{"VoucherFileConnection",
                     {{"FileId", file_id}, {"VoucherSeries", series}, {"VoucherNumber", number}}}};
    return client.Post(fmt::format("/3/voucherfileconnections?financialyear={}", year),
                       bearer(tokens.access_token), body.dump(), "application/json");
  };
  const auto connected = connect(ids[0], "Z", 1);
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->status, 200) << connected->body;
  const json connection = body_of(connected).at("VoucherFileConnection");
  EXPECT_EQ(connection.at("FileId"), ids[0]);
  EXPECT_EQ(connection.at("VoucherSeries"), "Z");
  EXPECT_EQ(connection.at("VoucherNumber"), 1);

  struct Refusal {
    const char* name;
    httplib::Result answer;
    std::int64_t code;
  };
  // An array and not a vector, because httplib::Result can be moved but not copied and a vector's
  // initializer list copies. The requests are sent, in this order, while the array is being
  // filled. Apart from the first two cases they use the second file, which is unconnected, so the
  // refusal comes from the voucher: only Z 1 in year 1 exists.
  Refusal refusals[] = {
      {"already connected", connect(ids[0], "Z", 1), 2000005},
      {"unknown file", connect("no-such-file", "Z", 1), 2000003},
      {"unknown number", connect(ids[1], "Z", 2), 2000004},
      {"unknown series", connect(ids[1], "A", 1), 2000004},
      {"voucher in another year", connect(ids[1], "Z", 1, 2), 2000004},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    ASSERT_TRUE(refusal.answer);
    EXPECT_EQ(refusal.answer->status, 400);
    EXPECT_EQ(body_of(refusal.answer).at("ErrorInformation").at("code"), refusal.code);
  }
  const json state = sandbox.state();
  // The five refusals must have left the one real connection alone.
  ASSERT_EQ(state.at("connections").size(), 1u);
  EXPECT_EQ(state.at("connections").at(0).at("file_id"), ids[0]);
}

// The hand-written bodies above show the edge cases; this one shows that what the HTTP library
// produces by itself is accepted too. The later refusals then concern bodies that lack something:
// the right part name, a file name, the closing boundary or the multipart form itself.
TEST(SandboxApi, InboxAcceptsTheClientLibrarysMultipartAndRefusesOtherBodies) {
  auto sandbox = Sandbox::start();
  const auto tokens = sandbox.issue_tokens("Kafé");
  auto client = sandbox.client();
  const httplib::MultipartFormDataItems items{{"file", "PDF-innehåll", "Z 1.pdf", "application/pdf"}};
  const auto uploaded = client.Post("/3/inbox", bearer(tokens.access_token), items);
  ASSERT_TRUE(uploaded);
  ASSERT_EQ(uploaded->status, 201) << uploaded->body;
  EXPECT_EQ(body_of(uploaded).at("File").at("Name"), "Z 1.pdf");

  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
  };
  const std::vector<Case> cases{
      {"part under another name",
       "--b\r\nContent-Disposition: form-data; name=\"document\"; filename=\"a.pdf\"\r\n\r\nx\r\n--b--\r\n",
       "multipart/form-data; boundary=b"},
      {"part without a file name",
       "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--b--\r\n",
       "multipart/form-data; boundary=b"},
      {"no closing boundary", "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nx",
       "multipart/form-data; boundary=b"},
      {"not multipart", "x", "application/pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = client.Post("/3/inbox", bearer(tokens.access_token), c.body, c.content_type);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(body_of(answer).at("ErrorInformation").at("code"), 2000002);
  }
  // Still the one upload that succeeded, so a refused body leaves no file record, not even the one
  // that broke off before its closing boundary.
  EXPECT_EQ(sandbox.state().at("files").size(), 1u);

  // The very items accepted above are sent with a token that lacks the inbox scope, so the scope
  // is the only reason for the 403.
  const auto no_scope = sandbox.issue_tokens("Kafé", "bookkeeping");
  const auto refused = client.Post("/3/inbox", bearer(no_scope.access_token), items);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

// Requests are counted before it is known whether they succeed, so those with a wrong token count
// as well. The key is the method and the path without the query: "/3/financialyears?x=1" adds to
// the same entry as the plain path. The whole map is compared, so issuing tokens and reading the
// state must leave no entry in it.
TEST(SandboxApi, CountsEveryRequestByMethodAndPath) {
  auto sandbox = Sandbox::start();
  const auto tokens = sandbox.issue_tokens("Kafé");
  auto client = sandbox.client();
  ASSERT_TRUE(client.Get("/3/financialyears", bearer(tokens.access_token)));
  ASSERT_TRUE(client.Get("/3/financialyears?x=1", bearer("wrong")));
  ASSERT_TRUE(post_voucher(sandbox, tokens.access_token, 1, voucher_document("Z", "2024-01-01", balanced_rows())));
  ASSERT_TRUE(post_voucher(sandbox, "wrong", 1, voucher_document("Z", "2024-01-01", balanced_rows())));
  const json counters = sandbox.state().at("counters");
  EXPECT_EQ(counters.at("requests"),
            (json{{"GET /3/financialyears", 2}, {"POST /3/vouchers", 2}}));
  EXPECT_EQ(counters.at("voucher_posts"), 2);
  EXPECT_EQ(sandbox.requests("POST /3/vouchers"), 2);
  // A path that was never asked for gives 0 and not an error.
  EXPECT_EQ(sandbox.requests("POST /3/inbox"), 0);
}

// The second service gets the first one's folder, and only after the first has stopped. It must
// report the same state, accept a token it did not issue itself, and number the next voucher 2.
TEST(SandboxState, RestartKeepsVouchersTokensAndNumbering) {
  auto first = Sandbox::start();
  const auto tokens = first.issue_tokens("Kafé");
  ASSERT_EQ(post_voucher(first, tokens.access_token, 1,
                         voucher_document("Z", "2024-03-01", balanced_rows()))
                ->status,
            201);
  const json before_stop = first.state();
  ASSERT_EQ(first.stop(), 0);
  // What the running service last reported and what the file holds after the stop must be equal,
  // so nothing is lost on the way down.
  EXPECT_EQ(first.state_file(), before_stop);

  auto second = Sandbox::start(options([&](SandboxOptions& o) { o.state_dir = first.state_dir(); }));
  EXPECT_EQ(second.state(), before_stop);
  const auto answer = post_voucher(second, tokens.access_token, 1,
                                   voucher_document("Z", "2024-03-02", balanced_rows()));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 201) << answer->body;
  EXPECT_EQ(body_of(answer).at("Voucher").at("VoucherNumber"), 2);
  const json state = second.state();
  EXPECT_EQ(state.at("vouchers").size(), 2u);
  EXPECT_EQ(state.at("counters").at("voucher_posts"), 2);
}

TEST(SandboxState, WithoutAStateFolderKeepsEverythingInMemoryAndWritesNothing) {
  TempDir cwd;
  // One full run of the program in an empty folder: start, use, shutdown, and a check that it
  // ended with status 0 and nothing on standard error. The folder is the working directory, so a
  // file written to a relative path by mistake would show up there. A failed ASSERT leaves only
  // this lambda, not the test.
  const auto run_once = [&](const std::function<void(httplib::Client&)>& use) {
    ProcessOptions in_cwd;
    in_cwd.cwd = cwd.path();
    auto child = ChildProcess::start(KALVERO_SANDBOX_BIN, {"--port", "0"}, in_cwd);
    // Port 0 lets the system choose a port, and the program prints its address as the first line.
    // Waiting for that line also ensures that the service is up before the client connects.
    const std::string first_line = child.read_until("\n");
    ASSERT_TRUE(first_line.ends_with("\n")) << first_line;
    // The address without its line break.
    httplib::Client client(first_line.substr(0, first_line.size() - 1));
    use(client);
    const auto stopping = client.Post("/control/shutdown", "", "application/json");
    ASSERT_TRUE(stopping);
    const auto result = child.wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
  };
  // Gives a null value when the state cannot be read, and at() on null throws, so the test fails
  // at its next step instead of passing on missing data.
  const auto state_of = [](httplib::Client& client) {
    const auto answer = client.Get("/control/state");
    return answer && answer->status == 200 ? json::parse(answer->body) : json();
  };

  run_once([&](httplib::Client& client) {
    const auto issued = client.Post("/control/issue", R"({"company":"Kafé"})", "application/json");
    ASSERT_TRUE(issued);
    ASSERT_EQ(issued->status, 200) << issued->body;
    const std::string token = json::parse(issued->body).at("access_token");
    for (const int number : {1, 2}) {
      const auto voucher =
          client.Post("/3/vouchers?financialyear=1", bearer(token),
                      voucher_document("Z", "2024-03-01", balanced_rows()).dump(),
                      "application/json");
      ASSERT_TRUE(voucher);
      ASSERT_EQ(voucher->status, 201) << voucher->body;
      EXPECT_EQ(json::parse(voucher->body).at("Voucher").at("VoucherNumber"), number);
    }
    const std::string content = "%PDF-1.4 kvitto";
    const auto file = client.Post("/3/inbox", bearer(token),
                                  multipart("gränsen42", "kvitto.pdf", content),
                                  "multipart/form-data; boundary=\"gränsen42\"");
    ASSERT_TRUE(file);
    ASSERT_EQ(file->status, 201) << file->body;
    const json state = state_of(client);
    EXPECT_EQ(state.at("vouchers").size(), 2u);
    ASSERT_EQ(state.at("files").size(), 1u);
    // Without a folder the file's bytes are written nowhere, but its digest and size are recorded
    // as usual.
    EXPECT_EQ(state.at("files").at(0).at("sha256"), Sandbox::token_hash(content));
    EXPECT_EQ(state.at("files").at(0).at("size"), content.size());
  });
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));

  // Nothing was kept anywhere else either: the next run starts empty.
  run_once([&](httplib::Client& client) {
    const json state = state_of(client);
    EXPECT_EQ(state.at("companies"), json::array());
    EXPECT_EQ(state.at("vouchers"), json::array());
  });
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// A state file that breaks off in the middle must stop the start with status 1 and a message
// naming the file. The last check matters most: the file is left as it was, so what it held can
// still be rescued and is not replaced by an empty state.
TEST(SandboxState, RefusesToStartOnADamagedStateFile) {
  TempDir dir;
  write_file(dir / "state" / "state.json", "{\"companies\": [");
  const auto result = run_process(KALVERO_SANDBOX_BIN, {"--state-dir", (dir / "state").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.empty());
  EXPECT_NE(result.err.find("state.json"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(dir / "state" / "state.json"), "{\"companies\": [");
}

// ---------------------------------------------------------------------------------------------
// Faults

TEST(SandboxFaults, EachActionLooksAsPlannedOnTheWire) {
  struct Case {
    const char* action;
    // Passed on when the fault is planned, and 0 where the action chooses its own answer or sends
    // none.
    int status;
    // Whether the voucher is booked in spite of the broken answer. This is what separates "status"
    // from "status_after", which look alike to the client.
    bool carried_out;
    std::function<void(const RawAnswer&)> check;
  };
  const auto simulated_error = [](int status) {
    // The status is captured by value, because the returned function is called long after the
    // outer one has returned.
    return [status](const RawAnswer& raw) {
      const auto parsed = parse_answer(raw.bytes);
      EXPECT_EQ(parsed.status, status);
      EXPECT_EQ(json::parse(parsed.body),
                (json{{"ErrorInformation", {{"message", "Simulerat fel"}, {"code", 9999}}}}));
    };
  };
  const std::vector<Case> cases{
      {"status", 503, false, simulated_error(503)},
      {"status_after", 502, true, simulated_error(502)},
      {"garbage", 0, true,
       [](const RawAnswer& raw) {
         const auto parsed = parse_answer(raw.bytes);
         EXPECT_EQ(parsed.status, 201);
         // With exceptions switched off json::parse returns a discarded value for text that is not
         // JSON, so the check does not throw. The status is still 201: only the body is spoilt.
         EXPECT_TRUE(json::parse(parsed.body, nullptr, false).is_discarded()) << parsed.body;
       }},
      {"cut_body", 0, true,
       [](const RawAnswer& raw) {
         const auto parsed = parse_answer(raw.bytes);
         EXPECT_EQ(parsed.status, 201);
         ASSERT_TRUE(parsed.content_length.has_value());
         // More bytes are announced than arrive, yet at least one does, and the beginning is that
         // of the real answer. The stream itself ends without an error, so the length is the only
         // sign that something is missing.
         EXPECT_GT(*parsed.content_length, parsed.body.size());
         EXPECT_GT(parsed.body.size(), 0u);
         EXPECT_TRUE(parsed.body.starts_with("{\"Voucher\":")) << parsed.body;
         EXPECT_EQ(raw.end_error, 0);
       }},
      {"drop_after", 0, true,
       [](const RawAnswer& raw) {
         EXPECT_EQ(raw.bytes, "");
         // No bytes and an orderly end. reset_after below gives no bytes either but ends in
         // ECONNRESET, which is why RawAnswer records the ending.
         EXPECT_EQ(raw.end_error, 0);
       }},
      {"reset_after", 0, true,
       [](const RawAnswer& raw) {
         EXPECT_EQ(raw.bytes, "");
         EXPECT_EQ(raw.end_error, ECONNRESET);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Over HTTPS: the faults that break the connection break a TLS connection only.
    auto sandbox = Sandbox::start(options([&](SandboxOptions& o) {
      o.tls = true;
      o.cert_dir = shared_test_certificates();
    }));
    const auto tokens = sandbox.issue_tokens("Kafé");
    sandbox.fault("POST", "/3/vouchers", c.action, c.status);
    c.check(raw_exchange(sandbox, raw_voucher_request(tokens.access_token)));
    EXPECT_EQ(sandbox.state().at("vouchers").size(), c.carried_out ? 1u : 0u);
    // The fault was used up: the next post is served as usual.
    const auto next = raw_exchange(sandbox, raw_voucher_request(tokens.access_token));
    EXPECT_EQ(parse_answer(next.bytes).status, 201);
    // Both posts count, even when the fault kept the first from being carried out.
    EXPECT_EQ(sandbox.state().at("counters").at("voucher_posts"), 2);
  }
}

TEST(SandboxFaults, AppliesToAsManyRequestsAsPlannedAndOnlyToItsPath) {
  auto sandbox = Sandbox::start();
  const auto tokens = sandbox.issue_tokens("Kafé");
  // Planned for two requests, so of the three posts below the first two get 500 and the third 201.
  // The inbox fault on the next line is planned but not met until it is cleared further down.
  sandbox.fault("POST", "/3/vouchers", "status", 500, 2);
  sandbox.fault("POST", "/3/inbox", "status", 500);
  auto client = sandbox.client();
  // Another path, so the planned faults neither affect this request nor are used up by it.
  const auto years = client.Get("/3/financialyears", bearer(tokens.access_token));
  ASSERT_TRUE(years);
  EXPECT_EQ(years->status, 200);
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    const auto answer = post_voucher(sandbox, tokens.access_token, 1,
                                     voucher_document("Z", "2024-03-01", balanced_rows()));
    ASSERT_TRUE(answer);
    statuses.push_back(answer->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{500, 500, 201}));

  // A custom answer body, and clearing what is still planned.
  SandboxFault custom;
  custom.path = "/3/vouchers";
  custom.action = "status";
  custom.status = 429;
  custom.body = "Too many";
  custom.content_type = "text/plain";
  sandbox.fault(custom);
  const auto limited = post_voucher(sandbox, tokens.access_token, 1,
                                    voucher_document("Z", "2024-03-01", balanced_rows()));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->body, "Too many");
  // Drops the inbox fault that has been waiting since the start of the test. Without this the
  // upload below would get its 500.
  sandbox.clear_faults();
  const httplib::MultipartFormDataItems items{{"file", "x", "a.pdf", "application/pdf"}};
  const auto uploaded = client.Post("/3/inbox", bearer(tokens.access_token), items);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->status, 201);
}

TEST(SandboxFaults, ReachTheTokenEndpoint) {
  auto sandbox = Sandbox::start();
  const auto tokens = sandbox.issue_tokens("Kafé");
  // The refresh is carried out before the 500 is sent, the awkward case for a client: its old
  // token is spent and it never saw the new one.
  sandbox.fault("POST", "/oauth-v1/token", "status_after", 500);
  const auto headers = basic(sandbox_client_id, sandbox_client_secret);
  const auto failed =
      post_token(sandbox, "grant_type=refresh_token&refresh_token=" + tokens.refresh_token, headers);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  // Carried out: the refresh token was used up although the answer never told the client.
  const auto again =
      post_token(sandbox, "grant_type=refresh_token&refresh_token=" + tokens.refresh_token, headers);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(body_of(again).at("error"), "invalid_grant");
}

TEST(SandboxFaults, TokenEndpointCanAnswerInAFormOrEchoTheRequest) {
  auto sandbox = Sandbox::start();
  const auto headers = basic(sandbox_client_id, sandbox_client_secret);
  // Always the same client and grant, so the answers below differ only by the token and the
  // planned fault.
  const auto refresh = [&](const std::string& token) {
    return post_token(sandbox, "grant_type=refresh_token&refresh_token=" + token, headers);
  };
  const auto tokens = sandbox.issue_tokens("Kafé", "bookkeeping inbox");

  // Carried out and answered as a form: strings unquoted, numbers as JSON writes them.
  sandbox.fault("POST", "/oauth-v1/token", "form_answer");
  const auto form = refresh(tokens.refresh_token);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  EXPECT_EQ(form->get_header_value("Content-Type"), "application/x-www-form-urlencoded");
  std::vector<std::pair<std::string, std::string>> fields;
  // Splits the form by hand to see the values still encoded. std::min turns "not found" into the
  // end of the text, and the loop runs while start is at most the size, so an empty last field is
  // counted. For "a=1&b" the fields are (a, 1) and (b, empty); start goes 0, 4, 6 and the loop
  // ends at 6 > 5.
  for (std::size_t start = 0; start <= form->body.size();) {
    const auto end = std::min(form->body.find('&', start), form->body.size());
    const std::string field = form->body.substr(start, end - start);
    const auto equals = std::min(field.find('='), field.size());
    // For a field without "=", equals is the field's size, and the inner std::min keeps the start
    // within the text; substr would throw one past that.
    fields.emplace_back(field.substr(0, equals), field.substr(std::min(equals + 1, field.size())));
    start = end + 1;
  }
  ASSERT_EQ(fields.size(), 5u) << form->body;
  // Checks the shape only, 64 lower-case hex digits, since the values are new on each run.
  const auto is_token = [](const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  EXPECT_EQ(fields[0].first, "access_token");
  EXPECT_TRUE(is_token(fields[0].second)) << fields[0].second;
  EXPECT_EQ(fields[1].first, "refresh_token");
  EXPECT_TRUE(is_token(fields[1].second)) << fields[1].second;
  EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"expires_in", "3600"}));
  // The space between the two scopes is written as "+", so a reader has to decode the form to get
  // the scope back.
  EXPECT_EQ(fields[3], (std::pair<std::string, std::string>{"scope", "bookkeeping+inbox"}));
  EXPECT_EQ(fields[4], (std::pair<std::string, std::string>{"token_type", "bearer"}));
  const std::string next_refresh = fields[1].second;
  // The token sent with the first refresh is spent, which shows that form_answer changed only the
  // shape of the answer. The new token from the form is the one to go on with.
  const auto used_up = refresh(tokens.refresh_token);
  ASSERT_TRUE(used_up);
  EXPECT_EQ(used_up->status, 400);

  // Not carried out: the status with the client's credentials and the body repeated.
  sandbox.fault("POST", "/oauth-v1/token", "echo_request", 400);
  const auto echoed = refresh(next_refresh);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 400);
  EXPECT_EQ(echoed->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // The service repeats the id and secret decoded from the Authorization header as well as the
  // body. A client that logs or shows error answers unfiltered would reveal its secret and refresh
  // token here.
  EXPECT_EQ(echoed->body,
            "Begäran från sandbox-client:sandbox-secret kunde inte behandlas:\n"
            "grant_type=refresh_token&refresh_token=" + next_refresh);
  // Refreshing with the same token succeeds, so the echoed request had not spent it.
  const auto still_valid = refresh(next_refresh);
  ASSERT_TRUE(still_valid);
  EXPECT_EQ(still_valid->status, 200) << still_valid->body;
}

// Each plan has one thing wrong: an unknown action, no path, an action that needs TLS, a status of
// 1000, a count of 0, JSON that is not an object, or no JSON at all. A plan must be refused when
// it is made; one that was accepted and never took effect would let a test pass for the wrong
// reason.
TEST(SandboxFaults, RefusesMalformedPlans) {
  auto sandbox = Sandbox::start();
  auto client = sandbox.client();
  // Over plain HTTP there is no TLS connection for the faults that break one.
  for (const std::string body :
       {R"({"path":"/3/vouchers","action":"explode"})", R"({"action":"status","status":500})",
        R"({"path":"/3/vouchers","action":"drop_after"})",
        R"({"path":"/3/vouchers","action":"reset_after"})",
        R"({"path":"/3/vouchers","action":"status","status":1000})",
        R"({"path":"/3/vouchers","action":"status","times":0})", "[]", "nonsense"}) {
    SCOPED_TRACE(body);
    const auto answer = client.Post("/control/fault", body, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
  }
}

// Posts a voucher from its own thread; the answer is read after join().
class BackgroundPost {
 public:
  // The lambda keeps this and a reference to the sandbox, so the object must stay where it is and
  // the sandbox must outlive the thread. The token is copied, since the constructor's argument may
  // be gone before the thread reads it.
  BackgroundPost(const Sandbox& sandbox, const std::string& token)
      : thread_([this, &sandbox, token] {
          const auto answer = post_voucher(sandbox, token, 1,
                                           voucher_document("Z", "2024-03-01", balanced_rows()));
          // -1 stands for no answer at all, such as a connection that was closed while the request
          // was held.
          status_ = answer ? answer->status : -1;
        }) {}
  // To be called once and before the object is destroyed: a second join throws, and destroying a
  // thread that was not joined ends the program. Waiting for the thread first also makes it
  // correct to read the status without a lock.
  int join() {
    thread_.join();
    return status_;
  }

 private:
  // Must stay above the thread. Members are initialised in the order they are declared, so the 0
  // is in place before the thread can start and write its answer.
  int status_ = 0;
  std::thread thread_;
};

TEST(SandboxFaults, StallBeforeHoldsTheRequestUntilReleasedWithoutBlockingOthers) {
  auto sandbox = Sandbox::start();
  const auto tokens = sandbox.issue_tokens("Kafé");
  sandbox.fault("POST", "/3/vouchers", "stall_before", 0, 2);
  BackgroundPost first(sandbox, tokens.access_token);
  BackgroundPost second(sandbox, tokens.access_token);
  // Waits until both requests are held. Without it the checks below could run before the posts
  // arrived and pass without having shown anything.
  ASSERT_EQ(sandbox.wait_stalled("/3/vouchers", 2), 2);
  // Held before being carried out; other requests are served meanwhile.
  EXPECT_TRUE(sandbox.state().at("vouchers").empty());
  auto client = sandbox.client();
  const auto years = client.Get("/3/financialyears", bearer(tokens.access_token));
  ASSERT_TRUE(years);
  EXPECT_EQ(years->status, 200);
  // Returns how many requests were let go, so both were still held until now.
  EXPECT_EQ(sandbox.release("/3/vouchers"), 2);
  EXPECT_EQ(first.join(), 201);
  EXPECT_EQ(second.join(), 201);
  std::vector<std::int64_t> numbers;
  const json state = sandbox.state();
  for (const auto& voucher : state.at("vouchers")) numbers.push_back(voucher.at("number"));
  // Which of the two posts is carried out first is not determined, so the numbers are sorted. What
  // must hold is that they are 1 and 2, with no number given twice.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2}));
}

// The counterpart of stall_before: when the request is reported as held, the voucher is already
// booked and only the answer is missing. A client that gives up here has a voucher it does not
// know about.
TEST(SandboxFaults, StallAfterCarriesOutAndHoldsTheAnswer) {
  auto sandbox = Sandbox::start();
  const auto tokens = sandbox.issue_tokens("Kafé");
  sandbox.fault("POST", "/3/vouchers", "stall_after");
  BackgroundPost post(sandbox, tokens.access_token);
  ASSERT_EQ(sandbox.wait_stalled("/3/vouchers"), 1);
  EXPECT_EQ(sandbox.state().at("vouchers").size(), 1u);
  EXPECT_EQ(sandbox.release("/3/vouchers"), 1);
  EXPECT_EQ(post.join(), 201);
}

// With nothing held the wait gives up after its 50 milliseconds and returns the number seen, 0,
// instead of failing, and a release finds nothing to let go. A wait for an event the service does
// not know is refused at once with 400.
TEST(SandboxFaults, WaitingForAStallEndsAtItsTimeLimit) {
  auto sandbox = Sandbox::start();
  EXPECT_EQ(sandbox.wait_stalled("/3/vouchers", 1, std::chrono::milliseconds(50)), 0);
  EXPECT_EQ(sandbox.release("/3/vouchers"), 0);
  auto client = sandbox.client();
  const auto bad = client.Get("/control/wait?event=other&path=/3/vouchers");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// Stopping while a request is held must neither hang nor fail. Whether the held post still gets
// its answer depends on timing, so both 201 and no answer are accepted; the essential point is
// that join() returns.
TEST(SandboxFaults, StoppingLetsHeldRequestsGo) {
  auto sandbox = Sandbox::start();
  const auto tokens = sandbox.issue_tokens("Kafé");
  sandbox.fault("POST", "/3/vouchers", "stall_before");
  BackgroundPost post(sandbox, tokens.access_token);
  ASSERT_EQ(sandbox.wait_stalled("/3/vouchers"), 1);
  EXPECT_EQ(sandbox.stop(), 0);
  const int status = post.join();
  EXPECT_TRUE(status == 201 || status == -1) << status;
}

// ---------------------------------------------------------------------------------------------
// TLS

struct SslCtxFree {
  // A type with a call operator, unlike the function pointers used in raw_exchange, lets the
  // pointer be default-constructed. TlsExchange needs that for its empty session.
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// An empty answer and an empty session mean that the connection or the handshake failed, which
// tls_get has then reported. The session owns its own reference, so it can be offered to a later
// connection.
struct TlsExchange {
  std::string answer;
  bool resumed = false;
  Session session;
};

// One GET over a new TLS connection (offering `session` for resumption), read to the end.
TlsExchange tls_get(SSL_CTX* ctx, const Sandbox& sandbox, const std::string& target,
                    const std::string& token, SSL_SESSION* session) {
  TlsExchange out;
  const int port = std::stoi(sandbox.url().substr(sandbox.url().rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    ::close(fd);
    return out;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  // Only an offer: the service may decline it and do a full handshake. The flag read after the
  // exchange tells which it was.
  if (session != nullptr) SSL_set_session(ssl, session);
  if (SSL_connect(ssl) == 1) {
    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n",
        target, token);
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buffer[4096];
    int n = 0;
    while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) out.answer.append(buffer, static_cast<std::size_t>(n));
    // Both are taken after reading to the end. In TLS 1.3 the ticket needed for resumption arrives
    // after the handshake, along with the data, so a session taken earlier might not be usable.
    out.resumed = SSL_session_reused(ssl) == 1;
    // SSL_get1_session adds a reference for the caller, which keeps the session alive after
    // SSL_free below and gives the smart pointer something of its own to release.
    out.session.reset(SSL_get1_session(ssl));
    // Sent before SSL_free on purpose: OpenSSL treats the session of a connection freed without a
    // shutdown as bad, and the next connection could then not resume it.
    SSL_shutdown(ssl);
  } else {
    ADD_FAILURE() << "TLS handshake failed: " << ERR_error_string(ERR_get_error(), nullptr);
  }
  SSL_free(ssl);
  ::close(fd);
  return out;
}

// Three connections, of which two begin with an API request: the first makes a full handshake and
// the second resumes its session. The third begins at the consent address, so it adds to the
// connections but to neither TLS counter, giving 1, 1 and 3. Reading the state and issuing tokens
// are not counted.
TEST(SandboxTls, CountsFullHandshakesAndResumedSessionsOfApiConnections) {
  auto sandbox = Sandbox::start(options([&](SandboxOptions& o) { o.tls = true; }));
  const auto tokens = sandbox.issue_tokens("Kafé");
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), sandbox.ca_file()->c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  auto first = tls_get(ctx.get(), sandbox, "/3/financialyears", tokens.access_token, nullptr);
  EXPECT_TRUE(first.answer.starts_with("HTTP/1.1 200")) << first.answer;
  EXPECT_FALSE(first.resumed);
  ASSERT_TRUE(first.session);
  auto second = tls_get(ctx.get(), sandbox, "/3/financialyears", tokens.access_token, first.session.get());
  EXPECT_TRUE(second.answer.starts_with("HTTP/1.1 200")) << second.answer;
  EXPECT_TRUE(second.resumed);
  // A connection that starts elsewhere is counted as a connection only.
  auto third = tls_get(ctx.get(), sandbox, "/oauth-v1/auth", "", nullptr);
  // The consent address without any parameters is refused. The status does not matter for the
  // counters; where the connection starts does.
  EXPECT_TRUE(third.answer.starts_with("HTTP/1.1 400")) << third.answer;

  const json counters = sandbox.state().at("counters");
  EXPECT_EQ(counters.at("tls_full_handshakes"), 1);
  EXPECT_EQ(counters.at("tls_resumed_sessions"), 1);
  EXPECT_EQ(counters.at("connections"), 3);
}

TEST(SandboxTls, KeepAliveRequestsShareOneCountedConnection) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto sandbox = Sandbox::start(options([&](SandboxOptions& o) { o.tls = tls; }));
    const auto tokens = sandbox.issue_tokens("Kafé");
    auto client = sandbox.client();
    // Without keep-alive each request could open a connection of its own, and the count of 1 would
    // say nothing about the service.
    client.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) {
      const auto answer = client.Get("/3/financialyears", bearer(tokens.access_token));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
    }
    const json counters = sandbox.state().at("counters");
    EXPECT_EQ(counters.at("connections"), 1);
    // Three requests share a single handshake over HTTPS, and over plain HTTP there is none to
    // count.
    EXPECT_EQ(counters.at("tls_full_handshakes"), tls ? 1 : 0);
    EXPECT_EQ(counters.at("requests").at("GET /3/financialyears"), 3);
  }
}

// The same service is asked three ways: by address, by the name localhost, and by a client that
// trusts a different authority. The first two show that the certificate covers both names, and the
// third that a client really verifies it.
TEST(SandboxTls, ServesOnlyClientsThatTrustItsAuthority) {
  auto sandbox = Sandbox::start(options([&](SandboxOptions& o) { o.tls = true; }));
  EXPECT_TRUE(sandbox.url().starts_with("https://127.0.0.1:"));
  auto trusted = sandbox.client();
  const auto answer = trusted.Get("/control/state");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  // The certificate also names localhost.
  httplib::Client by_name("https://localhost:" + sandbox.url().substr(sandbox.url().rfind(':') + 1));
  by_name.set_ca_cert_path(sandbox.ca_file()->string());
  by_name.enable_server_certificate_verification(true);
  const auto named = by_name.Get("/control/state");
  ASSERT_TRUE(named) << httplib::to_string(named.error());
  EXPECT_EQ(named->status, 200);

  // Another authority's client is refused the connection.
  TempDir other;
  // The program itself makes the second authority, so the stranger's file is well formed and
  // differs only in its key.
  ASSERT_EQ(run_process(KALVERO_SANDBOX_BIN, {"--make-cert", other.path().string()}).status, 0);
  httplib::Client stranger(sandbox.url());
  stranger.set_ca_cert_path((other / "ca.pem").string());
  stranger.enable_server_certificate_verification(true);
  const auto refused = stranger.Get("/control/state");
  EXPECT_FALSE(refused);
  // The kind of error is checked because a service that was simply down would give no answer
  // either.
  EXPECT_EQ(refused.error(), httplib::Error::SSLServerVerification);
}

// The same faults as seen through the client library. Three of them leave it without a result,
// while garbage looks like a success with status 201 until the body is parsed. In all four the
// voucher is booked, so a missing answer does not tell a client that nothing happened.
TEST(SandboxTls, FaultsThatBreakTheConnectionWorkOverTls) {
  for (const std::string action : {"drop_after", "reset_after", "cut_body", "garbage"}) {
    SCOPED_TRACE(action);
    auto sandbox = Sandbox::start(options([&](SandboxOptions& o) { o.tls = true; }));
    const auto tokens = sandbox.issue_tokens("Kafé");
    sandbox.fault("POST", "/3/vouchers", action);
    const auto answer = post_voucher(sandbox, tokens.access_token, 1,
                                     voucher_document("Z", "2024-03-01", balanced_rows()));
    if (action == "garbage") {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 201);
      EXPECT_TRUE(json::parse(answer->body, nullptr, false).is_discarded());
    } else {
      // The message is evaluated only when the check fails, and then there is an answer to take
      // the status from.
      EXPECT_FALSE(answer) << answer->status;
    }
    EXPECT_EQ(sandbox.state().at("vouchers").size(), 1u);
  }
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Returns null both when the file cannot be opened and when it holds no readable certificate. The
// caller asserts on the pointer before using it.
Cert read_cert(const std::filesystem::path& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return nullptr;
  Cert cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  return cert;
}

TEST(SandboxTls, MakeCertWritesAServerCertificateSignedByAFreshAuthority) {
  TempDir dir;
  const auto result = run_process(KALVERO_SANDBOX_BIN, {"--make-cert", (dir / "certs").string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  auto ca = read_cert(dir / "certs" / "ca.pem");
  auto cert = read_cert(dir / "certs" / "cert.pem");
  ASSERT_TRUE(ca && cert);
  // 1 means a certificate marked as an authority and 0 one that is not. The server's certificate
  // must be the latter, or its key could sign further certificates.
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  // Not equal to 1 and not equal to 0, because the function can also return a negative number for
  // an error.
  EXPECT_NE(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 1);

  // The store holds nothing but the new authority, so the verification succeeds only if that
  // authority signed the server's certificate and the certificate may be used by a TLS server. The
  // store takes a reference of its own to the certificate, so ca still owns and frees its one.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);

  struct stat info{};
  ASSERT_EQ(::stat((dir / "certs" / "key.pem").c_str(), &info), 0);
  // The mask drops the file type from the mode. Only the owner may read and write the key.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only the server's key is written; the authority's key is gone with the process.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "certs"),
                          std::filesystem::directory_iterator()),
            3);
}

// ---------------------------------------------------------------------------------------------
// The program

TEST(SandboxProgram, StopsOnShutdownRequestAndOnSigterm) {
  auto by_request = Sandbox::start();
  auto client = by_request.client();
  const auto answer = client.Post("/control/shutdown", "", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(by_request.wait_for_exit(std::chrono::seconds(30)), 0);

  auto by_signal = Sandbox::start();
  EXPECT_EQ(by_signal.stop(), 0);
}

TEST(SandboxProgram, RefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message quotes the offending argument or says what was expected. The service must refuse
  // the whole call even though the state folder is given correctly in all but the first case.
  const std::vector<Case> cases{
      {{"--state-dir"}, "--state-dir saknar värde"},
      {{"--state-dir", "x", "--port", "70000"}, "ogiltig port 70000"},
      {{"--state-dir", "x", "--consent", "maybe"}, "--consent ska vara ask, approve eller deny"},
      {{"--state-dir", "x", "--tls", "cert.pem"}, "--tls kräver CERT.pem och KEY.pem"},
      {{"--state-dir", "x", "--token-lifetime", "1h"}, "ogiltig livstid 1h"},
      {{"--state-dir", "x", "--frobnicate"}, "okänt argument --frobnicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto result = run_process(KALVERO_SANDBOX_BIN, c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // The message comes first, then a blank line and the usage text, and standard output stays
    // empty, so a caller that reads the address there gets nothing.
    EXPECT_TRUE(result.err.starts_with("kalvero-sandbox: " + c.message + "\n\nAnvändning:"))
        << result.err;
  }
}

TEST(SandboxProgram, HelpListsEveryOptionOnStandardOutput) {
  // The last call has an unknown argument after --help. It must print the help all the same, since
  // the help ends the reading of arguments.
  const std::vector<std::vector<std::string>> calls{
      {"--help"},
      {"-h"},
      {"--port", "0", "--help", "--frobnicate"},
  };
  const std::vector<std::string> options{
      "--state-dir KATALOG", "--port N", "--tls CERT.pem KEY.pem", "--token-lifetime SEKUNDER",
      "--consent ask|approve|deny", "--client-id ID", "--client-secret HEMLIGHET",
      "--redirect-uri URI", "--years ID:FRÅN:TILL,...", "--make-cert KATALOG",
      "-h, --help"};
  TempDir cwd;
  ProcessOptions in_cwd;
  in_cwd.cwd = cwd.path();
  // The help never starts the service: a run that serves would be killed after the limit.
  in_cwd.timeout = std::chrono::seconds(30);
  for (const auto& args : calls) {
    SCOPED_TRACE(args.front());
    const auto result = run_process(KALVERO_SANDBOX_BIN, args, in_cwd);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with("Användning:\n")) << result.out;
    for (const auto& option : options) {
      // The line break and two spaces before the option, and the space after it, require the
      // option to open a line of its own with text following. A mention inside another option's
      // description does not match.
      EXPECT_NE(result.out.find("\n  " + option + " "), std::string::npos) << option;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// The arguments are well formed and only the files are missing, so the status is 1 and not the 2
// of a bad argument. The message must name the file that could not be read.
TEST(SandboxProgram, ReportsACertificateItCannotRead) {
  TempDir dir;
  const auto result = run_process(KALVERO_SANDBOX_BIN,
                                  {"--state-dir", (dir / "s").string(), "--tls",
                                   (dir / "none.pem").string(), (dir / "none.key").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("none.pem"), std::string::npos) << result.err;
}

// ---------------------------------------------------------------------------------------------
// The helper's files for the programs

TEST(SandboxCredentials, TokenStoreIsWrittenInTheStoreFormat) {
  // The two entries cover the details of the format: a time with and without a fraction of a
  // second, a quote that must be escaped, and a scope that was never set and is written as an
  // empty string.
  IssuedTokens kafe;
  kafe.access_token = "a1";
  kafe.refresh_token = "r1";
  kafe.scope = "bookkeeping";
  kafe.expires_at = timestamp::parse_rfc3339("2025-03-01T08:15:30.250Z").value();
  IssuedTokens zeta;
  zeta.access_token = "a\"2";
  zeta.refresh_token = "r2";
  zeta.expires_at = timestamp::parse_rfc3339("2025-03-01T08:15:30Z").value();
  // The entries come out in byte order of their names and not in the order given: "Z" is 0x5A,
  // while "Å" begins with the byte 0xC3 in UTF-8 and so comes last. The time keeps its three
  // decimals only where there are any.
  EXPECT_EQ(token_store_text({{"Åre AB", kafe}, {"Zeta AB", zeta}}),
            "{\n"
            "  \"tenants\": {\n"
            "    \"Zeta AB\": {\n"
            "      \"access_token\": \"a\\\"2\",\n"
            "      \"refresh_token\": \"r2\",\n"
            "      \"expires_at\": \"2025-03-01T08:15:30Z\",\n"
            "      \"scope\": \"\"\n"
            "    },\n"
            "    \"Åre AB\": {\n"
            "      \"access_token\": \"a1\",\n"
            "      \"refresh_token\": \"r1\",\n"
            "      \"expires_at\": \"2025-03-01T08:15:30.250Z\",\n"
            "      \"scope\": \"bookkeeping\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(token_store_text({}), "{\n  \"tenants\": {}\n}");
}

TEST(SandboxCredentials, WrittenCredentialsHoldLiveTokensForTheCompany) {
  auto sandbox = Sandbox::start();
  TempDir dir;
  const auto files = write_credentials(sandbox, dir.path(), "Kafé", "bookkeeping", 600);
  const json keys = json::parse(read_file(files.keys));
  EXPECT_EQ(keys, (json{{"client_id", "sandbox-client"},
                        {"client_secret", "sandbox-secret"},
                        {"redirect_uri", "http://127.0.0.1:8099/callback"}}));
  const json store = json::parse(read_file(files.tokens));
  // A reference into the parsed store, which therefore has to stay in scope.
  const json& entry = store.at("tenants").at("Kafé");
  EXPECT_EQ(entry.at("scope"), "bookkeeping");
  const auto expires = timestamp::parse_rfc3339(entry.at("expires_at").get<std::string>());
  ASSERT_TRUE(expires);
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*expires - timestamp::now());
  // The lifetime was 600 seconds from the moment of issue, so no more than that may be left. The
  // lower bound of 500 leaves room for a slow machine.
  EXPECT_GT(left.count(), 500);
  EXPECT_LE(left.count(), 600);
  auto client = sandbox.client();
  // Uses the token as read back from the file, which shows that the file holds the live token and
  // not its hash.
  const auto answer = client.Get("/3/financialyears", bearer(entry.at("access_token")));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(sandbox.env(), (std::map<std::string, std::string>{{"KALVERO_SANDBOX_URL", sandbox.url()}}));
}

TEST(SandboxCredentials, BrowseSendsTheRedirectAddressUnchanged) {
  httplib::Server listener;
  std::string seen_target;
  listener.Get("/callback", [&](const httplib::Request& req, httplib::Response& res) {
    // The target as it came over the wire, before any decoding. The parsed parameters would not
    // show whether an escape had been rewritten on the way.
    seen_target = req.target;
    res.set_content("Klart", "text/plain");
  });
  // Bound before the thread starts, so that the port is known and can be put into the address
  // below.
  const int port = listener.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { listener.listen_after_bind(); });
  // The code holds %2B, an encoded plus sign, while the description uses bare plus signs for
  // spaces. Decoding and encoding again could turn one into the other and change the code.
  const auto answer = browse(fmt::format(
      "http://127.0.0.1:{}/callback?code=a%2Bb&error_description=Nekad+av+anv%C3%A4ndaren", port));
  // The listener's loop returns only after the stop, and the target is compared only after the
  // join, when the serving thread can no longer be writing it.
  listener.stop();
  serving.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "Klart");
  EXPECT_EQ(seen_target, "/callback?code=a%2Bb&error_description=Nekad+av+anv%C3%A4ndaren");
}

}  // namespace
}  // namespace kalvero::testing
