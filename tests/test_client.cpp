// The API client: error texts, error bodies, and the requests it sends to an in-process
// stand-in of the service (headers, bodies, uploads, token renewal).
#include "client.h"

#include "credentials.h"
#include "endpoints.h"
#include "fake_service.h"
#include "files.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <unistd.h>

namespace kalvero {
namespace {

using client::ApiError;
using client::Client;
using client::ClientOptions;
using testing::Answer;
using testing::FakeService;
using testing::SeenRequest;
using testing::TempDir;
namespace api_error = client::api_error;

// ---------------------------------------------------------------------------------------------
// Texts

TEST(ApiErrorText, EachVariantHasItsForm) {
  // The wording users see for each variant, compared whole, so a changed space or colon fails here
  // too.
  struct Case {
    ApiError error;
    std::string expected;
  };
  // The " (kod N)" ending appears when a code is present, zero or negative included or not being
  // no matter of the status: -7 is shown, std::nullopt leaves the ending out. An empty message
  // still keeps the separator, which gives "HTTP 401: " with a trailing space. Other has no
  // prefix, so its text must be a full sentence by itself.
  const Case cases[] = {
      {{api_error::Network{"https://x/3/a: timed out"}},
       "kunde inte nå Kalvero: https://x/3/a: timed out"},
      {{api_error::Http{400, "Fel konto", 42}}, "Kalvero svarade HTTP 400: Fel konto (kod 42)"},
      {{api_error::Http{500, "Fel", -7}}, "Kalvero svarade HTTP 500: Fel (kod -7)"},
      {{api_error::Http{404, "saknas", std::nullopt}}, "Kalvero svarade HTTP 404: saknas"},
      {{api_error::Http{401, "", std::nullopt}}, "Kalvero svarade HTTP 401: "},
      {{api_error::Parse{"x (svar: y)"}}, "kunde inte tolka svaret: x (svar: y)"},
      {{api_error::Other{"acme är inte kopplat"}}, "acme är inte kopplat"},
  };
  for (const auto& c : cases) {
    // The checks in the loop share one source position, so the trace is what tells which case
    // failed.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.error.text(), c.expected);
  }
}

// Two outcomes are pinned. An object with ErrorInformation gives its message, or "okänt fel" when
// there is no usable one, plus a code if it is a proper integer. Any other body, JSON or not, is
// itself the message, cut as in truncate, and has no code.
TEST(ParseError, ReadsTheServicesErrorBodies) {
  struct Case {
    std::string name;
    std::string body;
    std::string message;
    // Empty when the body has no code that fits a signed 64-bit integer.
    std::optional<std::int64_t> code;
  };
  const std::string plain_1000(1000, 'e');
  // The lower-case key is chosen because it is present, before its type is looked at: "message":5
  // hides a good "Message", and "code":"x" hides "Code":9. A code must also be written as an
  // integer, so 42.0 and 1e3 give none even though their values are whole. 9223372036854775808 is
  // one more than the largest 64-bit value and is dropped, while the smallest value still fits.
  const Case cases[] = {
      {"capitalised keys", R"({"ErrorInformation":{"Message":"Fel konto","Code":42}})",
       "Fel konto", 42},
      {"small keys", R"({"ErrorInformation":{"message":"Fel konto","code":42}})", "Fel konto", 42},
      {"small key wins although not a string",
       R"({"ErrorInformation":{"message":5,"Message":"Fel konto"}})", "okänt fel", std::nullopt},
      {"message a number", R"({"ErrorInformation":{"message":12,"code":1}})", "okänt fel", 1},
      {"no message", R"({"ErrorInformation":{"code":3}})", "okänt fel", 3},
      {"information not an object", R"({"ErrorInformation":"boom"})", "okänt fel",
       std::nullopt},
      {"code a string of digits", R"({"ErrorInformation":{"message":"m","code":"42"}})", "m",
       std::nullopt},
      {"code with fraction", R"({"ErrorInformation":{"message":"m","code":42.0}})", "m",
       std::nullopt},
      {"code with exponent", R"({"ErrorInformation":{"message":"m","code":1e3}})", "m",
       std::nullopt},
      {"code null", R"({"ErrorInformation":{"message":"m","code":null}})", "m", std::nullopt},
      {"code beyond 64 bits", R"({"ErrorInformation":{"message":"m","code":9223372036854775808}})",
       "m", std::nullopt},
      {"smallest code", R"({"ErrorInformation":{"message":"m","code":-9223372036854775808}})", "m",
       std::numeric_limits<std::int64_t>::min()},
      {"small code key wins", R"({"ErrorInformation":{"message":"m","code":"x","Code":9}})", "m",
       std::nullopt},
      {"object without ErrorInformation", R"({"error":"x"})", R"({"error":"x"})", std::nullopt},
      {"array", R"([{"ErrorInformation":{}}])", R"([{"ErrorInformation":{}}])", std::nullopt},
      {"empty body", "", "", std::nullopt},
      {"not JSON", "<html>502 Bad Gateway</html>", "<html>502 Bad Gateway</html>", std::nullopt},
      {"long plain text", plain_1000, std::string(300, 'e') + "...", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [message, code] = client::parse_error(c.body);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(code, c.code);
  }
}

// The limit counts bytes, not characters. When it falls inside a UTF-8 character the cut moves
// back to that character's start, so the kept text may be shorter than 300 bytes, but it does not
// end in half a character.
TEST(Truncate, CutsAt300BytesOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  // For the three-byte case, 298 + 3 + 1 makes 302 bytes, and the character fills bytes 299 to
  // 301. A cut after 300 would split it, so 298 bytes and the dots remain, 301 in all. The final
  // "b" is a literal of its own because it is a hex digit: written straight after \xAC it would be
  // read as part of that escape.
  const Case cases[] = {
      {"empty", "", ""},
      {"exactly 300", std::string(300, 'a'), std::string(300, 'a')},
      {"301", std::string(301, 'a'), std::string(300, 'a') + "..."},
      // Bytes 300 and 301 (1-based) form one two-byte letter: the letter goes whole.
      {"two-byte letter across the cut", std::string(299, 'a') + "ä" + "bbb",
       std::string(299, 'a') + "..."},
      {"two-byte letter ending at the cut", std::string(298, 'a') + "ä" + "b",
       std::string(298, 'a') + "ä..."},
      {"three-byte character across the cut", std::string(298, 'a') + "\xE2\x82\xAC" + "b",
       std::string(298, 'a') + "..."},
      {"four-byte character across the cut", std::string(297, 'a') + "\xF0\x9F\x98\x80" + "b",
       std::string(297, 'a') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = client::truncate(c.input);
    EXPECT_EQ(out, c.expected);
    // 300 bytes of text plus three dots is the most that may come out.
    EXPECT_LE(out.size(), 303u);
  }
}

// ---------------------------------------------------------------------------------------------
// Requests against the in-process stand-in

// A record for tests: one required text member "Name".
struct Probe {
  std::string name;
  // Passes on the text of the first failure, from opening the record or from reading the member.
  // Members not listed are no failure: the answer with an extra "More" in the first request test
  // still decodes.
  static std::expected<Probe, std::string> decode(const json_record::Value& value) {
    auto record = json_record::Record::open(value, {"Name"});
    if (!record) return std::unexpected(record.error());
    auto name = record->required_string("Name");
    if (!name) return std::unexpected(name.error());
    return Probe{*name};
  }
};

// The pair handed out on renewal. Its names end in 2 where the pair written to the files ends in
// 1, so a header or a stored token shows at once which pair was used.
constexpr std::string_view token_answer =
    R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":3600,"scope":"bookkeeping"})";

// Each test gets its own folder, service and paths. The order matters: the client is pointed at
// the service first, then `open` writes the files and fills `paths`, and after that `stored` has a
// token file to read.
class ClientTest : public ::testing::Test {
 protected:
  // Must come before a client is opened, because opening is when the service's address is looked
  // up and can fail.
  void SetUp() override { testing::point_client_at(service.base()); }

  // Writes the keys and token files with the given tokens and opens the client.
  Client open(const credentials::Tokens& tokens, ClientOptions options = {}) {
    // Kept in the fixture so that a test can reopen the client or change the token file behind its
    // back.
    paths = testing::write_client_files(dir.path(), "acme", tokens);
    auto opened = Client::open(paths.keys, paths.tokens, "acme", std::move(options));
    if (!opened) {
      // The ASSERT macros return without a value and cannot be used in a function that returns a
      // Client. The failure is recorded with its reason, and the throw ends the test before
      // anything uses a client that does not exist.
      ADD_FAILURE() << opened.error().text();
      throw std::runtime_error("open failed");
    }
    return std::move(*opened);
  }

  // An hour is far more than the 60 seconds within which tokens are renewed, so tests using this
  // can count requests without a token request among them.
  Client open_fresh(ClientOptions options = {}) {
    return open(testing::tokens_expiring_at(timestamp::now() + std::chrono::hours(1)),
                std::move(options));
  }

  // Answers the token endpoint with a new pair and everything else with `api`.
  void serve(std::function<Answer(const SeenRequest&)> api) {
    // The handler outlives this call, so it owns `api`. The token path is tested first, which
    // means `api` is not called for renewals and a test's request handler need not know about
    // them.
    service.on_request([api = std::move(api)](const SeenRequest& r) -> Answer {
      if (r.target == "/oauth-v1/token") return {200, std::string(token_answer)};
      return api(r);
    });
  }

  // Reads the file afresh instead of asking the client, so the tests see what the next run would
  // find on disk.
  credentials::TokenStore stored() {
    auto store = credentials::TokenStore::load(paths.tokens);
    // The streamed part is evaluated only when the check fails, which matters because error() may
    // not be called on an expected that holds a value.
    EXPECT_TRUE(store.has_value()) << store.error();
    // After a failed load the empty store makes a following tenants.at("acme") throw, so the test
    // still ends as failed.
    return store ? *store : credentials::TokenStore{};
  }

  // Declared before `service` and therefore destroyed after it; one test's handler creates files
  // in this folder.
  TempDir dir;
  FakeService service;
  // Empty until `open` or the test itself assigns it.
  testing::ClientFiles paths;
};

TEST_F(ClientTest, GetSendsBearerAndAcceptWithoutBody) {
  serve([](const SeenRequest&) { return Answer{200, R"({"Name":"x","More":[1,2]})"}; });
  Client client = open_fresh();
  ASSERT_OK_AND_ASSIGN(auto probe, client.get<Probe>("/3/financialyears?x=1"));
  EXPECT_EQ(probe.name, "x");
  const auto seen = service.requests();
  // The list holds token requests too, so a size of one also shows that no renewal took place.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/3/financialyears?x=1");
  EXPECT_EQ(seen[0].authorization, "Bearer at-1");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].content_type, "");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(ClientTest, PostWritesTheDocumentExactlyOnAFreshConnection) {
  serve([](const SeenRequest&) { return Answer{201, R"({"Name":"ok"})"}; });
  Client client = open_fresh();
  // An ordered_json keeps members as inserted. The plain nlohmann::json type sorts its keys and
  // would send "Alfa" first.
  nlohmann::ordered_json document;
  document["Zeta"] = 1.0;  // a whole double keeps ".0"; member order is the document's
  document["Alfa"] = "å\"";
  // This sum is not the double nearest to 0.3. Its shortest text that reads back to the same value
  // is 0.30000000000000004, so a writer that rounds would be caught by the body check.
  document["Belopp"] = 0.1 + 0.2;

  // The GET leaves an idle connection that a POST could pick up. Two POSTs follow it, so that
  // reuse between POSTs shows as well as reuse of the GET's connection.
  ASSERT_OK(client.get<Probe>("/3/a"));
  ASSERT_OK(client.post<Probe>("/3/b", document));
  ASSERT_OK(client.post<Probe>("/3/c", document));

  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"Zeta":1.0,"Alfa":"å\"","Belopp":0.30000000000000004})");
  EXPECT_EQ(seen[1].content_type, "application/json");
  EXPECT_EQ(seen[1].authorization, "Bearer at-1");
  // The GET's connection is still kept alive, so its port is taken: a POST on it would share
  // the port. Each POST comes on a connection of its own.
  EXPECT_NE(seen[1].remote_port, seen[0].remote_port);
  EXPECT_NE(seen[2].remote_port, seen[0].remote_port);
  EXPECT_NE(seen[2].remote_port, seen[1].remote_port);
}

TEST_F(ClientTest, StatusOutside2xxIsHttpWithTheServicesMessage) {
  struct Case {
    int status;
    std::string body;
    std::string expected;  // empty: success
  };
  const Case cases[] = {
      {200, R"({"Name":"a"})", ""},
      {299, R"({"Name":"a"})", ""},
      {300, "", "Kalvero svarade HTTP 300: "},
      {400, R"({"ErrorInformation":{"Message":"Fel konto","Code":42}})",
       "Kalvero svarade HTTP 400: Fel konto (kod 42)"},
      {401, "", "Kalvero svarade HTTP 401: "},
      {404, R"({"ErrorInformation":{"message":"m","code":"42"}})", "Kalvero svarade HTTP 404: m"},
      {500, "Internal error", "Kalvero svarade HTTP 500: Internal error"},
      // Not UTF-8: shown with the replacement character.
      {503, "fel \xff\xfe!", "Kalvero svarade HTTP 503: fel \xEF\xBF\xBD\xEF\xBF\xBD!"},
      // The service's text is one line, and never shows the client's tokens or secret.
      {401,
       R"({"ErrorInformation":{"message":"token at-1 ogiltig (hemlig-klient-nyckel-5501)\nLevererat som Z99.","code":1}})",
       "Kalvero svarade HTTP 401: token *** ogiltig (***)\\nLevererat som Z99. (kod 1)"},
      {500, "rt-1\x1b[2J\xE2\x80\xAE", "Kalvero svarade HTTP 500: ***\\u{1b}[2J\\u{202e}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Capturing `c` by reference works because the request is finished before the loop moves on to
    // the next case.
    serve([&](const SeenRequest&) { return Answer{c.status, c.body}; });
    Client client = open_fresh();
    auto result = client.get<Probe>("/3/x");
    // As with a failed load, error() is reached only if the check fails, so a success does not
    // touch an error that is not there.
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().text();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<api_error::Http>());
    EXPECT_EQ(result.error().text(), c.expected);
  }
}

TEST_F(ClientTest, A2xxBodyThatIsNotTheRecordIsParse) {
  // Large enough to show that the error quotes a short piece of the body, not the whole of it.
  const std::string huge(50 * 1024 * 1024, 'x');
  struct Case {
    std::string name;
    std::string body;
    // Only the two ends are compared. What lies between is the parser's own description and
    // position, of which the test asks no more than that " at line " occurs.
    std::string starts;
    std::string ends;
  };
  // A 2xx status is not enough for success: the body must be one JSON value, with nothing after
  // it, that decodes as the record. The body is quoted after "svar:", cut at 300 bytes and with
  // invalid UTF-8 replaced, so the 50 MB case ends in 300 letters and the dots.
  const Case cases[] = {
      {"missing member", R"({"Other":1})", "kunde inte tolka svaret: missing field `Name`",
       R"( (svar: {"Other":1}))"},
      {"wrong type", R"({"Name":12})", "kunde inte tolka svaret: invalid type", R"( (svar: {"Name":12}))"},
      {"duplicate member", R"({"Name":"a","Name":"b"})",
       "kunde inte tolka svaret: duplicate field `Name`", R"( (svar: {"Name":"a","Name":"b"}))"},
      {"text after the value", R"({"Name":"a"} x)", "kunde inte tolka svaret: ",
       R"( (svar: {"Name":"a"} x))"},
      {"empty body", "", "kunde inte tolka svaret: ", " (svar: )"},
      {"not JSON, 50 MB", huge, "kunde inte tolka svaret: ",
       " (svar: " + std::string(300, 'x') + "...)"},
      {"invalid UTF-8", "\xff", "kunde inte tolka svaret: ", " (svar: \xEF\xBF\xBD)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve([&](const SeenRequest&) { return Answer{200, c.body}; });
    Client client = open_fresh();
    auto result = client.get<Probe>("/3/x");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<api_error::Parse>());
    const std::string text = result.error().text();
    // Printing at most 400 bytes keeps a failure readable if the huge body ever ends up in the
    // text.
    EXPECT_TRUE(text.starts_with(c.starts)) << text.substr(0, 400);
    EXPECT_TRUE(text.ends_with(c.ends)) << text.substr(0, 400);
    EXPECT_NE(text.find(" at line "), std::string::npos) << text.substr(0, 400);
  }
}

TEST_F(ClientTest, NoAnswerIsNetworkWithTheUrl) {
  Client client = open_fresh();
  // A port that nobody listens on.
  const std::string closed_base = "http://127.0.0.1:" + std::to_string(testing::free_port());
  // A client takes its address when it is opened. The first one was needed to write the key and
  // token files; it is the second, opened after this change, that meets the closed port.
  testing::point_client_at(closed_base);
  ASSERT_OK_AND_ASSIGN(auto reopened, Client::open(paths.keys, paths.tokens, "acme"));
  auto result = reopened.get<Probe>("/3/financialyears");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<api_error::Network>());
  const std::string text = result.error().text();
  EXPECT_TRUE(text.starts_with("kunde inte nå Kalvero: " + closed_base + "/3/financialyears: "))
      << text;
  // The text names the URL and the cause, but must not carry the access token that went with the
  // request.
  EXPECT_EQ(text.find("at-1"), std::string::npos);
}

