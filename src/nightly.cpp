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
    const auto fail = [&](std::string_view reason) {
      return std::unexpected(fmt::format("{}: rad {}: {}", name_, number, reason));
    };
    // The system reads a path or a name only up to a NUL byte: what follows it would be lost
    // without a word. A file with one is not text, whichever line it is on.
    if (line.find('\0') != std::string_view::npos) {
      return fail("raden innehåller en NUL-byte - inställningsfilen ska vara text (UTF-8)");
    }
    if (line.empty() || line.front() == '#') {
      return {};
    }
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
      settings_.folders.push_back(CompanyFolder{*company_, folder, number});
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

// The one reader of settings files, for send-all and for --settings on every command.
std::expected<Settings, std::string> read_with(const fs::path& path, Reader::Wants wants) {
  auto bytes = files::read_small_file(path, settings_limit);
  if (!bytes) {
    return std::unexpected(fmt::format("kan inte läsa inställningsfilen {}: {}",
                                       files::shown(path), bytes.error().text));
  }
  const std::string name = files::shown(path);
  return parse_with(Reader(name, wants), *bytes);
}

std::optional<platform::FileId> id_of(const fs::path& path) {
  auto id = platform::file_id(path);
  return id ? std::optional(*id) : std::nullopt;
}

// How the folder of one FOLDER line stands to another's, where they really are: the same
// folder, inside it, holding it, or apart (nothing).
std::optional<std::string_view> relation(const fs::path& real,
                                         const std::optional<platform::FileId>& id,
                                         const fs::path& other_real,
                                         const std::optional<platform::FileId>& other_id) {
  const bool inside = files::is_within(real, other_real);
  const bool holds = files::is_within(other_real, real);
  if ((inside && holds) || (id && other_id && *id == *other_id)) {
    return "är samma mapp som";
  }
  if (inside) {
    return "ligger i";
  }
  if (holds) {
    return "innehåller";
  }
  return std::nullopt;
}

// Refuses a FOLDER of one company that is, lies in or holds a FOLDER of another: a report there
// would be posted to both. Folders that cannot be looked at are compared as written.
std::expected<void, std::string> refuse_shared_folders(const Settings& settings,
                                                       std::string_view name) {
  struct Place {
    const CompanyFolder* at;
    fs::path real;
    std::optional<platform::FileId> id;
  };
  std::vector<Place> places;
  for (const CompanyFolder& at : settings.folders) {
    places.push_back(Place{&at, files::real_location(at.folder), id_of(at.folder)});
  }
  for (std::size_t later = 1; later < places.size(); ++later) {
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      const Place& a = places[later];
      const Place& b = places[earlier];
      if (a.at->company == b.at->company) {
        continue;
      }
      if (const auto how = relation(a.real, a.id, b.real, b.id)) {
        return std::unexpected(fmt::format(
            "{}: rad {}: FOLDER {} ({}) {} FOLDER {} på rad {} ({}) - en Z-rapport där skulle "
            "bokföras hos båda företagen; ge varje företag egna mappar",
            name, a.at->line, files::shown(a.at->folder), text::escape_controls(a.at->company),
            *how, files::shown(b.at->folder), b.at->line, text::escape_controls(b.at->company)));
      }
    }
  }
  return {};
}

}  // namespace

std::expected<Settings, std::string> parse_settings(std::string_view bytes,
                                                    std::string_view shown_name) {
  return parse_with(Reader(shown_name, Reader::Wants::everything), bytes);
}

