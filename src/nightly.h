// The nightly walk's inputs: the settings file that names the three locations and each
// company's folders, and the Z reports found below a folder.
#pragma once

#include "attachments.h"
#include "platform.h"
#include "program.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero::nightly {

// One FOLDER line and the COMPANY line above it.
struct CompanyFolder {
  std::string company;
  std::filesystem::path folder;
  std::size_t line = 0;  // the FOLDER line's number in the file
};

// What a settings file says, in the file's order.
struct Settings {
  std::filesystem::path keys;
  std::filesystem::path tokens;
  std::filesystem::path journal;
  std::vector<CompanyFolder> folders;
};

// The most a settings file may hold: a few lines of text, far below it.
inline constexpr std::uint64_t settings_limit = 1024 * 1024;

// Reads a settings file: one KEY=VALUE a line, the key being the text before the first "=" and
// the value everything after it exactly as written (a carriage return ending the line is
// dropped, as is a byte order mark before the first line); empty lines and lines beginning with
// "#" are skipped, and a NUL byte is refused on any line. KALVERO_KEYS, KALVERO_TOKENS and
// KALVERO_JOURNAL are required once each as absolute paths; COMPANY (not empty) is followed by
// one or more FOLDER (absolute). Errors name the file as `shown_name` and, where there is one,
// the line: "{name}: rad {n}: {reason}".
std::expected<Settings, std::string> parse_settings(std::string_view bytes,
                                                    std::string_view shown_name);

// parse_settings of the file, which must be a regular file of at most settings_limit bytes (a
// FIFO, a device or a folder is refused without waiting for it or reading it): "kan inte läsa
// inställningsfilen {path}: {reason}" when it cannot be read. Then no FOLDER of one company may
// be, lie in or hold a FOLDER of another, compared where they really are (links resolved; a
// folder that cannot be looked at as written): the error names both lines.
std::expected<Settings, std::string> read_settings(const std::filesystem::path& path);

// The three locations of a settings file alone: its KALVERO_KEYS, KALVERO_TOKENS and
// KALVERO_JOURNAL lines, the file read and its lines judged as read_settings does; its COMPANY
// and FOLDER lines are not needed.
std::expected<program::Locations, std::string> read_locations(const std::filesystem::path& path);

// Where a command's files are, and the settings file that named them, if one did.
struct Locations : program::Locations {
  std::optional<std::filesystem::path> settings;
};

// The locations for a command given `options`: read_locations of the file after --settings
// when the option is given (overriding the environment), otherwise the environment's.
std::expected<Locations, std::string> locations(const program::Options& options,
                                                const program::EnvLookup& env);

// One Z report found below a folder.
struct Report {
  std::filesystem::path path;  // the folder joined with the parts below it
  // Its PDF files (attachments::pair over its own folder, listed once for all of its reports);
  // nothing when that folder could not be listed whole.
  std::optional<attachments::Beside> files;
};

// A folder below (or at) a FOLDER that was not read, and why: the system's reason, a link that
// leads back to a folder above it, or a folder that is another company's.
struct UnreadFolder {
  std::filesystem::path folder;  // as walked: the FOLDER joined with the parts below it
  std::string reason;
};

// What a walk found below one FOLDER.
struct Reports {
  std::vector<Report> reports;
  // The PDF files of the folders with reports that go to none of them, in byte order of their
  // paths.
  std::vector<attachments::Candidate> unpaired;
  // Every folder that could not be read, or was not, in the walk's order. The reports found
  // elsewhere are still there.
  std::vector<UnreadFolder> unread;
};

// The nightly walk over a settings file's folders. Below a FOLDER, every file whose name ends in
// ".si" in any letter case is a report, at any depth; links to files are taken as their target
// and links to folders are followed, after the folders that are reached without one. Each real
// folder is walked once a night, by the FOLDER line or link that reaches it first; a link that
// leads back to a folder above it is a loop, and a folder that is another company's (its FOLDER,
// a folder inside one, or one already walked for it) is not walked for this one: both are
// named in Reports::unread.
class Walk {
 public:
  explicit Walk(std::span<const CompanyFolder> folders);

  // The reports below `at`, one of the walk's folders, in byte order of their paths.
  Reports reports_below(const CompanyFolder& at);

 private:
  struct Root {
    CompanyFolder at;
    std::filesystem::path real;  // files::real_location
    std::optional<platform::FileId> id;
  };
  // A folder on the way down to the one being walked.
  struct Above {
    platform::FileId id;
    std::filesystem::path path;
  };
  // A link to a folder, followed once the folders without links are walked.
  struct Link {
    std::filesystem::path path;
    std::vector<Above> above;
  };
  struct Walked {
    std::string company;
    std::filesystem::path path;
  };

  void enter(const std::filesystem::path& dir, std::vector<Above> above, const std::string& company,
             Reports& found, std::vector<Link>& links);
  std::optional<std::string> not_this_companys(const std::filesystem::path& dir,
                                               const platform::FileId& id,
                                               const std::string& company) const;

  std::vector<Root> roots_;
  std::map<platform::FileId, Walked> walked_;
};

// The reports below one folder walked alone, as Walk walks it.
Reports reports_below(const std::filesystem::path& folder);

}  // namespace kalvero::nightly