TEST_F(ClientTest, TimeLimitIsNetwork) {
  // The answer is held back until the test has its result; the state outlives the test body,
  // since the server's thread may still be leaving the handler.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  // The shared pointer is captured by value, so the handler keeps the gate alive by itself.
  serve([gate](const SeenRequest&) {
    std::unique_lock lock(gate->mutex);
    // The predicate is checked before waiting, so a handler that arrives after the gate has opened
    // does not wait for a notification already gone.
    gate->cv.wait(lock, [&] { return gate->open; });
    return Answer{200, R"({"Name":"late"})"};
  });
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  Client client = open_fresh(options);
  // The handler cannot answer yet, so this call returns by its 300 ms limit. Without a limit,
  // client and handler would wait for each other.
  auto result = client.get<Probe>("/3/slow");
  {
    // The gate is opened before the first ASSERT. An early return from the test with the gate
    // closed would leave the server's thread waiting forever.
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<api_error::Network>()) << result.error().text();
  EXPECT_TRUE(result.error().text().starts_with("kunde inte nå Kalvero: " + service.base() +
                                                "/3/slow: "));
}

TEST_F(ClientTest, UploadSendsOneFilePartUnchanged) {
  serve([](const SeenRequest&) { return Answer{201, R"({"Name":"f"})"}; });
  Client client = open_fresh();
  // The length is given because a NUL byte would otherwise end the string: 20 takes the 19 bytes
  // written here and the literal's closing NUL. With 3 MiB of filler the upload is 3145748 bytes,
  // and NUL, 0x01 and 0xFF must all arrive as they were.
  const std::string contents = std::string("%PDF-1.4\n\0\x01\xff binary", 20) + std::string(3 << 20, 'p');
  ASSERT_OK(client.post_file<Probe>("/3/inbox", "kvitto å.pdf", http::content_of(contents),
                                    "application/pdf"));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/3/inbox");
  EXPECT_EQ(seen[0].authorization, "Bearer at-1");
  EXPECT_EQ(seen[0].accept, "application/json");
  // The boundary is the client's choice, so just the start of the header is fixed.
  EXPECT_TRUE(seen[0].content_type.starts_with("multipart/form-data; boundary="))
      << seen[0].content_type;
  ASSERT_EQ(seen[0].files.size(), 1u);
  const auto& part = seen[0].files.begin()->second;
  EXPECT_EQ(seen[0].files.begin()->first, "file");
  EXPECT_EQ(part.filename, "kvitto å.pdf");
  EXPECT_EQ(part.content_type, "application/pdf");
  EXPECT_EQ(part.content, contents);
}

