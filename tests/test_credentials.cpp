/*
 * Exercises, with GoogleTest, how integration keys and per-company tokens are read, written,
 * masked in text and guarded by a lock. The order runs from parsing a keys file and its redirect
 * address, through loading, serializing and saving a token store, to update_store, which takes the
 * lock, loads, lets a callback change the store and then saves or keeps it. Tests that touch files
 * work in a TempDir of their own, and those that save share a fixture with a one-company store.
 * Error texts are mostly compared whole, down to the JSON line and column, so a new wording or a
 * longer sample must be matched in the expected text.
 */
#include "credentials.h"

#include "files.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kalvero::credentials {
namespace {

using namespace std::chrono_literals;
using kalvero::testing::read_file;
using kalvero::testing::TempDir;
using kalvero::testing::write_file;

// Follows the system or encoding error when a keys file cannot be read as text at all. JSON errors
// and refused values come without it, as the message table further down shows.
constexpr std::string_view skeleton =
    "\n\nSkapa filen med din integrations nycklar från Kalvero utvecklarportal:\n"
    "{\n"
    "  \"client_id\": \"...\",\n"
    "  \"client_secret\": \"...\",\n"
    "  \"redirect_uri\": \"http://localhost:8099/callback\"\n"
    "}";

#ifdef _WIN32
int process_id() { return ::_getpid(); }

// Windows has no mode bits: an owner-only descriptor stands for 0600 and 0700, which
// test_platform_windows.cpp checks.
void expect_mode(const std::filesystem::path&, unsigned) {}

void open_to_all(const std::filesystem::path&) {}
#else
int process_id() { return ::getpid(); }

// Uses lstat, so a symbolic link is measured itself and not the file it points to. A test that
// wants the mode behind a link must pass the target's path.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so one of those set by
  // mistake would also fail a comparison with 0600.
  return st.st_mode & 07777;
}

void expect_mode(const std::filesystem::path& path, unsigned mode) {
  EXPECT_EQ(mode_of(path), mode) << path;
}

// ASSERT_EQ returns from this helper only: after a failed chmod the calling test is marked as
// failed but still runs on.
void open_to_all(const std::filesystem::path& path) { ASSERT_EQ(::chmod(path.c_str(), 0644), 0); }
#endif

// Turns a literal into an instant for expected values. ASSERT macros need a function that returns
// void, so a literal that does not parse is recorded with EXPECT_TRUE and the default instant is
// returned, which lets the caller go on without reading an empty result.
timestamp::Instant at(std::string_view rfc3339) {
  auto instant = timestamp::parse_rfc3339(rfc3339);
  EXPECT_TRUE(instant) << rfc3339;
  return instant.value_or(timestamp::Instant{});
}

// ---- Keys ----------------------------------------------------------------------------------

TEST(KeysLoad, ValidFilesKeepTheirValuesExactly) {
  TempDir dir;
  const auto path = dir / "keys.json";
  // The unknown field "note" stands here twice with different types and is still accepted, while a
  // repeated known field is refused. The spaces around "id" must survive: the blank check looks at
  // a trimmed view but may not change the value.
  write_file(path,
             "{\n  \"note\": 1,\n  \"client_id\": \" id \",\n  \"note\": [true],\n"
             "  \"client_secret\": \"s:ecrét\",\n  \"redirect_uri\": \"http://\"\n}\n");
  ASSERT_OK_AND_ASSIGN(auto keys, Keys::load(path));
  EXPECT_EQ(keys.client_id, " id ");
  EXPECT_EQ(keys.client_secret, "s:ecrét");
  EXPECT_EQ(keys.redirect_uri, "http://");
  EXPECT_EQ(keys.callback_port().value(), 80);
  EXPECT_EQ(keys.callback_path(), "/");
}

TEST(KeysLoad, AByteOrderMarkBeforeTheJsonIsAccepted) {
  TempDir dir;
  const auto path = dir / "keys.json";
  // A hex escape in C++ takes as many hex digits as follow it. The brace after \xBF ends it here;
  // a letter from a to f or a digit in that place would be swallowed.
  write_file(path, "\xEF\xBB\xBF{\"client_id\": \"id\", \"client_secret\": \"s\", "
                   "\"redirect_uri\": \"http://localhost:8099/callback\"}");
  auto keys = Keys::load(path);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->client_id, "id");
  // Only at the very start: a second mark, or one after white space, is not JSON.
  for (const std::string content : {"\xEF\xBB\xBF\xEF\xBB\xBF{}", " \xEF\xBB\xBF{}"}) {
    write_file(path, content);
    auto refused = Keys::load(path);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(path.string() + ": ogiltig JSON: ")) << refused.error();
  }
}

TEST(KeysLoad, UnreadableFilesShowThePathTheSystemErrorAndTheSkeleton) {
  TempDir dir;
  const auto missing = dir / "secrets" / "keys.json";
  // The folder is missing as well as the file, and the error still names the file that was asked
  // for.
  EXPECT_EQ(Keys::load(missing).error(),
            missing.string() + ": No such file or directory" + std::string(skeleton));

  const auto folder = dir / "folder.json";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(Keys::load(folder).error(), folder.string() + ": Is a directory" + std::string(skeleton));

  const auto latin1 = dir / "latin1.json";
  // 0xE5 is "å" in Latin-1, but in UTF-8 it opens a three-byte sequence. The quote after it cannot
  // continue one, so the encoding check fails before any JSON is parsed.
  write_file(latin1, "{\"client_id\": \"\xE5\"}");
  EXPECT_EQ(Keys::load(latin1).error(),
            latin1.string() + ": filen är inte giltig UTF-8" + std::string(skeleton));
}

