#include "credentials.h"

#include "expected.h"
#include "files.h"
#include "json_record.h"
#include "json_text.h"
#include "text.h"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kalvero::credentials {

namespace {

using json_record::Record;
using json_record::Value;

constexpr std::string_view keys_skeleton =
    "\n\nSkapa filen med din integrations nycklar från Kalvero utvecklarportal:\n"
    "{\n"
    "  \"client_id\": \"...\",\n"
    "  \"client_secret\": \"...\",\n"
    "  \"redirect_uri\": \"http://localhost:8099/callback\"\n"
    "}";

// An open file descriptor, closed when dropped.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

std::string path_error(const std::filesystem::path& path, int code) {
  return fmt::format("{}: {}", files::display(path), files::system_error(code).text);
}

std::expected<Tokens, std::string> decode_tokens(const Value& value) {
  TRY_ASSIGN(auto record,
             Record::open(value, {"access_token", "refresh_token", "expires_at", "scope"}));
  Tokens tokens;
  TRY_ASSIGN(tokens.access_token, record.required_string("access_token"));
  TRY_ASSIGN(tokens.refresh_token, record.required_string("refresh_token"));
  TRY_ASSIGN(const std::string expires_at, record.required_string("expires_at"));
  TRY_ASSIGN(const auto scope, record.optional_string("scope"));
  tokens.scope = scope.value_or("");
  auto instant = timestamp::parse_rfc3339(expires_at);
  if (!instant) {
    return std::unexpected(
        json_record::error_at(instant.error(), record.optional("expires_at")->position));
  }
  tokens.expires_at = *instant;
  return tokens;
}

std::expected<TokenStore, std::string> decode_store(std::string_view text) {
  TRY_ASSIGN(const Value value, json_record::parse(text));
  TRY_ASSIGN(const auto record, Record::open(value, {"tenants"}));
  TokenStore store;
  const Value* tenants = record.optional("tenants");
  if (tenants == nullptr) {
    return store;
  }
  if (tenants->kind != Value::Kind::object) {
    return std::unexpected(json_record::error_at(
        fmt::format("invalid type: {}, expected a map", json_record::kind_name(tenants->kind)),
        tenants->position));
  }
  // A company named twice keeps its later pair; every pair must still be readable.
  for (const auto& member : tenants->object) {
    TRY_ASSIGN(auto tokens, decode_tokens(*member.value));
    store.tenants.insert_or_assign(member.key, std::move(tokens));
  }
  return store;
}

bool all_text_valid(const TokenStore& store) {
  for (const auto& [name, tokens] : store.tenants) {
    for (const std::string* text : {&name, &tokens.access_token, &tokens.refresh_token, &tokens.scope}) {
      if (!text::is_valid_utf8(*text)) {
        return false;
      }
    }
  }
  return true;
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes the bytes to a new file at `path` that only the current user can read. Whatever
// stands at that name before (a stale file with other permissions, a symbolic link) is
// removed, never followed.
std::expected<void, int> write_private_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  // Should this fail (say, a directory stands there), the exclusive open reports it.
  ::unlink(path.c_str());
  Fd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return std::unexpected(errno);
  }
  if (::fchmod(fd.get(), 0600) != 0) {
    return std::unexpected(errno);
  }
  TRY(write_all(fd.get(), bytes));
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(errno);
  }
  if (::close(fd.release()) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

// Makes a finished rename survive a crash; a failure here loses nothing already written.
void sync_directory(const std::filesystem::path& dir) {
  const std::filesystem::path name = dir.empty() ? std::filesystem::path(".") : dir;
  Fd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) {
    ::fsync(fd.get());
  }
}

bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return false;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      return false;
    }
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::expected<Keys, std::string> Keys::load(const std::filesystem::path& path) {
  auto content = files::read_text(path);
  if (!content) {
    return std::unexpected(
        fmt::format("{}: {}{}", files::display(path), content.error().text, keys_skeleton));
  }
  const auto decode = [&]() -> std::expected<Keys, std::string> {
    TRY_ASSIGN(const Value value, json_record::parse(*content));
    TRY_ASSIGN(const auto record, Record::open(value, {"client_id", "client_secret", "redirect_uri"}));
    Keys keys;
    TRY_ASSIGN(keys.client_id, record.required_string("client_id"));
    TRY_ASSIGN(keys.client_secret, record.required_string("client_secret"));
    TRY_ASSIGN(keys.redirect_uri, record.required_string("redirect_uri"));
    return keys;
  };
  auto keys = decode();
  if (!keys) {
    return std::unexpected(fmt::format("{}: ogiltig JSON: {}", files::display(path), keys.error()));
  }
  if (text::is_blank(keys->client_id)) {
    return std::unexpected(std::string("client_id är tomt"));
  }
  if (text::is_blank(keys->client_secret)) {
    return std::unexpected(std::string("client_secret är tomt"));
  }
  if (!keys->redirect_uri.starts_with("http://") && !keys->redirect_uri.starts_with("https://")) {
    return std::unexpected(fmt::format("redirect_uri måste börja med http:// eller https:// (är {})",
                                       text::quoted(keys->redirect_uri)));
  }
  return keys;
}