// A file that cannot be read to its end while it is uploaded is a local failure in the file's
// own words, not a network error of the service.
TEST_F(ClientTest, AnUploadWhoseContentFailsIsALocalError) {
  serve([](const SeenRequest&) { return Answer{201, R"({"Name":"f"})"}; });
  Client client = open_fresh();
  // Promises 100000 bytes, but its reader fails on the first call, after the size is already
  // known.
  http::Content failing{100'000, [](std::span<char>) -> std::expected<std::size_t, std::string> {
                          return std::unexpected(std::string("kvitto.pdf: Input/output error"));
                        }};
  auto result = client.post_file<Probe>("/3/inbox", "kvitto.pdf", std::move(failing),
                                        "application/pdf");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<api_error::Other>());
  EXPECT_EQ(result.error().text(), "kvitto.pdf: Input/output error");
  // The broken upload must not reach the service as a complete request.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ClientTest, InvalidMimeTypeSendsNothing) {
  serve([](const SeenRequest&) { return Answer{201, R"({"Name":"f"})"}; });
  Client client = open_fresh();
  // The line break inside the type would start a new header line in the part. The type is refused
  // before anything is sent, and the error shows the break as \r\n in visible characters.
  auto result = client.post_file<Probe>("/3/inbox", "a.pdf", http::content_of("x"),
                                       "application pdf\r\nX: y");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<api_error::Other>());
  EXPECT_TRUE(result.error().text().starts_with(
      "ogiltig MIME-typ \"application pdf\\r\\nX: y\": "))
      << result.error().text();
  EXPECT_TRUE(service.requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST_F(ClientTest, OpeningFailsForAnUnknownCompanyWithTheConnectCommand) {
  // The scope that both vouchers and attachments need.
  const std::string scope = "bookkeeping inbox connectfile";
  struct Case {
    std::string company;
    std::string expected;
  };
  // Names are matched exactly: a capital letter or a leading space makes another company than the
  // stored "acme". A quote in the name is escaped inside the command, where the shell would read
  // it, but not in the sentence before it.
  const Case cases[] = {
      {"Acme", "Acme är inte kopplat - kör: kalvero-setup connect \"Acme\" --scope \"" + scope + "\""},
      {"Kafé", "Kafé är inte kopplat - kör: kalvero-setup connect \"Kafé\" --scope \"" + scope + "\""},
      {"a\"b", "a\"b är inte kopplat - kör: kalvero-setup connect \"a\\\"b\" --scope \"" + scope + "\""},
      {" acme", " acme är inte kopplat - kör: kalvero-setup connect \" acme\" --scope \"" + scope + "\""},
      // A name typed with control characters cannot forge a line, and cannot be pasted.
      {"a\nb\x1b", "a\\nb\\u{1b} är inte kopplat - kör: (inget kommando att klistra in: ett "
                    "namn på raden går inte att skriva säkert på en kommandorad)"},
  };
  // The pair is already due for renewal, yet no request is expected after the loop: a failed
  // opening does not contact the service.
  paths = testing::write_client_files(dir.path(), "acme",
                                      testing::tokens_expiring_at(timestamp::now()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.company);
    auto result = Client::open(paths.keys, paths.tokens, c.company);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<api_error::Other>());
    EXPECT_EQ(result.error().text(), c.expected);
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ClientTest, OpeningPassesTheFileAndAddressErrorsOn) {
  paths = testing::write_client_files(dir.path(), "acme",
                                      testing::tokens_expiring_at(timestamp::now()));
  const auto missing_keys = dir / "nope.json";
  auto keys_error = Client::open(missing_keys, paths.tokens, "acme");
  ASSERT_FALSE(keys_error.has_value());
  // Compared with the loader's own error, so the wording may change there, but the client may not
  // add to it or replace it.
  EXPECT_EQ(keys_error.error().text(), credentials::Keys::load(missing_keys).error());

  const auto broken_store = dir / "broken.json";
  // An empty file exists but is no valid store, which differs from a store that is missing.
  testing::write_file(broken_store, "");
  auto store_error = Client::open(paths.keys, broken_store, "acme");
  ASSERT_FALSE(store_error.has_value());
  EXPECT_EQ(store_error.error().text(), credentials::TokenStore::load(broken_store).error());

  ::unsetenv("KALVERO_SANDBOX_URL");
  // Both files are good here, so the address is the one thing left that can fail.
  auto address_error = Client::open(paths.keys, paths.tokens, "acme");
  ASSERT_FALSE(address_error.has_value());
  EXPECT_EQ(address_error.error().text(), endpoints::service().error());
}

// ---------------------------------------------------------------------------------------------
// Token renewal

TEST_F(ClientTest, RenewsOnlyWhenTheTokensExpireWithin60Seconds) {
  struct Case {
    // Time from the client's clock to the expiry; negative when the tokens have already expired.
    std::chrono::seconds ahead;
    bool renewed;
  };
  // The limit is inclusive: 60 seconds left means renewal, 61 does not.
  const Case cases[] = {{std::chrono::seconds(60), true},
                        {std::chrono::seconds(61), false},
                        {std::chrono::seconds(-3600), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ahead.count());
    // A folder and service for each case, so that requests and stored tokens from the case before
    // are not counted.
    TempDir case_dir;
    FakeService case_service;
    testing::point_client_at(case_service.base());
    case_service.on_request([](const SeenRequest& r) -> Answer {
      if (r.target == "/oauth-v1/token") return {200, std::string(token_answer)};
      return {200, R"({"Name":"x"})"};
    });
    const timestamp::Instant now = timestamp::now();
    auto case_files = testing::write_client_files(case_dir.path(), "acme",
                                                  testing::tokens_expiring_at(now + c.ahead));
    // Another company's pair, written after this client was opened, must survive the save.
    ClientOptions options;
    // The clock stands still at the instant the expiry was computed from. With a running clock the
    // 61-second case could slip to 60 and renew.
    options.clock = [now] { return now; };
    ASSERT_OK_AND_ASSIGN(auto client,
                         Client::open(case_files.keys, case_files.tokens, "acme", options));
    // The file changes after the client has read it. A save that wrote out the client's earlier
    // copy would drop "beta", so a renewal has to work from the file as it is now.
    ASSERT_OK_AND_ASSIGN(auto store, credentials::TokenStore::load(case_files.tokens));
    store.tenants["beta"] = testing::tokens_expiring_at(now, "beta-at", "beta-rt");
    ASSERT_OK(store.save(case_files.tokens));

    ASSERT_OK(client.get<Probe>("/3/x"));
    const auto seen = case_service.requests();
    const auto api = case_service.requests_to("/3/");
    ASSERT_EQ(api.size(), 1u);
    ASSERT_OK_AND_ASSIGN(const auto reloaded, credentials::TokenStore::load(case_files.tokens));
    ASSERT_EQ(reloaded.tenants.count("beta"), 1u);
    EXPECT_EQ(reloaded.tenants.at("beta").refresh_token, "beta-rt");
    if (c.renewed) {
      // The renewal comes first and spends rt-1; the request itself then goes out with the new
      // token. Both halves of the pair are replaced on disk.
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].target, "/oauth-v1/token");
      EXPECT_EQ(seen[0].body, "grant_type=refresh_token&refresh_token=rt-1");
      EXPECT_EQ(api[0].authorization, "Bearer at-2");
      EXPECT_EQ(client.tokens().access_token, "at-2");
      EXPECT_EQ(reloaded.tenants.at("acme").access_token, "at-2");
      EXPECT_EQ(reloaded.tenants.at("acme").refresh_token, "rt-2");
    } else {
      EXPECT_EQ(seen.size(), 1u);
      EXPECT_EQ(api[0].authorization, "Bearer at-1");
      EXPECT_EQ(reloaded.tenants.at("acme").access_token, "at-1");
    }
  }
}

