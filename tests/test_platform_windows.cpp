// What the system layer does on Windows in place of modes and byte names: the security
// descriptor of private files, folders and the lock file (one entry, the current user, nothing
// inherited from above), names that are UTF-16, a file's one final name behind its short name,
// device names, and a file that another program holds open.
#include "credentials.h"
#include "delivery_journal.h"
#include "files.h"
#include "platform.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace kalvero {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::wstring sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) {
    return L"?";
  }
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

std::wstring current_user() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  return sid_text(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

struct Entry {
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  std::wstring sid;
};

struct Descriptor {
  bool read = false;
  bool is_protected = false;
  std::vector<Entry> entries;
};

// The file's or folder's access list as the system reports it.
Descriptor descriptor_of(const fs::path& path) {
  Descriptor out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return out;
  }
  out.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      continue;
    }
    const auto* header = static_cast<ACE_HEADER*>(ace);
    Entry entry{header->AceType, header->AceFlags, 0, L""};
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      entry.mask = allowed->Mask;
      entry.sid = sid_text(const_cast<DWORD*>(&allowed->SidStart));
    }
    out.entries.push_back(entry);
  }
  ::LocalFree(descriptor);
  return out;
}

std::string shown(const Descriptor& descriptor) {
  std::string out = descriptor.is_protected ? "protected:" : "inherits:";
  for (const Entry& entry : descriptor.entries) {
    out += " [type " + std::to_string(entry.type) + " flags " + std::to_string(entry.flags) +
           " mask " + std::to_string(entry.mask) + " " + files::path_text(fs::path(entry.sid)) +
           "]";
  }
  return out;
}

// Wine keeps no security descriptor of a file: it makes the Unix mode from the one given at
// creation and reports one made from the mode, so that what is checked here cannot be seen.
bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

#define SKIP_UNDER_WINE()                                                                   \
  if (under_wine()) {                                                                       \
    GTEST_SKIP() << "Wine keeps no security descriptors of files: checked on Windows only"; \
  }

