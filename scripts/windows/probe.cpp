// Checks the cross-built dependencies as one Windows program under Wine (scripts/windows.sh probe):
//   probe.exe URL CA.pem OTHER-CA.pem FOLDER
// libcurl over Schannel must fetch URL trusting CA.pem and refuse it trusting OTHER-CA.pem;
// SQLite must keep a WAL journal in FOLDER (a non-ASCII name, created here); utf8proc must
// compose and classify. Prints one line per check; exits 1 if any fails.
// curl.h brings winsock2.h, which must come before windows.h.
#include <curl/curl.h>
#include <sqlite3.h>
#include <utf8proc.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// One failure makes this false for good, while the later checks still run and report.
bool all_passed = true;

void report(bool passed, const std::string& what) {
  std::printf("%s %s\n", passed ? "ok  " : "FEL ", what.c_str());
  all_passed = all_passed && passed;
}

std::string to_utf8(const wchar_t* text) {
  // With -1 the size includes the terminating zero: "ab" gives 3, hence a string of 2. A failed
  // conversion gives 0 and an empty string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

// libcurl calls this for each piece of the body; returning any other count than it passed in would
// abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// Fetches url trusting only the CA in ca_file; returns the curl code and the HTTP status.
std::pair<CURLcode, long> fetch(const std::string& url, const std::string& ca_file, std::string& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  // Limits the whole transfer to 30 seconds, so a silent server fails the check instead of hanging
  // it.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  const CURLcode code = curl_easy_perform(curl.get());
  // Stays 0 when no HTTP response arrived, as after a refused certificate.
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return {code, status};
}

void check_curl(const std::string& url, const std::string& ca, const std::string& other_ca) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // ssl_version is null in a libcurl without TLS, and a std::string must not be built from null.
  const std::string tls = info->ssl_version ? info->ssl_version : "";
  report(tls.find("Schannel") != std::string::npos, "libcurl " + std::string(info->version) + " " + tls);

  std::string body;
  const auto [code, status] = fetch(url, ca, body);
  // An HTTP error such as 404 still gives CURLE_OK here, so the status is checked as well.
  report(code == CURLE_OK && status == 200 && !body.empty(),
         "HTTPS med rätt CA: " + std::string(curl_easy_strerror(code)) + ", status " +
             std::to_string(status) + ", " + std::to_string(body.size()) + " byte");

  std::string refused_body;
  const auto [refused, refused_status] = fetch(url, other_ca, refused_body);
  // Only a certificate failure passes: a timeout or a refused connection would also stop the fetch
  // but say nothing about trust.
  report(refused == CURLE_PEER_FAILED_VERIFICATION || refused == CURLE_SSL_CACERT,
         "HTTPS med fel CA avvisas: " + std::string(curl_easy_strerror(refused)));
}

void check_sqlite(const std::wstring& folder) {
  // The result is ignored because the folder may exist already; if it could not be created, the
  // open below fails.
  CreateDirectoryW(folder.c_str(), nullptr);
  // SQLite takes its path in UTF-8, whereas the Windows calls here take the wide form.
  const std::string path = to_utf8(folder.c_str()) + "/journal.db";
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // A failed open can still leave a handle to close, so it gets its owner before the result is
  // checked.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, sqlite3_close_v2);
  if (opened != SQLITE_OK) {
    report(false, "SQLite öppnar " + path + ": " + sqlite3_errstr(opened));
    return;
  }
  std::string mode;
  sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", [](void* out, int, char** values, char**) {
    *static_cast<std::string*>(out) = values[0] ? values[0] : "";
    return 0;
  }, &mode, nullptr);
  const int written = sqlite3_exec(db.get(),
      "CREATE TABLE IF NOT EXISTS t(x TEXT); INSERT INTO t VALUES ('Kafé Åkerö AB');", nullptr, nullptr, nullptr);
  // Looked for while the connection is open, since closing the last one normally removes the -wal
  // file.
  const DWORD wal = GetFileAttributesW((folder + L"/journal.db-wal").c_str());
  report(mode == "wal" && written == SQLITE_OK && wal != INVALID_FILE_ATTRIBUTES,
         std::string("SQLite ") + sqlite3_libversion() + " i WAL-läge i " + to_utf8(folder.c_str()));
}

void check_utf8proc() {
  // "e" followed by U+0301 must become the single U+00E9, turning 6 bytes into 5. The result is
  // allocated with malloc, or null on failure, which free accepts.
  utf8proc_uint8_t* composed = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>("Kafe\xcc\x81"));
  const bool nfc = composed && std::string(reinterpret_cast<char*>(composed)) == "Kaf\xc3\xa9";
  std::free(composed);
  report(nfc && utf8proc_category(0xC5) == UTF8PROC_CATEGORY_LU,
         std::string("utf8proc ") + utf8proc_version() + " NFC och kategorier");
}

}  // namespace

// The wide entry point keeps a non-ASCII folder name intact whatever the ANSI code page. Exit
// status 2 means wrong usage, 1 a failed check.
int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "användning: probe.exe URL CA.pem ANNAN-CA.pem KATALOG\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  check_curl(to_utf8(argv[1]), to_utf8(argv[2]), to_utf8(argv[3]));
  check_sqlite(argv[4]);
  check_utf8proc();
  curl_global_cleanup();
  return all_passed ? 0 : 1;
}