TEST_F(ClientTest, TokensThatExpireBetweenTwoRequestsAreRenewedForTheSecond) {
  serve([](const SeenRequest&) { return Answer{200, R"({"Name":"x"})"}; });
  const timestamp::Instant start = timestamp::now();
  // The options are copied on their way to the client, and the clock with them. The shared counter
  // makes all copies count the same calls.
  auto clock_calls = std::make_shared<std::atomic<int>>(0);
  ClientOptions options;
  // The first request sees the pair 61 seconds from expiry; every later look is 2 s on.
  options.clock = [start, clock_calls] {
    // fetch_add returns the value before adding, so the first look gets `start`, with 61 seconds
    // left and no renewal. Later looks have 61 - 2 = 59 left, which is due. This relies on the
    // first request being decided by the first look at the clock.
    return clock_calls->fetch_add(1) == 0 ? start : start + std::chrono::seconds(2);
  };
  Client client = open(testing::tokens_expiring_at(start + std::chrono::seconds(61)), options);
  ASSERT_OK(client.get<Probe>("/3/first"));
  ASSERT_OK(client.post<Probe>("/3/second", nlohmann::ordered_json::object()));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].authorization, "Bearer at-1");
  EXPECT_EQ(seen[1].target, "/oauth-v1/token");
  EXPECT_EQ(seen[2].target, "/3/second");
  EXPECT_EQ(seen[2].authorization, "Bearer at-2");
  EXPECT_EQ(stored().tenants.at("acme").refresh_token, "rt-2");
}

