/*
 * Reads the operator's keys file, keeps the store of token pairs per company, and masks secret
 * values in text meant for the operator. A change to the store runs through update_store: it takes
 * the StoreLock, loads the file, lets the callback edit the copy in memory and passes it to
 * save_store, which TokenStore::save uses as well. The store's path is resolved by store_file
 * before the file is read, written or locked, while most messages keep the path as the caller gave
 * it. When a save fails after a refresh token was spent, the error tells the operator whether the
 * new pair was kept in a temporary file or lost. Secrets stands apart and shares no state with the
 * store.
 */
#include "credentials.h"

#include "command_line.h"
#include "expected.h"
#include "files.h"
#include "json_record.h"
#include "json_text.h"
#include "platform.h"
#include "text.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <thread>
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

std::string path_error(const std::filesystem::path& path, const files::SystemError& error) {
  return files::path_error(path, error.text);
}

// Editors on some systems begin a UTF-8 file with a byte order mark; it is not part of the JSON.
std::string_view without_byte_order_mark(std::string_view content) {
  constexpr std::string_view mark = "\xEF\xBB\xBF";
  if (content.starts_with(mark)) {
    content.remove_prefix(mark.size());
  }
  return content;
}

// The file that a save replaces: the path itself, or the file that a symbolic link there (or a
// chain of them) points to, so that the link stays and its target gets the new content.
std::filesystem::path save_target(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  // The limit of 40 hops ends a loop of links; the path reached by then is returned, and the write
  // that follows reports what is wrong with it.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // A path that does not exist yet is not a symbolic link either, so a first save ends here with
    // the path unchanged.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, ec))) {
      return current;
    }
    const std::filesystem::path target = std::filesystem::read_symlink(current, ec);
    if (ec) {
      return current;
    }
    // A relative link counts from the folder that holds the link, not from the working directory:
    // `/a/store` pointing to `../b/t` gives `/a/../b/t`.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current;
}

// The file that a path to the token store names, by its one final name (a short name or a link
// on Windows resolved), so that every name of the store reaches one file and one lock. A device
// name is refused. Where not even the folder exists yet, the path as it is.
std::expected<std::filesystem::path, std::string> store_file(const std::filesystem::path& path) {
  TRY(files::refuse_device_name(path));
  auto resolved = files::final_name(path);
  if (!resolved) {
    if (resolved.error().not_found()) {
      return path;
    }
    return std::unexpected(files::path_error(path, resolved.error().text));
  }
  return std::move(*resolved);
}

// How long a save tries again while another program holds the store open.
constexpr std::chrono::seconds store_in_use_wait{5};

// A failed save: its text and, when another program held the store open throughout, the
// temporary file that holds the new content.
struct SaveFailure {
  std::string text;
  // Set only for the in_use step. In the other cases there is no file to point the operator to,
  // and callers treat the new content as lost.
  std::optional<std::filesystem::path> kept;
};

std::string held_open_text(const std::filesystem::path& path) {
  return files::path_error(
      path, fmt::format("filen hålls öppen av ett annat program (ett antivirusprogram, ett "
                        "säkerhetskopieringsprogram eller en redigerare?) och kunde inte ersättas "
                        "på {} sekunder",
                        store_in_use_wait.count()));
}

// Creates the folder of the store's path, as the first step of every save.
std::expected<void, std::string> create_store_folder(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent path, meaning the current folder, and needs nothing
  // created. Mode 0700 keeps new folders to their owner.
  if (!dir.empty()) {
    if (auto made = files::create_directories(dir, 0700); !made) {
      return std::unexpected(files::path_error(dir, made.error().text));
    }
  }
  return {};
}

std::expected<Tokens, std::string> decode_tokens(const Value& value) {
  TRY_ASSIGN(auto record,
             Record::open(value, {"access_token", "refresh_token", "expires_at", "scope"}));
  Tokens tokens;
  TRY_ASSIGN(tokens.access_token, record.required_string("access_token"));
  TRY_ASSIGN(tokens.refresh_token, record.required_string("refresh_token"));
  TRY_ASSIGN(const std::string expires_at, record.required_string("expires_at"));
  TRY_ASSIGN(const auto scope, record.optional_string("scope"));
  // A missing scope is read as an empty one, which lost_tokens_error later replaces with
  // full_scope.
  tokens.scope = scope.value_or("");
  auto instant = timestamp::parse_rfc3339(expires_at);
  if (!instant) {
    // The lookup cannot come back empty here, because required_string has already found the
    // member; its position lets the error point at the faulty value.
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
    // One unreadable pair fails the whole load. Skipping it would let the next save write the
    // store back without that company.
    TRY_ASSIGN(auto tokens, decode_tokens(*member.value));
    store.tenants.insert_or_assign(member.key, std::move(tokens));
  }
  return store;
}