std::expected<std::uint16_t, std::string> Keys::callback_port() const {
  const auto separator = redirect_uri.find("://");
  if (separator == std::string::npos) {
    return std::unexpected(fmt::format("kan inte tolka redirect_uri {}", text::quoted(redirect_uri)));
  }
  const std::string_view rest = std::string_view(redirect_uri).substr(separator + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    return redirect_uri.starts_with("https://") ? 443 : 80;
  }
  std::uint16_t port = 0;
  if (!parse_port(authority.substr(colon + 1), port)) {
    return std::unexpected(fmt::format("ogiltig port i redirect_uri {}", text::quoted(redirect_uri)));
  }
  return port;
}

std::string Keys::callback_path() const {
  const auto separator = redirect_uri.find("://");
  const std::string_view rest =
      separator == std::string::npos ? std::string_view() : std::string_view(redirect_uri).substr(separator + 3);
  const auto slash = rest.find('/');
  return slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
}

bool Tokens::is_expired(timestamp::Instant now) const {
  return now + std::chrono::seconds(60) >= expires_at;
}

std::expected<TokenStore, std::string> TokenStore::load(const std::filesystem::path& path) {
  auto content = files::read_text(path);
  if (!content) {
    if (content.error().not_found()) {
      return TokenStore{};
    }
    return std::unexpected(fmt::format("{}: {}", files::display(path), content.error().text));
  }
  auto store = decode_store(*content);
  if (!store) {
    return std::unexpected(fmt::format("{}: ogiltig JSON: {}", files::display(path), store.error()));
  }
  return store;
}

std::string TokenStore::serialize() const {
  nlohmann::ordered_json companies = nlohmann::ordered_json::object();
  for (const auto& [name, tokens] : tenants) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["access_token"] = tokens.access_token;
    entry["refresh_token"] = tokens.refresh_token;
    entry["expires_at"] = timestamp::format_rfc3339(tokens.expires_at, timestamp::Suffix::z);
    entry["scope"] = tokens.scope;
    companies[name] = std::move(entry);
  }
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["tenants"] = std::move(companies);
  return json_text::write(document, json_text::Layout::pretty);
}

std::expected<void, std::string> TokenStore::save(const std::filesystem::path& path) const {
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto made = files::create_directories(dir, 0700); !made) {
      return std::unexpected(fmt::format("{}: {}", files::display(dir), made.error().text));
    }
  }
  // A text that is not UTF-8 would make the whole store unreadable on the next load.
  if (!all_text_valid(*this)) {
    return std::unexpected(std::string("kunde inte serialisera tokens: texten är inte giltig UTF-8"));
  }
  const std::string bytes = serialize();

  const std::filesystem::path temp =
      dir / (path.filename().native() + ".tmp" + std::to_string(::getpid()));
  if (auto written = write_private_file(temp, bytes); !written) {
    ::unlink(temp.c_str());
    return std::unexpected(path_error(temp, written.error()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(path_error(path, code));
  }
  sync_directory(dir);
  return {};
}

std::expected<StoreLock, std::string> StoreLock::acquire(const std::filesystem::path& store_path,
                                                         std::chrono::milliseconds wait) {
  const std::filesystem::path lock_path = store_path.native() + ".lock";
  const std::filesystem::path dir = lock_path.parent_path();
  if (!dir.empty()) {
    if (auto made = files::create_directories(dir, 0700); !made) {
      return std::unexpected(fmt::format("{}: {}", files::display(dir), made.error().text));
    }
  }
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return std::unexpected(path_error(lock_path, errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code == EINTR) {
      continue;
    }
    if (code != EWOULDBLOCK) {
      return std::unexpected(path_error(lock_path, code));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(fmt::format(
          "kunde inte låsa {}: en annan körning har låst token-lagret i mer än {} sekunder",
          files::display(lock_path), std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return StoreLock(fd.release());
}

StoreLock::StoreLock(StoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace kalvero::credentials