TEST(KeysLoad, InvalidRecordsAndValuesGiveTheirMessages) {
  struct Case {
    std::string content;
    std::string error;  // "{path}" stands for the file's path
  };
  const Case cases[] = {
      {"", "{path}: ogiltig JSON: EOF while parsing a value at line 1 column 0"},
      {"{\n  \"client_id\": \"a\",\n  \"client_secret\": \"b\"\n}",
       "{path}: ogiltig JSON: missing field `redirect_uri` at line 4 column 1"},
      {R"({"client_id": "a", "client_secret": "b", "client_secret": "c", "redirect_uri": "http://x"})",
       "{path}: ogiltig JSON: duplicate field `client_secret` at line 1 column 56"},
      {R"({"client_id": 7, "client_secret": "b", "redirect_uri": "http://x"})",
       "{path}: ogiltig JSON: invalid type: integer, expected a string at line 1 column 15"},
      {R"(["a", "b", "c"])", "{path}: ogiltig JSON: invalid type: array, expected a map at line 1 column 1"},
      // The checks run in order and stop at the first failure.
      {R"({"client_id": "   ", "client_secret": "", "redirect_uri": "ftp://x"})", "client_id är tomt"},
      {R"({"client_id": "\u3000\u00a0", "client_secret": "b", "redirect_uri": "http://x"})",
       "client_id är tomt"},
      {R"({"client_id": "a", "client_secret": "\t\n\r ", "redirect_uri": "ftp://x"})",
       "client_secret är tomt"},
      {R"({"client_id": "a", "client_secret": "b", "redirect_uri": "HTTP://localhost:8099/callback"})",
       R"(redirect_uri måste börja med http:// eller https:// (är "HTTP://localhost:8099/callback"))"},
      {R"({"client_id": "a", "client_secret": "b", "redirect_uri": " http://localhost:8099/callback"})",
       R"(redirect_uri måste börja med http:// eller https:// (är " http://localhost:8099/callback"))"},
      {R"({"client_id": "a", "client_secret": "b", "redirect_uri": "http:/x\n"})",
       R"(redirect_uri måste börja med http:// eller https:// (är "http:/x\n"))"},
  };
  TempDir dir;
  const auto path = dir / "keys.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(path, c.content);
    std::string expected = c.error;
    // Messages about a value, such as an empty client_id, carry no path, so only rows that begin
    // with the marker are changed. Six is the length of "{path}".
    if (expected.starts_with("{path}")) {
      expected.replace(0, 6, path.string());
    }
    auto keys = Keys::load(path);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error(), expected);
  }
}

TEST(KeysLoad, NeverShowsTheSecret) {
  TempDir dir;
  const auto path = dir / "keys.json";
  // Each row breaks the JSON at a different point around the secret: a wrong type in the field
  // after it, a missing comma behind it, a bad escape inside it and no quotes around it. A parser
  // that quotes the text near the fault would show it in at least one of these.
  for (const std::string content : {
           R"({"client_id": "a", "client_secret": "Xy7SecretQ", "redirect_uri": 8099})",
           R"({"client_id": "a", "client_secret": "Xy7SecretQ" "redirect_uri": "http://x"})",
           R"({"client_id": "a", "client_secret": "Xy7SecretQ\z", "redirect_uri": "http://x"})",
           R"({"client_id": "a", "client_secret": Xy7SecretQ, "redirect_uri": "http://x"})",
       }) {
    SCOPED_TRACE(content);
    write_file(path, content);
    auto keys = Keys::load(path);
    ASSERT_FALSE(keys);
    // Looks for the first three characters only, so a message that cuts the secret short is caught
    // too.
    EXPECT_EQ(keys.error().find("Xy7"), std::string::npos) << keys.error();
  }
}

TEST(KeysCallback, PortAndPathOfTheRedirectAddress) {
  struct Case {
    std::string_view redirect_uri;
    // An int rather than a 16-bit type, since the two failure marks have to lie outside 0 to
    // 65535.
    int port;  // -1: "ogiltig port", -2: "kan inte tolka"
    std::string_view path;
  };
  // The rows fit a port read after the last colon of the part between the scheme and the first
  // slash: "user:pw@localhost:8099" gives 8099, and the colon in "/a:1" is left alone, so 80. One
  // plus sign and leading zeros are allowed, as "+8099" and "008099" show, but not a space, a
  // minus sign or an empty port. 65535 is the last valid number. Query and fragment stay part of
  // the path.
  const Case cases[] = {
      {"http://localhost:8099/callback", 8099, "/callback"},
      {"http://localhost:8099", 8099, "/"},
      {"https://localhost/cb", 443, "/cb"},
      {"http://127.0.0.1/a/b?x=1", 80, "/a/b?x=1"},
      {"http://[::1]:8099/cb", 8099, "/cb"},
      {"http://localhost:80a/cb", -1, "/cb"},
      {"http://", 80, "/"},
      {"https://localhost", 443, "/"},
      {"http://localhost:8099/callback?x=1", 8099, "/callback?x=1"},
      {"http://localhost:8099/cb#part", 8099, "/cb#part"},
      {"http://localhost:+8099/cb", 8099, "/cb"},
      {"http://localhost:008099/cb", 8099, "/cb"},
      {"http://localhost:0", 0, "/"},
      {"http://localhost:65535", 65535, "/"},
      {"http://localhost:65536", -1, "/"},
      {"http://localhost:99999999999999999999", -1, "/"},
      {"http://localhost:/cb", -1, "/cb"},
      {"http://localhost:+/cb", -1, "/cb"},
      {"http://localhost:-1/cb", -1, "/cb"},
      {"http://localhost: 8099/cb", -1, "/cb"},
      {"http://localhost:++8099/cb", -1, "/cb"},
      {"http://[::1]/cb", -1, "/cb"},
      {"http://localhost/a:1", 80, "/a:1"},
      {"http://user:pw@localhost:8099/cb", 8099, "/cb"},
      {"localhost:8099/cb", -2, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect_uri);
    // Built directly and not through Keys::load, so that "localhost:8099/cb", which load would
    // refuse for its missing scheme, still reaches callback_port.
    const Keys keys{"id", "secret", std::string(c.redirect_uri)};
    // The path has no failure of its own: it is checked for every row, also where the port is
    // refused, and falls back to "/" when the address cannot be split.
    EXPECT_EQ(keys.callback_path(), c.path);
    auto port = keys.callback_port();
    if (c.port >= 0) {
      ASSERT_TRUE(port) << port.error();
      EXPECT_EQ(*port, c.port);
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error(), (c.port == -1 ? "ogiltig port i redirect_uri \"" : "kan inte tolka redirect_uri \"") +
                                  std::string(c.redirect_uri) + "\"");
    }
  }
}

// ---- Tokens --------------------------------------------------------------------------------

TEST(TokensExpiry, ExpiredWithinSixtySecondsOfNow) {
  const Tokens tokens{"a", "r", at("2025-03-01T08:15:30Z"), ""};
  struct Case {
    // Counted backwards from the expiry: a positive value is a moment while the token still runs,
    // and -3600s is an hour after it ended.
    std::chrono::nanoseconds before_expiry;
    bool expired;
  };
  // The limit is inclusive. With an expiry of 08:15:30 the token counts as expired from 08:14:30
  // on, and one nanosecond earlier it does not, so both a comparison with < and one rounded to
  // whole seconds would fail here.
  const Case cases[] = {
      {61s, false},
      {60s + 1ns, false},
      {60s, true},
      {59s, true},
      {0s, true},
      {-3600s, true},
      {3600s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before_expiry.count());
    EXPECT_EQ(tokens.is_expired(tokens.expires_at - c.before_expiry), c.expired);
  }
}

// ---- Token store: reading ------------------------------------------------------------------