TEST_F(ClientTest, FailedRenewalSendsNothingAndIsTriedAgain) {
  // Set directly, because `serve` would grant every renewal.
  service.on_request([](const SeenRequest& r) -> Answer {
    if (r.target == "/oauth-v1/token") {
      return {400, R"({"error":"invalid_grant","error_description":"Invalid refresh token"})"};
    }
    return {200, R"({"Name":"x"})"};
  });
  Client client = open(testing::tokens_expiring_at(timestamp::now()));
  // The second round shows that a refusal is not remembered: the client asks the token endpoint
  // again, which makes two token requests and still none to the API.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = client.get<Probe>("/3/x");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<api_error::Other>());
    EXPECT_EQ(result.error().text(),
              "kunde inte förnya token för acme: Kalvero avvisade förfrågan (HTTP 400): "
              "invalid_grant - Invalid refresh token");
  }
  EXPECT_EQ(service.requests_to("/oauth-v1/token").size(), 2u);
  EXPECT_TRUE(service.requests_to("/3/").empty());
  EXPECT_EQ(stored().tenants.at("acme").access_token, "at-1");
}

TEST_F(ClientTest, AStoreThatCannotBeWrittenSpendsNoRefreshToken) {
  serve([](const SeenRequest&) { return Answer{200, R"({"Name":"x"})"}; });
  Client client = open(testing::tokens_expiring_at(timestamp::now()));
  // The store's temporary file name is taken by a folder with content, so no save can write it.
  const auto blocker = dir.path() / ("tokens.json.tmp" + std::to_string(::getpid()));
  // The name must match the one the store builds from its file name and the process id; otherwise
  // the save would succeed and the test would prove nothing.
  std::filesystem::create_directory(blocker);
  testing::write_file(blocker / "inside", "x");
  // The client finds out whether the store can be written before it contacts the token endpoint.
  // In the other order the refresh token would be used up with nowhere to keep its successor.
  auto result = client.get<Probe>("/3/x");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<api_error::Other>());
  EXPECT_EQ(result.error().text(),
            files::display(blocker) +
                ": File exists\nToken-lagret går inte att skriva, så inga tokens förnyades.");
  EXPECT_TRUE(service.requests_to("/oauth-v1/token").empty());
  EXPECT_TRUE(service.requests_to("/3/").empty());
  EXPECT_EQ(client.tokens().access_token, "at-1");
  EXPECT_EQ(stored().tenants.at("acme").refresh_token, "rt-1");
}