bool all_text_valid(const TokenStore& store) {
  // expires_at is left out because serialize formats it from an instant and it holds no outside
  // text.
  for (const auto& [name, tokens] : store.tenants) {
    for (const std::string* text : {&name, &tokens.access_token, &tokens.refresh_token, &tokens.scope}) {
      if (!text::is_valid_utf8(*text)) {
        return false;
      }
    }
  }
  return true;
}

// Writes port only on success. One leading `+` is accepted, but an empty text, or a `+` alone, is
// not.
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
    // Checking after each digit keeps the sum from overflowing: value is at most 65535 before a
    // step, so it never passes 655359. "65536" fails at its last digit, where 6553 * 10 + 6
    // exceeds the limit.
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
        fmt::format("{}: {}{}", files::shown(path), content.error().text, keys_skeleton));
  }
  // The TRY macros return from the function around them, so decoding sits in a lambda; its errors
  // then gain the file name and the escaping in one place below.
  const auto decode = [&]() -> std::expected<Keys, std::string> {
    TRY_ASSIGN(const Value value, json_record::parse(without_byte_order_mark(*content)));
    TRY_ASSIGN(const auto record, Record::open(value, {"client_id", "client_secret", "redirect_uri"}));
    Keys keys;
    TRY_ASSIGN(keys.client_id, record.required_string("client_id"));
    TRY_ASSIGN(keys.client_secret, record.required_string("client_secret"));
    TRY_ASSIGN(keys.redirect_uri, record.required_string("redirect_uri"));
    return keys;
  };
  auto keys = decode();
  if (!keys) {
    // The reader's message may quote a member name from the file.
    return std::unexpected(fmt::format("{}: ogiltig JSON: {}", files::shown(path),
                                       text::escape_controls(keys.error())));
  }
  if (text::is_blank(keys->client_id)) {
    // Neither this message nor the next repeats the value, so the secret stays out of the error
    // text.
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
  // The margin leaves time to use the token before it runs out. The bound is inclusive: a token
  // that expires at 12:01:00 counts as expired from 12:00:00 on.
  return now + std::chrono::seconds(60) >= expires_at;
}

std::expected<TokenStore, std::string> TokenStore::load(const std::filesystem::path& path) {
  TRY_ASSIGN(const std::filesystem::path file, store_file(path));
  auto content = files::read_text(file);
  if (!content) {
    // Only a missing file counts as an empty store. Any other read error must fail, or a later
    // save would replace existing tokens with an empty store.
    if (content.error().not_found()) {
      return TokenStore{};
    }
    return std::unexpected(files::path_error(path, content.error().text));
  }
  auto store = decode_store(without_byte_order_mark(*content));
  if (!store) {
    return std::unexpected(fmt::format("{}: ogiltig JSON: {}", files::shown(path),
                                       text::escape_controls(store.error())));
  }
  return store;
}