TEST(TokenStoreLoad, MissingFileOrFolderIsAnEmptyStoreAndNothingIsCreated) {
  TempDir dir;
  // The second path lacks its folders too: a load must not create them on the way, which the check
  // after the loop would notice.
  for (const auto& path : {dir / "tokens.json", dir / "secrets" / "deeper" / "tokens.json"}) {
    SCOPED_TRACE(path);
    ASSERT_OK_AND_ASSIGN(auto store, TokenStore::load(path));
    EXPECT_TRUE(store.tenants.empty());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(TokenStoreLoad, ReadsPairsConvertsOffsetsAndKeepsTheLaterCompany) {
  TempDir dir;
  const auto path = dir / "tokens.json";
  // Mixes what a reader has to tolerate: unknown fields, one of them repeated inside a company,
  // fields in any order, a fraction of a second and a missing scope. "Åre AB" stands twice, first
  // with old tokens.
  write_file(path, R"({
  "version": 3,
  "tenants": {
    "Åre AB": {"access_token": "old", "refresh_token": "old-r", "expires_at": "2020-01-01T00:00:00Z"},
    "Zeta AB": {
      "extra": null,
      "refresh_token": "zr",
      "access_token": "za",
      "expires_at": "2025-03-01T10:15:30.5+02:00",
      "extra": 1
    },
    "Åre AB": {"access_token": "new", "refresh_token": "new-r", "expires_at": "2025-03-01T08:15:30-01:30", "scope": "bookkeeping"}
  }
})");
  ASSERT_OK_AND_ASSIGN(auto store, TokenStore::load(path));
  // Three entries but two names: the later "Åre AB" replaces the earlier one whole, and its fields
  // are not merged.
  ASSERT_EQ(store.tenants.size(), 2u);

  const Tokens& zeta = store.tenants.at("Zeta AB");
  EXPECT_EQ(zeta.access_token, "za");
  EXPECT_EQ(zeta.refresh_token, "zr");
  // 10:15:30.5 at two hours ahead of UTC is 08:15:30.5Z; the half second must survive the
  // conversion.
  EXPECT_EQ(zeta.expires_at, at("2025-03-01T08:15:30.5Z"));
  // A missing scope is read as an empty text and is no error, unlike a missing token or expiry.
  EXPECT_EQ(zeta.scope, "");

  const Tokens& are = store.tenants.at("Åre AB");
  EXPECT_EQ(are.access_token, "new");
  EXPECT_EQ(are.refresh_token, "new-r");
  // A negative offset is added: 08:15:30 at -01:30 becomes 09:45:30Z.
  EXPECT_EQ(are.expires_at, at("2025-03-01T09:45:30Z"));
  EXPECT_EQ(are.scope, "bookkeeping");
}

TEST(TokenStoreLoad, AByteOrderMarkIsReadAndNotWrittenBack) {
  TempDir dir;
  const auto path = dir / "tokens.json";
  write_file(path, "\xEF\xBB\xBF{\"tenants\": {\"Kafé\": {\"access_token\": \"a\", "
                   "\"refresh_token\": \"r\", \"expires_at\": \"2025-03-01T08:15:30Z\"}}}");
  auto store = TokenStore::load(path);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->tenants.at("Kafé").refresh_token, "r");
  ASSERT_TRUE(store->save(path));
  // The saved text has to begin with the brace itself, so a mark carried over from the old file
  // would fail here.
  EXPECT_TRUE(read_file(path).starts_with("{\n  \"tenants\": {\n    \"Kafé\": {")) << read_file(path);
}

// Editors on Windows begin a UTF-8 file with a byte order mark: both files take one at their
// very start and nowhere else, and a mark alone reads as an empty file does.
TEST(ByteOrderMark, OnlyAtTheStartOfTheKeysFileOrTheTokenStore) {
  constexpr std::string_view mark = "\xEF\xBB\xBF";
  // Brings both loaders to one shape, path in and text or error out, so that the same checks can
  // run over the keys file and the token store.
  struct Reader {
    std::string name;
    std::string json;  // a valid file
    std::string json_with_inner_mark;
    std::function<std::expected<std::string, std::string>(const std::filesystem::path&)> load;
  };
  const std::vector<Reader> readers{
      {"keys",
       R"({"client_id": "id", "client_secret": "s", "redirect_uri": "http://localhost:8099/cb"})",
       "{\"client_id\": \xEF\xBB\xBF\"id\"}",
       [](const std::filesystem::path& path) -> std::expected<std::string, std::string> {
         // The lambda names its return type because the two returns differ: an unexpected error
         // and a plain string could not be deduced to one type.
         auto keys = Keys::load(path);
         if (!keys) {
           return std::unexpected(keys.error());
         }
         // All three fields are joined so that a single comparison covers them. A mark that
         // slipped into any value would make the text differ.
         return keys->client_id + "|" + keys->client_secret + "|" + keys->redirect_uri;
       }},
      {"token store",
       R"({"tenants": {"Kafé Åkerö AB": {"access_token": "a", "refresh_token": "r", )"
       R"("expires_at": "2025-03-01T08:15:30Z", "scope": "bookkeeping"}}})",
       "{\"tenants\": \xEF\xBB\xBF{}}",
       [](const std::filesystem::path& path) -> std::expected<std::string, std::string> {
         auto store = TokenStore::load(path);
         if (!store) {
           return std::unexpected(store.error());
         }
         return store->serialize();
       }},
  };
  TempDir dir;
  const auto path = dir / "file.json";
  const auto load = [&](const Reader& reader, const std::string& content) {
    write_file(path, content);
    return reader.load(path);
  };
  // Only the beginning of the message is fixed, as the rest depends on where each sample puts the
  // stray mark.
  const std::string invalid = files::path_text(path) + ": ogiltig JSON: ";
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    const auto plain = load(reader, reader.json);
    ASSERT_TRUE(plain) << plain.error();
    // Compares whole results, so the marked file must give the same values as the plain one and
    // not merely load.
    EXPECT_EQ(load(reader, std::string(mark) + reader.json), plain);
    // A mark alone is an empty file.
    const auto empty = load(reader, "");
    // An empty file is a failure for both readers. The next check compares complete errors,
    // position included, so the mark may not be counted as a column.
    ASSERT_FALSE(empty);
    EXPECT_EQ(load(reader, std::string(mark)), empty);
    // Four places where the mark is refused: inside the object, doubled at the start, after a line
    // end and after the closing brace.
    for (const std::string& refused :
         {reader.json_with_inner_mark, std::string(mark).append(mark).append(reader.json),
          std::string("\n").append(mark).append(reader.json), reader.json + std::string(mark)}) {
      const auto result = load(reader, refused);
      ASSERT_FALSE(result) << refused;
      EXPECT_TRUE(result.error().starts_with(invalid)) << result.error();
    }
  }
}

TEST(TokenStoreLoad, StoresWithoutTenantsAreEmpty) {
  TempDir dir;
  const auto path = dir / "tokens.json";
  // An absent "tenants" and an empty one mean the same. A null or an array there is something
  // else, and the next test expects it to be refused.
  for (const std::string_view content : {"{}", R"({"other": {"x": 1}})", R"({"tenants": {}})"}) {
    SCOPED_TRACE(content);
    write_file(path, content);
    ASSERT_OK_AND_ASSIGN(auto store, TokenStore::load(path));
    EXPECT_TRUE(store.tenants.empty());
  }
}

