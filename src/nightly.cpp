#include "nightly.h"

#include "expected.h"
#include "files.h"
#include "platform.h"
#include "text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <system_error>

namespace kalvero::nightly {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

struct Location {
  std::string_view key;
  fs::path Settings::*member;
};
constexpr std::array<Location, 3> locations{{
    {program::keys_variable, &Settings::keys},
    {program::tokens_variable, &Settings::tokens},
    {program::journal_variable, &Settings::journal},
}};

// Reads the lines in order, keeping what they say and the state the next line is judged by.
class Reader {
 public:
  // What a reader wants of the file: everything, or only the three locations (the companies'
  // lines are then passed over unread).
  enum class Wants { everything, locations };

  Reader(std::string_view shown_name, Wants wants) : name_(shown_name), wants_(wants) {}

  std::expected<void, std::string> line(std::size_t number, std::string_view line) {
    if (line.empty() || line.front() == '#') {
      return {};
    }
    const auto fail = [&](std::string_view reason) {
      return std::unexpected(fmt::format("{}: rad {}: {}", name_, number, reason));
    };
    // Every value becomes a name of a company or a path: text that is not UTF-8 would be
    // shown and stored as another spelling than the file's.
    if (!text::is_valid_utf8(line)) {
      return fail("raden är inte giltig UTF-8 - spara filen som UTF-8");
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return fail("väntade NYCKEL=VÄRDE");
    }
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (const auto at = std::ranges::find(locations, key, &Location::key); at != locations.end()) {
      const fs::path path = files::path_from_text(value);
      if (!platform::is_absolute(path)) {
        return fail(fmt::format("{} måste vara en absolut sökväg", key));
      }
      fs::path& kept = settings_.*(at->member);
      if (!kept.empty()) {
        return fail(fmt::format("{} står redan på en tidigare rad", key));
      }
      kept = path;
      return {};
    }
    if (wants_ == Wants::locations && (key == "COMPANY" || key == "FOLDER")) {
      return {};
    }
    if (key == "COMPANY") {
      if (value.empty()) {
        return fail("COMPANY saknar namn");
      }
      if (company_ && folders_of_company_ == 0) {
        return fail("företaget ovanför har ingen FOLDER");
      }
      company_ = std::string(value);
      folders_of_company_ = 0;
      return {};
    }
    if (key == "FOLDER") {
      if (!company_) {
        return fail("FOLDER måste stå efter en COMPANY-rad");
      }
      const fs::path folder = files::path_from_text(value);
      if (!platform::is_absolute(folder)) {
        return fail("FOLDER måste vara en absolut sökväg");
      }
      settings_.folders.push_back(CompanyFolder{*company_, folder});
      ++folders_of_company_;
      return {};
    }
    return fail(fmt::format("okänd nyckel {}", text::quoted(key)));
  }

  std::expected<Settings, std::string> finish() && {
    const bool nothing_set =
        (!company_ || wants_ == Wants::locations) && std::ranges::all_of(locations, [&](const Location& location) {
          return (settings_.*(location.member)).empty();
        });
    if (nothing_set) {
      return std::unexpected(fmt::format(
          "{}: inga inställningar - fyll i KALVERO_KEYS, KALVERO_TOKENS och KALVERO_JOURNAL "
          "(absoluta sökvägar) och minst en COMPANY-rad med en FOLDER-rad under sig, som "
          "exemplen i filen visar",
          name_));
    }
    for (const Location& location : locations) {
      if ((settings_.*(location.member)).empty()) {
        return std::unexpected(fmt::format("{}: {} saknas", name_, location.key));
      }
    }
    if (wants_ == Wants::locations) {
      return std::move(settings_);
    }
    if (!company_) {
      return std::unexpected(fmt::format("{}: inget företag (COMPANY) angivet", name_));
    }
    if (folders_of_company_ == 0) {
      return std::unexpected(fmt::format("{}: sista företaget har ingen FOLDER", name_));
    }
    return std::move(settings_);
  }