std::string TokenStore::serialize() const {
  // ordered_json keeps members in the order they were added. Together with the sorted map this
  // makes the bytes depend on the store's content alone.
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

namespace {

// Shared by TokenStore::save and update_store. It returns the failure in parts, so that
// update_store can tell a kept pair from a lost one before it words the error. It takes no lock
// itself.
std::expected<void, SaveFailure> save_store(const TokenStore& store,
                                            const std::filesystem::path& path) {
  const auto failed = [](std::string text) { return std::unexpected(SaveFailure{std::move(text), {}}); };
  // The folder must exist before store_file runs, since without it the final name may not resolve
  // and the path would be used as it is.
  if (auto made = create_store_folder(path); !made) {
    return failed(std::move(made.error()));
  }
  auto file = store_file(path);
  if (!file) {
    return failed(std::move(file.error()));
  }
  // A text that is not UTF-8 would make the whole store unreadable on the next load.
  if (!all_text_valid(store)) {
    return failed("kunde inte serialisera tokens: texten är inte giltig UTF-8");
  }
  const std::string bytes = store.serialize();

  // The temporary name is built from the link's target rather than the link, so that the rename
  // replaces the target and leaves the link standing.
  const std::filesystem::path target = save_target(*file);
  const std::filesystem::path temp = files::temporary_name(target);
  if (auto replaced = files::replace_private_file(target, temp, bytes, store_in_use_wait);
      !replaced) {
    // The step decides which file the error names: the store when replacing it failed, the
    // temporary file when writing that failed. Only in_use passes temp on as kept.
    switch (replaced.error().step) {
      case files::ReplaceError::Step::in_use:
        return std::unexpected(SaveFailure{held_open_text(path), temp});
      case files::ReplaceError::Step::rename:
        return failed(path_error(path, replaced.error().error));
      case files::ReplaceError::Step::write:
        break;
    }
    return failed(path_error(temp, replaced.error().error));
  }
  return {};
}

// The text of a failed save as the operator reads it: where the new content was kept, when it
// was.
std::string save_failure_text(const SaveFailure& failure, const std::filesystem::path& path) {
  if (!failure.kept) {
    return failure.text;
  }
  return fmt::format(
      "{}\nDet nya token-lagret finns kvar i {}: flytta den filen till {} när det andra "
      "programmet har släppt den.",
      failure.text, files::shown(*failure.kept), files::shown(path));
}

}  // namespace

std::expected<void, std::string> TokenStore::save(const std::filesystem::path& path) const {
  if (auto saved = save_store(*this, path); !saved) {
    return std::unexpected(save_failure_text(saved.error(), path));
  }
  return {};
}

// Meant to run before a refresh token is spent, since a failure afterwards would cost the pair. It
// takes the same steps as save_store up to the temporary file but does not try the rename, so a
// store held open by another program is not noticed here.
std::expected<void, std::string> TokenStore::check_can_save(
    const std::filesystem::path& path) const {
  TRY(create_store_folder(path));
  TRY_ASSIGN(const std::filesystem::path file, store_file(path));
  const std::filesystem::path target = save_target(file);
  const std::filesystem::path temp = files::temporary_name(target);
  // As the save writes it, owner included, so that what would stop the save stops this.
  auto written = files::write_private_file(temp, serialize(), target);
  // Removed before the result is looked at, so that a partly written file with tokens in it does
  // not stay behind after a failure.
  files::remove_file(temp);
  if (!written) {
    return std::unexpected(fmt::format("{}\nToken-lagret går inte att skriva, så inga tokens förnyades.",
                                       path_error(temp, written.error())));
  }
  return {};
}

std::vector<Spelling> other_spellings(std::string_view company, const TokenStore& store,
                                      std::span<const std::string> journal_companies) {
  const std::string key = text::comparison_key(company);
  std::map<std::string, Spelling> found;
  // Returns the entry for a name that is another spelling of company, creating it on first sight,
  // or null for the exact name and for unrelated ones. A name found in both sources thus ends up
  // as one entry with both flags set. The pointer stays valid because std::map does not move its
  // elements.
  const auto note = [&](const std::string& name) -> Spelling* {
    if (name == company || text::comparison_key(name) != key) {
      return nullptr;
    }
    Spelling& spelling = found[name];
    spelling.name = name;
    return &spelling;
  };
  for (const auto& entry : store.tenants) {
    if (Spelling* spelling = note(entry.first)) {
      spelling->connected = true;
    }
  }
  for (const std::string& name : journal_companies) {
    if (Spelling* spelling = note(name)) {
      spelling->in_journal = true;
    }
  }
  std::vector<Spelling> spellings;
  // The map is sorted by name, which gives the result its byte order.
  for (auto& entry : found) {
    spellings.push_back(std::move(entry.second));
  }
  return spellings;
}

std::string lost_tokens_error(std::string_view company, std::string_view scope,
                              std::string_view save_error) {
  // connect returns a Line, so when the company's name has no safe written form the message ends
  // with no_command instead of a command.
  return fmt::format(
      "{}\nDe nya tokens för {} kunde inte sparas och gick förlorade; den gamla refresh-token "
      "är redan förbrukad.\nKoppla företaget igen: {}",
      save_error, text::escape_controls(company),
      command_line::connect(company, scope.empty() ? full_scope : scope));
}

std::string kept_tokens_error(std::string_view company, std::string_view save_error,
                              const std::filesystem::path& kept,
                              const std::filesystem::path& store_path) {
  return fmt::format(
      "{}\nDe nya tokens för {} finns kvar i {}; den gamla refresh-token är redan förbrukad.\n"
      "Flytta den filen till {} när det andra programmet har släppt token-lagret, så fungerar "
      "företaget igen.",
      save_error, text::escape_controls(company), files::shown(kept), files::shown(store_path));
}

std::expected<void, std::string> update_store(
    const std::filesystem::path& path,
    const std::function<std::expected<StoreChange, std::string>(TokenStore& store)>& change,
    std::chrono::milliseconds wait) {
  // The lock is held in a local until the function returns, so it covers the load, the change and
  // the save. Loading only after it is taken matters: a store read earlier could lack a pair that
  // another run has just saved, and saving it would undo that run's work.
  TRY_ASSIGN(const auto lock, StoreLock::acquire(path, wait));
  TRY_ASSIGN(auto store, TokenStore::load(path));
  // An error from the callback returns here, so edits it had already made to the copy in memory
  // are dropped and the file stays as it was.
  TRY_ASSIGN(const StoreChange changed, change(store));
  if (std::holds_alternative<store_change::Keep>(changed)) {
    return {};
  }
  auto saved = save_store(store, path);
  if (saved) {
    return {};
  }
  // Null for a plain Save, where no refresh token was spent and the ordinary save error is enough.
  // For SaveRenewed the kept case must be tested first, because lost_tokens_error would tell the
  // operator to connect again although the pair still exists.
  const auto* renewed = std::get_if<store_change::SaveRenewed>(&changed);
  if (renewed != nullptr && saved.error().kept) {
    return std::unexpected(kept_tokens_error(renewed->company, saved.error().text,
                                             *saved.error().kept, path));
  }
  if (renewed != nullptr) {
    return std::unexpected(lost_tokens_error(renewed->company, renewed->scope, saved.error().text));
  }
  return std::unexpected(save_failure_text(saved.error(), path));
}

void Secrets::add(std::string_view value) {
  // An empty value would match at every position in mask without moving forward, and the loop
  // there would not end.
  if (value.empty()) {
    return;
  }
  const auto insert = [this](std::string form) {
    if (std::find(values_.begin(), values_.end(), form) != values_.end()) {
      return;
    }
    // Inserts before the first shorter value, which keeps the list longest first, as mask relies
    // on. With lengths 9, 6 and 4, a new value of length 6 goes between the 6 and the 4.
    const auto at = std::find_if(values_.begin(), values_.end(), [&](const std::string& v) {
      return v.size() < form.size();
    });
    values_.insert(at, std::move(form));
  };
  insert(std::string(value));
  // dump throws on text that is not valid UTF-8, so such a value is kept in its raw form only.
  if (text::is_valid_utf8(value)) {
    // As a JSON string literal's content, with non-ASCII characters kept and as \u escapes.
    const nlohmann::json as_json = std::string(value);
    for (const bool ascii : {false, true}) {
      const std::string literal = as_json.dump(-1, ' ', ascii);
      insert(literal.substr(1, literal.size() - 2));
    }
  }
}

std::string Secrets::mask(std::string_view text) const {
  if (values_.empty()) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The first match is also the longest, because values_ is sorted that way. With `abcd` and
    // `abc` held, `xabcde` becomes `x***e`; trying `abc` first would leave the `d` showing.
    const auto hit = std::find_if(values_.begin(), values_.end(), [&](const std::string& v) {
      return text.substr(pos).starts_with(v);
    });
    if (hit != values_.end()) {
      out += masked_secret;
      pos += hit->size();
    } else {
      out += text[pos++];
    }
  }
  return out;
}