TEST(TokenStoreLoad, InvalidStoresNameThePathAndTheFault) {
  // These 41 characters count in the columns below. In the row without a zone, 19 characters of
  // opening, 41 of pair, 16 up to the value and 21 of quoted time end at column 97. A longer value
  // here moves each column that lies behind it.
  const std::string pair = R"("access_token": "a", "refresh_token": "r")";
  struct Case {
    std::string content;
    std::string error;  // after "{path}: "
  };
  // A well-formed time on a day that does not exist, 30 February, is refused with the same message
  // as one without a zone. A scope may be left out but not be null. Errors inside a company are
  // found as it is read, so an empty first "A" fails at its closing brace, column 20, before the
  // later pair is seen.
  const Case cases[] = {
      {"", "ogiltig JSON: EOF while parsing a value at line 1 column 0"},
      {"\xFF", "filen är inte giltig UTF-8"},
      {R"({"tenants": {}, "tenants": {}})", "ogiltig JSON: duplicate field `tenants` at line 1 column 25"},
      {R"({"tenants": {"A": {"access_token": "a", "access_token": "b", "refresh_token": "r", "expires_at": "2025-01-01T00:00:00Z"}}})",
       "ogiltig JSON: duplicate field `access_token` at line 1 column 54"},
      {R"({"tenants": {"A": {"access_token": "a", "expires_at": "2025-01-01T00:00:00Z"}}})",
       "ogiltig JSON: missing field `refresh_token` at line 1 column 77"},
      {"{\"tenants\": {\"A\": {" + pair + ", \"expires_at\": \"2025-01-01T00:00:00\"}}}",
       "ogiltig JSON: ogiltig tidpunkt (väntade RFC 3339) at line 1 column 97"},
      {"{\"tenants\": {\"A\": {" + pair + ", \"expires_at\": \"2025-02-30T00:00:00Z\"}}}",
       "ogiltig JSON: ogiltig tidpunkt (väntade RFC 3339) at line 1 column 98"},
      {"{\"tenants\": {\"A\": {" + pair + ", \"expires_at\": 1735689600}}}",
       "ogiltig JSON: invalid type: integer, expected a string at line 1 column 86"},
      {"{\"tenants\": {\"A\": {" + pair + ", \"expires_at\": \"2025-01-01T00:00:00Z\", \"scope\": null}}}",
       "ogiltig JSON: invalid type: null, expected a string at line 1 column 113"},
      // A company named twice keeps the later pair, but the earlier one must be readable too.
      {"{\"tenants\": {\"A\": {}, \"A\": {" + pair + ", \"expires_at\": \"2025-01-01T00:00:00Z\"}}}",
       "ogiltig JSON: missing field `access_token` at line 1 column 20"},
      {R"({"tenants": []})", "ogiltig JSON: invalid type: array, expected a map at line 1 column 13"},
      {R"({"tenants": null})", "ogiltig JSON: invalid type: null, expected a map at line 1 column 16"},
      {R"({"tenants": {"A": "token"}})", "ogiltig JSON: invalid type: string, expected a map at line 1 column 25"},
      {"[]", "ogiltig JSON: invalid type: array, expected a map at line 1 column 1"},
  };
  TempDir dir;
  const auto path = dir / "tokens.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(path, c.content);
    auto store = TokenStore::load(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), path.string() + ": " + c.error);
  }

  const auto folder = dir / "folder";
  std::filesystem::create_directory(folder);
  // No file at all means an empty store, but a folder in its place is an error, and here the text
  // ends without the sample that the keys file adds.
  EXPECT_EQ(TokenStore::load(folder).error(), folder.string() + ": Is a directory");
}

// ---- Token store: writing ------------------------------------------------------------------

TEST(TokenStoreSerialize, EmptyStoreIsThreeLinesWithoutFinalLineEnd) {
  EXPECT_EQ(TokenStore{}.serialize(), "{\n  \"tenants\": {}\n}");
}

// Names are sorted by bytes and not by a language's alphabet: B is 0x42, Z 0x5A, a 0x61 and the
// first byte of Å 0xC3. The entries are inserted in another order, so the layout cannot come from
// insertion.
TEST(TokenStoreSerialize, ExactLayoutInByteOrderOfNames) {
  TokenStore store;
  // Fractions are written in groups of three digits, so .250 keeps its zero. The other entries
  // cover six digits, nine digits and, for a whole second, no fraction at all.
  store.tenants["Åre AB"] = Tokens{"å-access", "r\"2\\", at("2025-03-01T08:15:30.250Z"), "read write"};
  store.tenants["Zeta AB"] = Tokens{"a\x01\tb", "r1", at("2025-03-01T10:15:30+02:00"), ""};
  store.tenants["Beta\nAB"] = Tokens{"x", "y", at("2025-03-01T08:15:30.000001Z"), "s"};
  store.tenants["ab"] = Tokens{"x", "y", at("2025-03-01T08:15:30.000000001Z"), ""};
  EXPECT_EQ(store.serialize(),
            "{\n"
            "  \"tenants\": {\n"
            "    \"Beta\\nAB\": {\n"
            "      \"access_token\": \"x\",\n"
            "      \"refresh_token\": \"y\",\n"
            "      \"expires_at\": \"2025-03-01T08:15:30.000001Z\",\n"
            "      \"scope\": \"s\"\n"
            "    },\n"
            "    \"Zeta AB\": {\n"
            "      \"access_token\": \"a\\u0001\\tb\",\n"
            "      \"refresh_token\": \"r1\",\n"
            "      \"expires_at\": \"2025-03-01T08:15:30Z\",\n"
            "      \"scope\": \"\"\n"
            "    },\n"
            "    \"ab\": {\n"
            "      \"access_token\": \"x\",\n"
            "      \"refresh_token\": \"y\",\n"
            "      \"expires_at\": \"2025-03-01T08:15:30.000000001Z\",\n"
            "      \"scope\": \"\"\n"
            "    },\n"
            "    \"Åre AB\": {\n"
            "      \"access_token\": \"å-access\",\n"
            "      \"refresh_token\": \"r\\\"2\\\\\",\n"
            "      \"expires_at\": \"2025-03-01T08:15:30.250Z\",\n"
            "      \"scope\": \"read write\"\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(TokenStoreSerialize, ALoadedStoreWithoutScopeIsWrittenBackWithScopeAndUtc) {
  TempDir dir;
  const auto path = dir / "tokens.json";
  write_file(path, R"({"tenants": {"Zeta AB": {"access_token": "a", "refresh_token": "r",
      "expires_at": "2025-03-01T10:15:30+02:00"}}})");
  ASSERT_OK_AND_ASSIGN(auto store, TokenStore::load(path));
  ASSERT_OK(store.save(path));
  // The offset is gone, 10:15:30+02:00 having become 08:15:30Z, and the scope that the file lacked
  // is now written out as an empty text.
  EXPECT_EQ(read_file(path),
            "{\n  \"tenants\": {\n    \"Zeta AB\": {\n      \"access_token\": \"a\",\n"
            "      \"refresh_token\": \"r\",\n      \"expires_at\": \"2025-03-01T08:15:30Z\",\n"
            "      \"scope\": \"\"\n    }\n  }\n}");
  ASSERT_OK_AND_ASSIGN(auto again, TokenStore::load(path));
  // Loading what was saved and serializing it again must give the same bytes, so repeated saves do
  // not drift.
  EXPECT_EQ(again.serialize(), store.serialize());
}