TEST_F(ClientTest, ASaveThatFailsAfterTheRenewalSaysTheNewTokensWereLost) {
  const auto blocker = dir.path() / ("tokens.json.tmp" + std::to_string(::getpid()));
  service.on_request([&](const SeenRequest& r) -> Answer {
    if (r.target == "/oauth-v1/token") {
      // The disk fills up while the service renews: the old refresh token is spent.
      std::filesystem::create_directory(blocker);
      testing::write_file(blocker / "inside", "x");
      return {200, std::string(token_answer)};
    }
    return {200, R"({"Name":"x"})"};
  });
  Client client = open(testing::tokens_expiring_at(timestamp::now()));
  auto result = client.get<Probe>("/3/x");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<api_error::Other>());
  EXPECT_EQ(result.error().text(),
            files::display(blocker) +
                ": File exists\nDe nya tokens för acme kunde inte sparas och gick förlorade; den "
                "gamla refresh-token är redan förbrukad.\nKoppla företaget igen: kalvero-setup "
                "connect \"acme\" --scope \"bookkeeping\"");
  // One renewal went through, but the new pair is not used for the request when it could not be
  // stored.
  EXPECT_EQ(service.requests_to("/oauth-v1/token").size(), 1u);
  EXPECT_TRUE(service.requests_to("/3/").empty());
  // The file still holds the spent rt-1, which is why the message asks for the company to be
  // connected again.
  EXPECT_EQ(stored().tenants.at("acme").refresh_token, "rt-1");
}