 private:
  std::string_view name_;
  Wants wants_;
  Settings settings_;
  std::optional<std::string> company_;
  std::size_t folders_of_company_ = 0;
};

// Adds the reports at and below `dir` to `found`, each with the files of its own folder paired
// among the folder's reports; the first folder that cannot be read is noted in `error`, and the
// walk goes on with the others.
void collect(const fs::path& dir, Reports& found) {
  const auto note = [&](const fs::path& where, const std::error_code& ec) {
    if (!found.error) {
      found.error = files::path_error(where, files::system_error(ec.value()).text);
    }
  };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    note(dir, ec);
    return;
  }
  attachments::Folder folder;
  folder.dir = dir;
  std::vector<fs::path> reports;
  bool whole = true;  // every entry of the folder was read
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code kind_ec;
    const fs::file_status own = it->symlink_status(kind_ec);
    if (kind_ec) {
      note(path, kind_ec);
      whole = false;
      continue;
    }
    if (fs::is_directory(own)) {
      collect(path, found);
      continue;
    }
    std::string name = files::path_text(path.filename());
    const attachments::Role role = attachments::role_of(name);
    if (role == attachments::Role::none) {
      continue;
    }
    // A link is taken as the file it leads to; a link to a folder, or to nothing, is neither a
    // report nor a PDF file. A report whose kind cannot be read is not sent, but it still
    // counts among the folder's reports, as attachments::list_folder counts it.
    const bool regular =
        fs::is_regular_file(fs::is_symlink(own) ? it->status(kind_ec) : own) && !kind_ec;
    if (regular && role == attachments::Role::report) {
      reports.push_back(path);
    }
    if (regular || (kind_ec && role == attachments::Role::report)) {
      folder.add(std::move(name));
    }
  }
  if (ec) {
    note(dir, ec);
    whole = false;
  }
  if (reports.empty()) {
    return;
  }
  // A folder listed in part could show one report of several, which would take every file: its
  // reports' attachment step lists the folder again.
  if (!whole) {
    for (fs::path& report : reports) {
      found.reports.push_back(Report{std::move(report), std::nullopt});
    }
    return;
  }
  attachments::Pairing pairing = attachments::pair(std::move(folder));
  for (fs::path& report : reports) {
    std::optional<attachments::Beside> files = pairing.of(files::path_text(report.filename()));
    found.reports.push_back(Report{std::move(report), std::move(files)});
  }
  std::ranges::move(pairing.unpaired, std::back_inserter(found.unpaired));
}

// Reads the file's lines with `reader`.
std::expected<Settings, std::string> parse_with(Reader reader, std::string_view bytes) {
  if (bytes.starts_with(byte_order_mark)) {
    bytes.remove_prefix(byte_order_mark.size());
  }
  std::size_t number = 0;
  while (!bytes.empty()) {
    ++number;
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (auto read = reader.line(number, line); !read) {
      return std::unexpected(read.error());
    }
  }
  return std::move(reader).finish();
}

std::expected<Settings, std::string> read_with(const fs::path& path, Reader::Wants wants) {
  auto bytes = files::read_bytes(path);
  if (!bytes) {
    return std::unexpected(fmt::format("kan inte läsa inställningsfilen {}: {}",
                                       files::shown(path), bytes.error().text));
  }
  const std::string name = files::shown(path);
  return parse_with(Reader(name, wants), *bytes);
}

}  // namespace

std::expected<Settings, std::string> parse_settings(std::string_view bytes,
                                                    std::string_view shown_name) {
  return parse_with(Reader(shown_name, Reader::Wants::everything), bytes);
}

std::expected<Settings, std::string> read_settings(const fs::path& path) {
  return read_with(path, Reader::Wants::everything);
}

std::expected<program::Locations, std::string> read_locations(const fs::path& path) {
  TRY_ASSIGN(Settings settings, read_with(path, Reader::Wants::locations));
  return program::Locations{std::move(settings.keys), std::move(settings.tokens),
                            std::move(settings.journal)};
}

std::expected<Locations, std::string> locations(const program::Options& options,
                                                const program::EnvLookup& env) {
  if (!options.has(program::settings_option)) {
    return Locations{program::environment_locations(env), std::nullopt};
  }
  const auto file = options.value(program::settings_option);
  if (!file) {
    return std::unexpected(fmt::format("{} saknar inställningsfil - ange den efter {}",
                                       program::settings_option, program::settings_option));
  }
  TRY_ASSIGN(program::Locations at, read_locations(files::path_from_text(*file)));
  return Locations{std::move(at), files::path_from_text(*file)};
}

Reports reports_below(const fs::path& folder) {
  Reports found;
  collect(folder, found);
  std::ranges::sort(found.reports, {},
                    [](const Report& report) { return files::path_text(report.path); });
  std::ranges::sort(found.unpaired, {}, [](const attachments::Candidate& file) {
    return files::path_text(file.path);
  });
  return found;
}

}  // namespace kalvero::nightly