// ---- Masking and the operator's commands -----------------------------------------------------

TEST(Secrets, EveryFormOfAValueIsMaskedLongestFirst) {
  Secrets secrets;
  // Added before the longer value that begins with it, so the order of masking cannot simply be
  // the order of adding. If "abc123" went first, "abc123-lång" would come out as "***-lång" and
  // show the rest.
  secrets.add("abc123");
  secrets.add("abc123-lång");
  secrets.add("hemlis \"å\"");
  secrets.add("");  // nothing to hide: text stays as it is
  struct Case {
    std::string text;
    std::string masked;
  };
  // Each hit gets its own three stars, so two values side by side give six. Text that is one
  // character short, "abc12", is left alone.
  const Case cases[] = {
      {"", ""},
      {"inget hemligt", "inget hemligt"},
      {"abc123", "***"},
      {"x abc123abc123 y", "x ****** y"},
      {"abc123-lång och abc123-", "*** och ***-"},
      {"abc12", "abc12"},
      {R"({"s":"hemlis \"å\""})", R"({"s":"***"})"},           // as a JSON string writes it
      {R"({"s":"hemlis \"\u00e5\""})", R"({"s":"***"})"},     // with ASCII escapes
      {"hemlis \"å\"", "***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(secrets.mask(c.text), c.masked);
  }
  EXPECT_EQ(secrets.shown("abc123\n\x1b[2J"), "***\\n\\u{1b}[2J");
  EXPECT_EQ(Secrets().mask("abc123"), "abc123");
}

TEST(Secrets, AnEscapeThatSpellsAValueWithTheTextAfterItIsMasked) {
  // A service that echoes a token but its first letter, after a control character: the escape's
  // letter completes the token in the shown text.
  Secrets secrets;
  // The sample text is a carriage return followed by "t-gammal-77aa". Shown, the return becomes a
  // backslash and an r, and that r completes the token. A mask applied only before escaping would
  // find nothing to hide.
  secrets.add("rt-gammal-77aa");
  secrets.add("n1");
  struct Case {
    std::string text;
    std::string shown;
  };
  // In the second row only the last return takes part: the first is shown as \r, and the second
  // leaves its backslash in front of the stars. "n1" does the same with a line end, where a single
  // digit follows.
  const Case cases[] = {
      {"svar: \rt-gammal-77aa slut", "svar: \\*** slut"},
      {"\r\rt-gammal-77aa", "\\r\\***"},
      {"\n1", "\\***"},
      // Not spelled: the text stays as escaped.
      {"\rt-gammal-77a", "\\rt-gammal-77a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string shown = secrets.shown(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(shown.find("rt-gammal-77aa"), std::string::npos);
  }
}

TEST(OperatorCommands, LostTokensNameTheCommandThatConnectsAgain) {
  EXPECT_EQ(lost_tokens_error("Kafé\x1b", "bookkeeping inbox", "t.json.tmp1: No space left on device"),
            "t.json.tmp1: No space left on device\nDe nya tokens för Kafé\\u{1b} kunde inte sparas och "
            "gick förlorade; den gamla refresh-token är redan förbrukad.\nKoppla företaget igen: "
            "(inget kommando att klistra in: ett namn på raden går inte att skriva säkert på en "
            "kommandorad)");
  // An ordinary name gives a command that can be pasted, with the name and the lost pair's own
  // scope in quotes.
  EXPECT_TRUE(lost_tokens_error("Kafé", "bookkeeping inbox", "x")
                  .ends_with("kalvero-setup connect \"Kafé\" --scope \"bookkeeping inbox\""));
  // A pair that the service gave without a scope is connected again with the full one.
  EXPECT_TRUE(lost_tokens_error("K", "", "x").ends_with(
      "kalvero-setup connect \"K\" --scope \"bookkeeping inbox connectfile\""));
}

// Each spelling shown as name, then c when connected and j when in the journal.
std::vector<std::string> described(const std::vector<Spelling>& spellings) {
  std::vector<std::string> out;
  for (const auto& s : spellings) {
    // The parentheses are needed: + binds tighter than ?:, so without them the joined text would
    // become the condition.
    out.push_back(s.name + "|" + (s.connected ? "c" : "") + (s.in_journal ? "j" : ""));
  }
  return out;
}

TEST(OtherSpellings, NamesEqualUnderTheKeyButNotByteForByte) {
  struct Case {
    std::string company;
    std::vector<std::string> connected;
    std::vector<std::string> journal;
    std::vector<std::string> expected;
  };
  // An e followed by U+0301, the combining accent, which looks the same as "é" but has other
  // bytes. The space after \x81 ends the hex escape.
  const std::string nfd = "Kafe\xCC\x81 AB";
  // The rows show what the key ignores: case, composed or combining accents, and space at either
  // end. The accent itself counts, so "Kafe AB" is another company. Results come in byte order,
  // which puts "KAFÉ AB" before "Kafé AB " because A is 0x41 and a is 0x61.
  const Case cases[] = {
      {"Kafé AB", {"Kafé AB", "Demo AB"}, {"Kafé AB", "Kafe AB"}, {}},
      {"KAFÉ AB", {"Kafé AB"}, {}, {"Kafé AB|c"}},
      {nfd, {"Kafé AB"}, {"Kafé AB"}, {"Kafé AB|cj"}},
      {" Kafé AB", {}, {"Kafé AB", " Kafé AB"}, {"Kafé AB|j"}},
      // The company's own spelling is never another one, wherever it stands.
      {"Kafé AB", {"Kafé AB", "KAFÉ AB"}, {nfd, "Kafé AB"}, {"KAFÉ AB|c", nfd + "|j"}},
      // Each once, in byte order, from both places.
      {"kafé ab", {"Kafé AB ", "KAFÉ AB"}, {"KAFÉ AB", "Kafé AB "}, {"KAFÉ AB|cj", "Kafé AB |cj"}},
      {"Kafé AB", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.company);
    TokenStore store;
    // Empty tokens are enough, as only the names in the store take part.
    for (const auto& name : c.connected) store.tenants[name] = Tokens{};
    EXPECT_EQ(described(other_spellings(c.company, store, c.journal)), c.expected);
  }
}

// Gives each test a store with one company and an empty folder. GoogleTest builds a new fixture
// object per test, so a test may change the store, as the one with invalid UTF-8 does, without
// touching the others.
class TokenStoreSave : public ::testing::Test {
 protected:
  TokenStoreSave() {
    store.tenants["Zeta AB"] = Tokens{"access", "refresh", at("2025-03-01T08:15:30Z"), "s"};
  }

  // Must follow the name that save gives its temporary file: beside the target, with ".tmp" and
  // the process id. The tests put stale files, links and folders there, and if the two names drift
  // apart, those obstacles no longer stand in save's way.
  std::filesystem::path temp_name(const std::filesystem::path& target) const {
    return target.parent_path() /
           (target.filename().string() + ".tmp" + std::to_string(process_id()));
  }

  std::vector<std::string> entries(const std::filesystem::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives no promised order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  TokenStore store;
};

TEST_F(TokenStoreSave, CreatesPrivateFoldersAndAPrivateFile) {
  // Two levels are missing, and both must come out as 0700, the outer one as well as the one that
  // holds the file.
  const auto path = dir / "secrets" / "inner" / "tokens.json";
  ASSERT_OK(store.save(path));
  EXPECT_EQ(read_file(path), store.serialize());
  expect_mode(path, 0600u);
  expect_mode(dir / "secrets", 0700u);
  expect_mode(dir / "secrets" / "inner", 0700u);
  // The exact list also shows that save by itself leaves neither a temporary file nor a lock file.
  EXPECT_EQ(entries(dir / "secrets" / "inner"), std::vector<std::string>{"tokens.json"});
}

TEST_F(TokenStoreSave, ReplacesAnOpenFileWhole) {
  const auto path = dir / "tokens.json";
  write_file(path, "old content");
  // Starts from 0644, so the 0600 below can only come from the save and not from the file that
  // stood there.
  open_to_all(path);
  ASSERT_OK(store.save(path));
  EXPECT_EQ(read_file(path), store.serialize());
  expect_mode(path, 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"tokens.json"});
}

TEST_F(TokenStoreSave, AStaleTemporaryFileIsReplacedNotReused) {
  const auto path = dir / "tokens.json";
  const auto temp = temp_name(path);
  write_file(temp, std::string(10000, 'x'));  // longer than the store: no stale tail may remain
  open_to_all(temp);
  ASSERT_OK(store.save(path));
  EXPECT_EQ(read_file(path), store.serialize());
  expect_mode(path, 0600u);
  // The temporary file became the store by being renamed, so its old name must be free again.
  EXPECT_FALSE(std::filesystem::exists(temp));
}

// Symbolic links need a privilege on Windows: the tests of links run on POSIX.
#ifndef _WIN32
TEST_F(TokenStoreSave, ASymbolicLinkAtTheTemporaryNameIsNeverFollowed) {
  const auto path = dir / "secrets" / "tokens.json";
  std::filesystem::create_directory(dir / "secrets");
  const auto elsewhere = dir / "elsewhere.txt";
  write_file(elsewhere, "not yours");
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  // Opening this name without care would follow the link and write the tokens into a file outside
  // the folder. The content and the mode of that file are both checked below, since a chmod
  // through the link would do harm as well.
  std::filesystem::create_symlink(elsewhere, temp_name(path));

  ASSERT_OK(store.save(path));
  EXPECT_EQ(read_file(elsewhere), "not yours");
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  // If the planted link had been kept and renamed into place, the store's path would now be a
  // link.
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_file(path), store.serialize());
  expect_mode(path, 0600u);
  EXPECT_EQ(entries(dir / "secrets"), std::vector<std::string>{"tokens.json"});
}