TEST_F(ClientTest, APairRenewedByAnotherRunIsAdoptedWithoutSpendingOurs) {
  serve([](const SeenRequest&) { return Answer{200, R"({"Name":"x"})"}; });
  Client client = open(testing::tokens_expiring_at(timestamp::now()));
  // Another run renewed the pair after this client was opened.
  auto store = stored();
  store.tenants["acme"] =
      testing::tokens_expiring_at(timestamp::now() + std::chrono::hours(1), "at-other", "rt-other");
  ASSERT_OK(store.save(paths.tokens));

  // The client's own pair is due, so it rereads the store, finds at-other with an hour left and
  // uses that without a token request.
  ASSERT_OK(client.get<Probe>("/3/x"));
  EXPECT_TRUE(service.requests_to("/oauth-v1/token").empty());
  const auto api = service.requests_to("/3/");
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(api[0].authorization, "Bearer at-other");
  EXPECT_EQ(stored().tenants.at("acme").refresh_token, "rt-other");
}

TEST_F(ClientTest, AnExpiredPairWrittenByAnotherRunIsRenewedWithItsRefreshToken) {
  serve([](const SeenRequest&) { return Answer{200, R"({"Name":"x"})"}; });
  Client client = open(testing::tokens_expiring_at(timestamp::now()));
  auto store = stored();
  // The other run's pair is due as well, so adopting it is not enough and a renewal must follow.
  store.tenants["acme"] = testing::tokens_expiring_at(timestamp::now(), "at-other", "rt-other");
  ASSERT_OK(store.save(paths.tokens));

  ASSERT_OK(client.get<Probe>("/3/x"));
  const auto grants = service.requests_to("/oauth-v1/token");
  ASSERT_EQ(grants.size(), 1u);
  // The refresh token comes from the file, not from the rt-1 that the client read when it was
  // opened.
  EXPECT_EQ(grants[0].body, "grant_type=refresh_token&refresh_token=rt-other");
  EXPECT_EQ(stored().tenants.at("acme").refresh_token, "rt-2");
}

}  // namespace
}  // namespace kalvero