// Only the current user, with full access; `inherit` are the flags that pass the entry on.
void expect_owner_only(const fs::path& path, BYTE inherit) {
  SCOPED_TRACE(files::display(path));
  const Descriptor descriptor = descriptor_of(path);
  ASSERT_TRUE(descriptor.read);
  SCOPED_TRACE(shown(descriptor));
  EXPECT_TRUE(descriptor.is_protected);
  ASSERT_EQ(descriptor.entries.size(), 1u);
  const Entry& entry = descriptor.entries[0];
  EXPECT_EQ(entry.type, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(entry.flags, inherit);
  EXPECT_EQ(entry.mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  EXPECT_EQ(entry.sid, current_user());
}

constexpr BYTE passed_on = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

TEST(WindowsPrivateFiles, FilesAndTheLockFileAreTheCurrentUsersOnly) {
  SKIP_UNDER_WINE();
  TempDir dir;
  ASSERT_OK_AND_ASSIGN(platform::Fd fd, platform::create_private_file(dir / "new"));
  ASSERT_OK(platform::close(std::move(fd)));
  expect_owner_only(dir / "new", 0);

  // A file that anyone could read is replaced by a private one.
  write_file(dir / "open", "old");
  ASSERT_FALSE(descriptor_of(dir / "open").is_protected);
  ASSERT_OK(files::write_private_file(dir / "open", "new"));
  expect_owner_only(dir / "open", 0);

  write_file(dir / "store", "old");
  ASSERT_OK(files::replace_private_file(dir / "store", dir / "store.tmp", "new"));
  EXPECT_EQ(read_file(dir / "store"), "new");
  expect_owner_only(dir / "store", 0);

  ASSERT_OK_AND_ASSIGN(const platform::Fd lock, platform::open_lock_file(dir / "store.lock"));
  expect_owner_only(dir / "store.lock", 0);
}

TEST(WindowsPrivateFiles, APrivateFolderPassesItsEntryOnAndOthersDoNot) {
  SKIP_UNDER_WINE();
  TempDir dir;
  ASSERT_OK(files::create_directories(dir / "private" / "inner", 0700));
  expect_owner_only(dir / "private", passed_on);
  expect_owner_only(dir / "private" / "inner", passed_on);

  // What any program creates in the folder gets the user's entry from it, and nothing else.
  write_file(dir / "private" / "made-elsewhere", "x");
  const Descriptor inherited = descriptor_of(dir / "private" / "made-elsewhere");
  ASSERT_TRUE(inherited.read);
  ASSERT_EQ(inherited.entries.size(), 1u);
  EXPECT_EQ(inherited.entries[0].sid, current_user());
  EXPECT_NE(inherited.entries[0].flags & INHERITED_ACE, 0);

  ASSERT_OK(files::create_directories(dir / "shared", 0755));
  EXPECT_FALSE(descriptor_of(dir / "shared").is_protected);
}

TEST(WindowsNames, NonAsciiFoldersAndFilesAreTheirUtf16Names) {
  TempDir dir;
  const std::string company = "Kaf\xC3\xA9 \xC3\x85ker\xC3\xB6 AB";
  const fs::path folder = dir.path() / files::path_from_text(company);
  EXPECT_EQ(folder.filename().native(), L"Kaf\u00E9 \u00C5ker\u00F6 AB");
  ASSERT_OK(files::create_directories(folder / "data", 0700));
  const fs::path store = folder / files::path_from_text("tokens \xE2\x82\xAC.json");
  EXPECT_EQ(store.filename().native(), L"tokens \u20AC.json");
  ASSERT_OK(files::replace_private_file(store, files::temporary_name(store), "{}"));
  ASSERT_OK(files::replace_private_file(store, files::temporary_name(store), "{\"a\":1}"));
  ASSERT_OK_AND_ASSIGN(const std::string read, files::read_bytes(store));
  EXPECT_EQ(read, "{\"a\":1}");

  // The system lists the names as they were made.
  std::vector<std::wstring> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().native());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"data", L"tokens \u20AC.json"}));
  EXPECT_EQ(files::path_text(store.parent_path().filename()), company);
  EXPECT_NE(::GetFileAttributesW((folder / L"data").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(WindowsNames, DevicesAreKnownByNameWhateverFollows) {
  struct Case {
    const wchar_t* path;
    bool device;
  };
  const Case cases[] = {
      {L"NUL", true},          {L"nul", true},           {L"C:\\bk\\ny\\NUL", true},
      {L"data/nul.db", true},  {L"COM1", true},          {L"com9.txt", true},
      {L"Lpt1", true},         {L"AUX", true},           {L"CON", true},
      {L"PRN.log", true},      {L"CONIN$", true},        {L"conout$", true},
      {L"AUX .db", true},      {L"Com3 .", true},        {L"COM\u00B9", true},
      {L"LPT\u00B3.txt", true}, {L"\\\\.\\COM1", true},  {L"//./pipe/x", true},
      {L"COM0", false},        {L"COM10", false},        {L"LPT", false},
      {L"NULL", false},        {L"CONSOLE.db", false},   {L"kon.db", false},
      {L"data\\NUL\\deliveries.db", false},              {L"deliveries.db", false},
      {L"xNUL", false},        {L"AUX_1.db", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(files::path_text(fs::path(c.path)));
    EXPECT_EQ(platform::is_device_name(c.path), c.device);
  }
  auto refused = files::refuse_device_name(L"kopior\\NUL");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "kopior\\NUL: är ett enhetsnamn i Windows (NUL, CON, AUX, COM1 ...), inte en fil - "
            "välj ett annat namn");
}

// The 8.3 short name of a file (or of its folder) is another name for it: opened under its
// final name, the journal keeps one set of -wal and -shm files, and the token store one lock.
TEST(WindowsNames, AShortNameLeadsToTheOneFinalName) {
  TempDir dir;
  const fs::path folder = dir / "leveranser och kopior";
  fs::create_directories(folder);
  const fs::path journal_path = folder / "deliveries-journal.db";
  const auto short_name = [](const fs::path& path) {
    std::wstring out(MAX_PATH, L'\0');
    const DWORD length = ::GetShortPathNameW(path.c_str(), out.data(), MAX_PATH);
    out.resize(length < MAX_PATH ? length : 0);
    return fs::path(out);
  };
  {
    ASSERT_OK_AND_ASSIGN(auto journal, delivery_journal::DeliveryJournal::open(journal_path));
  }
  const fs::path short_journal = short_name(journal_path);
  const fs::path short_folder = short_name(folder);
  if (short_journal.empty() || short_journal.filename() == journal_path.filename() ||
      short_folder.filename() == folder.filename()) {
    GTEST_SKIP() << "this file system gives no short names";
  }
  ASSERT_OK_AND_ASSIGN(const fs::path long_final, files::final_name(journal_path));
  ASSERT_OK_AND_ASSIGN(const fs::path short_final, files::final_name(short_journal));
  EXPECT_EQ(short_final, long_final);
  EXPECT_TRUE(files::same_name(short_final, journal_path));
  // Not made yet, in a folder named by its short name: the folder's long name and the file's own.
  ASSERT_OK_AND_ASSIGN(const fs::path new_final, files::final_name(short_folder / "ny.db"));
  EXPECT_TRUE(files::same_name(new_final, folder / "ny.db"));
  EXPECT_EQ(new_final.parent_path().filename(), folder.filename());

  // Two runs, one naming the file, the other its short name: one journal.
  ASSERT_OK_AND_ASSIGN(auto by_long, delivery_journal::DeliveryJournal::open(journal_path));
  ASSERT_OK_AND_ASSIGN(auto by_short, delivery_journal::DeliveryJournal::open(short_journal));
  ASSERT_OK_AND_ASSIGN(const bool first, testing::took(by_long.claim("K", "Z1", "z1.si")));
  ASSERT_OK_AND_ASSIGN(const bool second, testing::took(by_short.claim("K", "Z1", "z1.si")));
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  std::vector<std::wstring> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().native());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"deliveries-journal.db",
                                              L"deliveries-journal.db-shm",
                                              L"deliveries-journal.db-wal"}));
  // A backup named as the journal's own -journal file, by the short name of its folder.
  auto backup = by_short.backup(short_folder / "deliveries-journal.db-journal");
  ASSERT_FALSE(backup);
  EXPECT_NE(backup.error().find("är namnet på leveransjournalens egen -journal-fil"),
            std::string::npos)
      << backup.error();

  // The token store's lock, taken under the long name, holds the short name off too.
  const fs::path store = folder / "tokens-store.json";
  write_file(store, "{}");
  const fs::path short_store = short_name(store);
  ASSERT_FALSE(short_store.empty());
  ASSERT_OK_AND_ASSIGN(const auto held, credentials::StoreLock::acquire(store, std::chrono::milliseconds(0)));
  auto blocked = credentials::StoreLock::acquire(short_store, std::chrono::milliseconds(0));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "kunde inte låsa " + files::display(short_store) +
                                 ".lock: en annan körning har låst token-lagret i mer än 0 sekunder");
}