TEST_F(TokenStoreSave, WritesThroughASymbolicLinkToItsTarget) {
  struct Case {
    std::string name;
    // A function and not a finished link, because the loop removes and recreates the "secrets"
    // folder for each case and the link has to be made after that.
    std::function<std::filesystem::path()> make_link;  // returns the file that gets the store
  };
  std::filesystem::create_directories(dir / "real" / "deep");
  const auto store_path = dir / "secrets" / "tokens.json";
  // A relative link is resolved from the folder that holds it, here "secrets", and not from the
  // working directory. The second case goes through two links, so stopping after the first would
  // replace "hop". The third points at a name that does not exist yet, which must be created and
  // not reported as missing.
  const Case cases[] = {
      {"relative link",
       [&] {
         write_file(dir / "real" / "tokens.json", "old");
         std::filesystem::create_symlink("../real/tokens.json", store_path);
         return dir / "real" / "tokens.json";
       }},
      {"absolute link to a link",
       [&] {
         write_file(dir / "real" / "deep" / "t.json", "old");
         std::filesystem::create_symlink(dir / "real" / "deep" / "t.json", dir / "real" / "hop");
         std::filesystem::create_symlink(dir / "real" / "hop", store_path);
         return dir / "real" / "deep" / "t.json";
       }},
      {"link to a file not written yet",
       [&] {
         std::filesystem::create_symlink("../real/new.json", store_path);
         return dir / "real" / "new.json";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "secrets");
    std::filesystem::create_directory(dir / "secrets");
    const auto target = c.make_link();
    // The check has to resolve the link as the save does, also while the target is still missing.
    ASSERT_TRUE(store.check_can_save(store_path));
    auto saved = store.save(store_path);
    ASSERT_TRUE(saved) << saved.error();
    // The link stays a link; its target holds the store, and no temporary file is left anywhere.
    EXPECT_TRUE(std::filesystem::is_symlink(store_path));
    EXPECT_EQ(read_file(target), store.serialize());
    // Asked of the target, since mode_of would otherwise report the mode of the link.
    expect_mode(target, 0600u);
    EXPECT_EQ(entries(dir / "secrets"), std::vector<std::string>{"tokens.json"});
    // Searches the whole tree because the temporary file may have been placed beside the link,
    // beside a link on the way or beside the target.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    auto loaded = TokenStore::load(store_path);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->serialize(), store.serialize());
  }
}

#endif  // !_WIN32

TEST_F(TokenStoreSave, CheckingThatASaveCouldWriteLeavesNothingBehind) {
  const auto path = dir / "secrets" / "tokens.json";
  // A missing folder is created as a save would; the store itself is not written.
  ASSERT_TRUE(store.check_can_save(path));
  expect_mode(dir / "secrets", 0700u);
  // The folder stays but the trial file is gone, and no empty store has been left in its place.
  EXPECT_TRUE(entries(dir / "secrets").empty());

  write_file(path, "old store");
  ASSERT_TRUE(store.check_can_save(path));
  EXPECT_EQ(entries(dir / "secrets"), std::vector<std::string>{"tokens.json"});
  EXPECT_EQ(read_file(path), "old store");

  // When the temporary file cannot be written, the check says so and that nothing was renewed.
  const auto temp = temp_name(path);
  std::filesystem::create_directory(temp);
  write_file(temp / "inside", "x");
  auto checked = store.check_can_save(path);
  ASSERT_FALSE(checked);
  // The same cause that a failed save reports, followed by a line that tells the operator that no
  // renewal has been spent. A save cannot promise that, so its own error ends after the cause.
  EXPECT_EQ(checked.error(), temp.string() +
                                 ": File exists\nToken-lagret går inte att skriva, så inga tokens "
                                 "förnyades.");
  EXPECT_EQ(read_file(path), "old store");
}

TEST_F(TokenStoreSave, AFailedWriteLeavesTheOldStore) {
  const auto path = dir / "tokens.json";
  write_file(path, "old store");
  // A folder with content at the temporary name can be neither removed nor opened as a file.
  const auto temp = temp_name(path);
  std::filesystem::create_directory(temp);
  write_file(temp / "inside", "x");
  auto saved = store.save(path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), temp.string() + ": File exists");
  EXPECT_EQ(read_file(path), "old store");
}