std::expected<Settings, std::string> read_settings(const fs::path& path) {
  TRY_ASSIGN(Settings settings, read_with(path, Reader::Wants::everything));
  TRY(refuse_shared_folders(settings, files::shown(path)));
  return settings;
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

Walk::Walk(std::span<const CompanyFolder> folders) {
  for (const CompanyFolder& at : folders) {
    roots_.push_back(Root{at, files::real_location(at.folder), id_of(at.folder)});
  }
}

std::optional<std::string> Walk::not_this_companys(const fs::path& dir, const platform::FileId& id,
                                                   const std::string& company) const {
  std::optional<fs::path> real;
  for (const Root& root : roots_) {
    if (root.at.company == company) {
      continue;
    }
    if (!real) {
      real = files::real_location(dir);
    }
    if ((root.id && *root.id == id) || files::is_within(*real, root.real)) {
      return fmt::format("hör till {} (FOLDER {} på rad {}) - läses inte för {}", root.at.company,
                         files::display(root.at.folder), root.at.line, company);
    }
  }
  return std::nullopt;
}

void Walk::enter(const fs::path& dir, std::vector<Above> above, const std::string& company,
                 Reports& found, std::vector<Link>& links) {
  const auto unread = [&](const fs::path& where, std::string reason) {
    found.unread.push_back(UnreadFolder{where, std::move(reason)});
  };
  const auto id = platform::file_id(dir);
  if (!id) {
    unread(dir, files::system_error(id.error()).text);
    return;
  }
  if (const auto loop = std::ranges::find(above, *id, &Above::id); loop != above.end()) {
    unread(dir, fmt::format("leder tillbaka till {}, en mapp ovanför den (en slinga av länkar) - "
                            "läses inte en gång till",
                            files::display(loop->path)));
    return;
  }
  const auto walked = walked_.find(*id);
  // Reached again by another FOLDER line or link of the company: its reports are listed already.
  if (walked != walked_.end() && walked->second.company == company) {
    return;
  }
  if (auto other = not_this_companys(dir, *id, company)) {
    unread(dir, std::move(*other));
    return;
  }
  // A folder outside every FOLDER that a link of another company led to first.
  if (walked != walked_.end()) {
    unread(dir, fmt::format("samma mapp som {}, som redan lästes för {} - läses inte för {}",
                            files::display(walked->second.path), walked->second.company, company));
    return;
  }
  walked_.emplace(*id, Walked{company, dir});
  above.push_back(Above{*id, dir});

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    unread(dir, files::system_error(ec.value()).text);
    return;
  }
  attachments::Folder folder;
  folder.dir = dir;
  std::vector<fs::path> reports;
  std::vector<fs::path> subfolders;
  std::vector<fs::path> linked;
  bool whole = true;  // every entry of the folder was read
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code kind_ec;
    const fs::file_status own = it->symlink_status(kind_ec);
    if (kind_ec) {
      unread(path, files::system_error(kind_ec.value()).text);
      whole = false;
      continue;
    }
    if (fs::is_directory(own)) {
      subfolders.push_back(path);
      continue;
    }
    // A link is taken as what it leads to: a folder is walked, a file is one of this folder's.
    const fs::file_status target = fs::is_symlink(own) ? it->status(kind_ec) : own;
    if (!kind_ec && fs::is_directory(target)) {
      linked.push_back(path);
      continue;
    }
    std::string name = files::path_text(path.filename());
    const attachments::Role role = attachments::role_of(name);
    if (role == attachments::Role::none) {
      continue;
    }
    // A link to nothing is neither a report nor a PDF file. A report whose kind cannot be read
    // is not sent, but it still counts among the folder's reports, as attachments::list_folder
    // counts it.
    const bool regular = !kind_ec && fs::is_regular_file(target);
    if (regular && role == attachments::Role::report) {
      reports.push_back(path);
    }
    if (regular || (kind_ec && role == attachments::Role::report)) {
      folder.add(std::move(name));
    }
  }
  if (ec) {
    unread(dir, files::system_error(ec.value()).text);
    whole = false;
  }
  // A folder listed in part could show one report of several, which would take every file: its
  // reports' attachment step lists the folder again.
  if (!whole) {
    for (fs::path& report : reports) {
      found.reports.push_back(Report{std::move(report), std::nullopt});
    }
  } else if (!reports.empty()) {
    attachments::Pairing pairing = attachments::pair(std::move(folder));
    for (fs::path& report : reports) {
      std::optional<attachments::Beside> files = pairing.of(files::path_text(report.filename()));
      found.reports.push_back(Report{std::move(report), std::move(files)});
    }
    std::ranges::move(pairing.unpaired, std::back_inserter(found.unpaired));
  }
  // In name order, so that a night names each folder as the night before did.
  std::ranges::sort(linked);
  for (fs::path& link : linked) {
    links.push_back(Link{std::move(link), above});
  }
  std::ranges::sort(subfolders);
  for (const fs::path& subfolder : subfolders) {
    enter(subfolder, above, company, found, links);
  }
}

Reports Walk::reports_below(const CompanyFolder& at) {
  Reports found;
  // The folders reached through links come after every folder reached without one, so that a
  // folder that has both ways is named by its own path.
  std::vector<Link> links;
  enter(at.folder, {}, at.company, found, links);
  for (std::size_t next = 0; next < links.size(); ++next) {
    Link link = std::move(links[next]);
    enter(link.path, std::move(link.above), at.company, found, links);
  }
  std::ranges::sort(found.reports, {},
                    [](const Report& report) { return files::path_text(report.path); });
  std::ranges::sort(found.unpaired, {}, [](const attachments::Candidate& file) {
    return files::path_text(file.path);
  });
  return found;
}

Reports reports_below(const fs::path& folder) {
  const CompanyFolder alone{std::string(), folder, 0};
  Walk walk(std::span(&alone, 1));
  return walk.reports_below(alone);
}

}  // namespace kalvero::nightly