// The first masking has to come before the escaping, which could change characters inside a value
// so that it no longer matches.
std::string Secrets::shown(std::string_view text) const {
  // Masked again after escaping: an escape's letter and the text after it can spell a value
  // ("\r" before "t-123" shows "rt-123").
  return mask(text::escape_controls(mask(text)));
}

std::expected<StoreLock, std::string> StoreLock::acquire(const std::filesystem::path& store_path,
                                                         std::chrono::milliseconds wait) {
  // Messages name the lock as the store was named; the file is named after the store's final
  // name, so that runs naming the store differently take the same lock.
  const std::filesystem::path lock_path = files::with_suffix(store_path, ".lock");
  // The folder comes first here too: the lock file is created in it, and store_file needs it to
  // find the final name that all runs share.
  TRY(create_store_folder(lock_path));
  TRY_ASSIGN(const std::filesystem::path file, store_file(store_path));
  // The lock is on a file of its own because a save replaces the store by a rename, and a lock on
  // the store itself would stay with the old file.
  auto fd = platform::open_lock_file(files::with_suffix(file, ".lock"));
  if (!fd) {
    return std::unexpected(path_error(lock_path, files::system_error(fd.error())));
  }
  // The steady clock keeps the wait right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    // The lock is tried before the deadline is checked, so even a wait of zero makes one attempt.
    const auto locked = platform::try_lock(*fd);
    if (!locked) {
      return std::unexpected(path_error(lock_path, files::system_error(locked.error())));
    }
    if (*locked) {
      // The descriptor moves into the StoreLock, which from then on holds the lock; the caller
      // must keep that object alive for as long as it works on the store.
      return StoreLock(std::move(*fd));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(fmt::format(
          "kunde inte låsa {}: en annan körning har låst token-lagret i mer än {} sekunder",
          files::shown(lock_path), std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    }
    // try_lock does not block, so the wait is made of short pauses between attempts, and a freed
    // lock is noticed after about 25 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace kalvero::credentials
