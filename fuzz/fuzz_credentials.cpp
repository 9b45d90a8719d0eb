// The keys file and the token store as read from disk: both come from a file the operator (or
// anything else on the machine) may have edited. A store that loads writes back to the same
// store.
#include "credentials.h"
#include "invariants.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

using namespace kalvero;

// A folder of this process's own, removed when the fuzzer exits normally.
struct ScratchDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("kalvero-fuzz-credentials-" + std::to_string(::getpid()));
  ScratchDir() { std::filesystem::create_directories(path); }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::filesystem::path& scratch_dir() {
  static const ScratchDir dir;
  return dir.path;
}

void write(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fuzz::check(static_cast<bool>(out), "cannot write the scratch file");
}

bool same(const credentials::TokenStore& a, const credentials::TokenStore& b) {
  if (a.tenants.size() != b.tenants.size()) {
    return false;
  }
  for (const auto& [name, tokens] : a.tenants) {
    const auto other = b.tenants.find(name);
    if (other == b.tenants.end() || other->second.access_token != tokens.access_token ||
        other->second.refresh_token != tokens.refresh_token ||
        other->second.expires_at != tokens.expires_at || other->second.scope != tokens.scope) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto path = scratch_dir() / "file.json";
  write(path, bytes);

  if (const auto keys = credentials::Keys::load(path); !keys) {
    fuzz::check_message(keys.error(), fuzz::LineEnds::allowed);
  } else {
    if (const auto port = keys->callback_port(); !port) {
      fuzz::check_message(port.error());
    }
    fuzz::check(keys->callback_path().starts_with('/'), "callback path without slash");
  }

  const auto store = credentials::TokenStore::load(path);
  if (!store) {
    fuzz::check_message(store.error());
    return 0;
  }
  const std::string text = store->serialize();
  fuzz::check(text::is_valid_utf8(text), "serialized store is not UTF-8");
  const auto again_path = scratch_dir() / "again.json";
  write(again_path, text);
  const auto again = credentials::TokenStore::load(again_path);
  fuzz::check(again.has_value(), "serialized store does not load", text);
  fuzz::check(same(*store, *again), "store changes on the way back", text);
  fuzz::check(again->serialize() == text, "serialization is not stable", text);
  return 0;
}