TEST_F(TokenStoreSave, AFailedRenameRemovesTheTemporaryFile) {
  const auto path = dir / "tokens.json";
  // A folder with content at the store's own path lets the temporary file be written and makes
  // only the last step, the rename, fail.
  std::filesystem::create_directory(path);
  write_file(path / "kept", "x");
  auto saved = store.save(path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), path.string() + ": Is a directory");
  // The temporary file holds tokens, so it must be removed also when it could not be put in place.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"tokens.json"});
  EXPECT_EQ(read_file(path / "kept"), "x");
}

TEST_F(TokenStoreSave, AFolderThatCannotBeCreatedIsNamed) {
  // A plain file where a folder is needed. The error names the folder that could not be made, not
  // the store's path below it.
  write_file(dir / "plain", "a file, not a folder");
  const auto path = dir / "plain" / "secrets" / "tokens.json";
  auto saved = store.save(path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), (dir / "plain" / "secrets").string() + ": File exists");
}

TEST_F(TokenStoreSave, TextThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  const auto path = dir / "tokens.json";
  write_file(path, "old store");
  // 0xE9 is "é" in Latin-1 and, followed by a space, no valid UTF-8. Serialization fails before a
  // file is opened, which is why the message has no path and no temporary file appears. The space
  // also ends the hex escape.
  store.tenants["Caf\xE9 AB"] = Tokens{"a", "r", at("2025-03-01T08:15:30Z"), ""};
  auto saved = store.save(path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "kunde inte serialisera tokens: texten är inte giltig UTF-8");
  EXPECT_EQ(read_file(path), "old store");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"tokens.json"});
}

// ---- Token store: changing it under the lock ------------------------------------------------

std::vector<std::string> company_names(const TokenStore& store) {
  std::vector<std::string> names;
  for (const auto& [name, tokens] : store.tenants) {
    names.push_back(name);
  }
  return names;
}

TEST(UpdateStore, SavesOnlyWhatTheChangeAsksAndPassesItsErrorsOn) {
  // A store as a person might have written it: the byte order mark and the layout tell whether
  // the file was saved again.
  const std::string written_by_hand =
      "\xEF\xBB\xBF{\"tenants\": {\"Demo AB\": {\"access_token\": \"a\", \"refresh_token\": \"r\", "
      "\"expires_at\": \"2200-01-01T00:00:00+02:00\", \"scope\": \"bookkeeping\"}}}";
  const Tokens added{"a2", "r2", at("2200-01-02T00:00:00Z"), ""};
  // Midnight on 1 January 2200 at +02:00 is 22:00 on 31 December 2199 in UTC, so a changed year in
  // the old entry proves that the file was rewritten and not just added to.
  const std::string saved_with_added =
      "{\n"
      "  \"tenants\": {\n"
      "    \"Demo AB\": {\n"
      "      \"access_token\": \"a\",\n"
      "      \"refresh_token\": \"r\",\n"
      "      \"expires_at\": \"2199-12-31T22:00:00Z\",\n"
      "      \"scope\": \"bookkeeping\"\n"
      "    },\n"
      "    \"Ny AB\": {\n"
      "      \"access_token\": \"a2\",\n"
      "      \"refresh_token\": \"r2\",\n"
      "      \"expires_at\": \"2200-01-02T00:00:00Z\",\n"
      "      \"scope\": \"\"\n"
      "    }\n"
      "  }\n"
      "}";
  const std::string not_utf8 = "kunde inte serialisera tokens: texten är inte giltig UTF-8";

  struct Case {
    std::string name;
    std::optional<std::string> before;  // the file's content; none for a missing file
    // Also the way to make a save fail: a name that is not UTF-8 goes into the store, and the
    // serialization then refuses it.
    std::string company;                // inserted by the change (with `added`)
    std::expected<StoreChange, std::string> decision;
    std::string error;                 // empty for success
    std::optional<std::string> after;  // the file afterwards; none: unchanged
  };
  // The change puts the new company into the store in every row, also when it answers Keep or
  // fails, so an untouched file shows that the altered copy was thrown away. SaveRenewed differs
  // from Save only when the write fails: the message then adds that the pair is lost, using the
  // company named in the decision and not the one inserted.
  const Case cases[] = {
      {"save", written_by_hand, "Ny AB", store_change::Save{}, "", saved_with_added},
      {"a renewal saved", written_by_hand, "Ny AB", store_change::SaveRenewed{"Ny AB", "x"}, "",
       saved_with_added},
      {"first save creates the file", std::nullopt, "Ny AB", store_change::Save{}, "",
       "{\n  \"tenants\": {\n    \"Ny AB\": {\n      \"access_token\": \"a2\",\n"
       "      \"refresh_token\": \"r2\",\n      \"expires_at\": \"2200-01-02T00:00:00Z\",\n"
       "      \"scope\": \"\"\n    }\n  }\n}"},
      {"keep", written_by_hand, "Ny AB", store_change::Keep{}, "", std::nullopt},
      {"keep a missing file", std::nullopt, "Ny AB", store_change::Keep{}, "", std::nullopt},
      {"the change fails", written_by_hand, "Ny AB", std::unexpected(std::string("nej, inte nu")),
       "nej, inte nu", std::nullopt},
      {"the save fails", written_by_hand, "Caf\xE9 AB", store_change::Save{}, not_utf8,
       std::nullopt},
      {"a renewal whose save fails is lost", written_by_hand, "Caf\xE9 AB",
       store_change::SaveRenewed{"Demo\x1b AB", ""},
       not_utf8 +
           "\nDe nya tokens för Demo\\u{1b} AB kunde inte sparas och gick förlorade; den gamla "
           "refresh-token är redan förbrukad.\nKoppla företaget igen: (inget kommando att klistra "
           "in: ett namn på raden går inte att skriva säkert på en kommandorad)",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "secrets" / "tokens.json";
    if (c.before) {
      write_file(path, *c.before);
    }
    std::vector<std::string> seen;
    const auto updated =
        update_store(path, [&](TokenStore& store) -> std::expected<StoreChange, std::string> {
          // Taken before the insert, so it shows what was loaded and not what the change added.
          seen = company_names(store);
          store.tenants.insert_or_assign(c.company, added);
          return c.decision;
        });
    if (c.error.empty()) {
      EXPECT_TRUE(updated) << updated.error();
    } else {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error(), c.error);
    }
    // The change got the store as the file held it.
    EXPECT_EQ(seen, c.before ? std::vector<std::string>{"Demo AB"} : std::vector<std::string>{});
    // Three outcomes in one value: the new content, the old content when nothing should have
    // changed, or none when the file was missing and must stay so.
    const std::optional<std::string> expected_file = c.after ? c.after : c.before;
    if (expected_file) {
      EXPECT_EQ(read_file(path), *expected_file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
    // The lock is given back whatever happened.
    EXPECT_TRUE(StoreLock::acquire(path, 0ms));
  }
}

TEST(UpdateStore, ALockOrLoadFailureNeverReachesTheChange) {
  TempDir dir;
  const auto path = dir / "tokens.json";
  // Reaching this is itself the failure. It answers Save so that a wrong call would also rewrite
  // the file, which the content check below would notice.
  const auto no_change = [](TokenStore&) -> std::expected<StoreChange, std::string> {
    ADD_FAILURE() << "the change ran";
    return store_change::Save{};
  };

  // An empty file is a JSON error and not an empty store, so update_store stops between taking the
  // lock and running the change.
  write_file(path, "");
  auto unreadable = update_store(path, no_change, 0ms);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with(path.string() + ": ogiltig JSON: "))
      << unreadable.error();
  EXPECT_EQ(read_file(path), "");

  // Succeeds only if the failed update above gave its lock back. The second update then meets a
  // lock held by this same process, which shows that the lock also excludes a second holder within
  // one process.
  ASSERT_OK_AND_ASSIGN(const auto held, StoreLock::acquire(path, 0ms));
  auto locked = update_store(path, no_change, 0ms);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(),
            "kunde inte låsa " + path.string() +
                ".lock: en annan körning har låst token-lagret i mer än 0 sekunder");
}

