// What the system layer does on Windows in place of modes and byte names: the security
// descriptor of private files, folders and the lock file (one entry, the current user, nothing
// inherited from above), and names that are UTF-16.
#include "files.h"
#include "platform.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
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

}  // namespace
}  // namespace kalvero