// Another program's handle that lets others read the file but not replace it, as a scanner, a
// backup agent or an editor holds it.
platform::Fd hold_open(const fs::path& path) {
  return platform::Fd(reinterpret_cast<platform::FileKind::Native>(
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr)));
}

TEST(WindowsHeldFiles, TheReplacementWaitsForAHolderToLetGo) {
  TempDir dir;
  const fs::path target = dir / "tokens.json";
  write_file(target, "old");
  platform::Fd holder = hold_open(target);
  ASSERT_TRUE(holder.valid());
  EXPECT_EQ(platform::rename_replacing(dir / "missing", target).error(), ENOENT);

  // The holder lets go once the replacement has found the file held.
  int held_seen = 0;
  ASSERT_OK(files::replace_private_file(target, dir / "tokens.json.tmp", "new",
                                        std::chrono::seconds(30), [&] {
                                          ++held_seen;
                                          holder.reset();
                                        }));
  EXPECT_EQ(held_seen, 1);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(dir / "tokens.json.tmp"));

  // A holder that never lets go: the new bytes stay in the temporary file.
  platform::Fd stubborn = hold_open(target);
  ASSERT_TRUE(stubborn.valid());
  auto failed = files::replace_private_file(target, dir / "tokens.json.tmp", "newer");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, files::ReplaceError::Step::in_use);
  EXPECT_EQ(failed.error().error.code, EBUSY);
  EXPECT_EQ(read_file(dir / "tokens.json.tmp"), "newer");
  EXPECT_EQ(read_file(target), "new");
}

// Renewed tokens are never thrown away because a store was held open: the error names the
// private temporary file that holds them.
TEST(WindowsHeldFiles, RenewedTokensStayInTheTemporaryFileNamedByTheError) {
  TempDir dir;
  const fs::path store = dir / "tokens.json";
  write_file(store, "{\"tenants\": {}}");
  const platform::Fd holder = hold_open(store);
  ASSERT_TRUE(holder.valid());
  auto renewed = credentials::update_store(
      store, [](credentials::TokenStore& tokens) -> std::expected<credentials::StoreChange, std::string> {
        tokens.tenants["Demo AB"] = credentials::Tokens{"a2", "r2", {}, "bookkeeping"};
        return credentials::store_change::SaveRenewed{"Demo AB", "bookkeeping"};
      });
  ASSERT_FALSE(renewed);
  ASSERT_OK_AND_ASSIGN(const fs::path final_store, files::final_name(store));
  const fs::path kept = files::temporary_name(final_store);
  EXPECT_EQ(renewed.error(),
            files::display(store) +
                ": filen hålls öppen av ett annat program (ett antivirusprogram, ett "
                "säkerhetskopieringsprogram eller en redigerare?) och kunde inte ersättas på 5 "
                "sekunder\nDe nya tokens för Demo AB finns kvar i " +
                files::display(kept) +
                "; den gamla refresh-token är redan förbrukad.\nFlytta den filen till " +
                files::display(store) +
                " när det andra programmet har släppt token-lagret, så fungerar företaget igen.");
  ASSERT_OK_AND_ASSIGN(const auto kept_store, credentials::TokenStore::load(kept));
  EXPECT_EQ(kept_store.tenants.at("Demo AB").refresh_token, "r2");
  EXPECT_EQ(read_file(store), "{\"tenants\": {}}");
}

}  // namespace
}  // namespace kalvero