TEST(UpdateStore, LoadsTheStoreOnlyOnceTheLockIsHad) {
  TempDir dir;
  const auto path = dir / "tokens.json";
  const std::string pair =
      "{\"access_token\": \"a\", \"refresh_token\": \"r\", \"expires_at\": "
      "\"2200-01-01T00:00:00Z\"}";
  write_file(path, "{\"tenants\": {\"Demo AB\": " + pair + "}}");
  // A pointer lets the lock outlive the block below and be released at a chosen moment with reset.
  std::unique_ptr<StoreLock> held;
  {
    ASSERT_OK_AND_ASSIGN(auto lock, StoreLock::acquire(path, 0ms));
    held = std::make_unique<StoreLock>(std::move(lock));
  }
  // Written by the other thread and read here only after join, which orders the two without a
  // mutex.
  std::vector<std::string> seen;
  std::expected<void, std::string> updated;
  // No ASSERT may stand between this line and join: it would return from the test and destroy a
  // thread that can still be joined, which ends the whole program.
  std::thread other([&] {
    updated = update_store(
        path,
        [&](TokenStore& store) -> std::expected<StoreChange, std::string> {
          seen = company_names(store);
          return store_change::Keep{};
        },
        30s);
  });
  // Another run saves a new company while it holds the lock.
  write_file(path, "{\"tenants\": {\"Demo AB\": " + pair + ", \"Ny AB\": " + pair + "}}");
  // Released only after the new content is in place. An update that had loaded the store before it
  // waited for the lock could have seen "Demo AB" alone and, on a save, would have dropped "Ny
  // AB".
  held.reset();
  other.join();
  EXPECT_TRUE(updated) << updated.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"Demo AB", "Ny AB"}));
}

// ---- Store lock ----------------------------------------------------------------------------

TEST(StoreLock, IsExclusiveAndReleasedWhenDropped) {
  TempDir dir;
  const auto store_path = dir / "secrets" / "tokens.json";
  const auto lock_path = dir / "secrets" / "tokens.json.lock";
  // An optional, so that the lock can outlive the block in which it was taken and be dropped by
  // reset while its path is still in use.
  std::optional<StoreLock> moved;
  {
    ASSERT_OK_AND_ASSIGN(auto first, StoreLock::acquire(store_path, 0ms));
    expect_mode(dir / "secrets", 0700u);
    expect_mode(lock_path, 0600u);
    // Taking the lock creates the folder and the lock file, but the store itself is not touched.
    EXPECT_FALSE(std::filesystem::exists(store_path));
    moved.emplace(std::move(first));
  }  // the moved-from lock releases nothing
  auto second = StoreLock::acquire(store_path, 0ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "kunde inte låsa " + lock_path.string() +
                                ": en annan körning har låst token-lagret i mer än 0 sekunder");

  // Ends the only live lock, and the next attempt with no waiting time must then succeed at once.
  moved.reset();
  auto third = StoreLock::acquire(store_path, 0ms);
  EXPECT_TRUE(third) << third.error();
}

// The other process is forked: POSIX only.
#ifndef _WIN32
TEST(StoreLock, HeldByAnotherProcessUntilItDies) {
  TempDir dir;
  const auto store_path = dir / "tokens.json";
  // The child reports on this pipe whether it got the lock, so the parent can wait for a fact and
  // not for a length of time.
  int ready[2];
  // Carries no data. The parent keeps the writing end open, and the child blocks on the reading
  // end for as long as that lasts.
  int hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    // Taken after the fork, so the lock belongs to the child alone and the parent has no handle on
    // it.
    auto lock = StoreLock::acquire(store_path, 0ms);
    const char status = lock ? 'L' : 'E';
    // The child leaves with _exit, which skips exit handlers and buffered output copied from the
    // parent; returning instead would let it run the rest of the tests as a second process.
    if (::write(ready[1], &status, 1) != 1) {
      ::_exit(2);
    }
    char never = 0;
    // Read returns 0 once no writing end is open. The child closed its own copy above, so it also
    // ends by itself if the parent dies first.
    while (::read(hold[0], &never, 1) != 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char status = 0;
  // Waits for the child's answer. The parent has closed its own writing end, so a child that dies
  // silently gives 0 here and not an endless wait.
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'L');

  // A waiting time of one second: the attempt gives up after it, and the message carries that
  // number where the other tests have 0.
  auto blocked = StoreLock::acquire(store_path, 1s);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "kunde inte låsa " + (dir / "tokens.json.lock").string() +
                                 ": en annan körning har låst token-lagret i mer än 1 sekunder");

  // SIGKILL cannot be caught, so no destructor in the child gives the lock back; only the system's
  // cleanup of a dead process can.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int wait_status = 0;
  // kill returns before the process is surely gone. Waiting for it here is what makes the attempt
  // below, with no waiting time, dependable.
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  // Makes sure the child was ended by the signal and had not left on its own, which would test an
  // ordinary exit.
  EXPECT_TRUE(WIFSIGNALED(wait_status));
  ::close(ready[0]);
  ::close(hold[1]);

  // The lock file left behind by the dead process must not count as a held lock.
  auto acquired = StoreLock::acquire(store_path, 0ms);
  EXPECT_TRUE(acquired) << acquired.error();
}

#endif  // !_WIN32

}  // namespace
}  // namespace kalvero::credentials
