// The nightly walk's inputs: the settings file that names the three locations and each
// company's folders, and the Z reports found below a folder.
#pragma once

#include "program.h"
#include "attachments.h"

#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero::nightly {

// One FOLDER line and the COMPANY line above it.
struct CompanyFolder {
  std::string company;
  std::filesystem::path folder;
};

// What a settings file says, in the file's order.
struct Settings {
  std::filesystem::path keys;
  std::filesystem::path tokens;
  std::filesystem::path journal;
  std::vector<CompanyFolder> folders;
};

// Reads a settings file: one KEY=VALUE a line, the key being the text before the first "=" and
// the value everything after it exactly as written (a carriage return ending the line is
// dropped, as is a byte order mark before the first line); empty lines and lines beginning with
// "#" are skipped. KALVERO_KEYS, KALVERO_TOKENS and KALVERO_JOURNAL are required once each as
// absolute paths; COMPANY (not empty) is followed by one or more FOLDER (absolute). Errors
// name the file as `shown_name` and, where there is one, the line: "{name}: rad {n}: {reason}".
std::expected<Settings, std::string> parse_settings(std::string_view bytes,
                                                    std::string_view shown_name);

// parse_settings of the file's bytes; "kan inte läsa inställningsfilen {path}: {reason}" when
// the file cannot be read.
std::expected<Settings, std::string> read_settings(const std::filesystem::path& path);

// The three locations of a settings file alone: its KALVERO_KEYS, KALVERO_TOKENS and
// KALVERO_JOURNAL lines, read as read_settings reads them; its COMPANY and FOLDER lines are not
// needed.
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

// The Z reports below a folder: every file whose name ends in ".si" in any letter case, at any
// depth, in byte order of their paths. Links to folders are not followed below the folder
// itself; links to files are taken as their target. Each folder is listed once.
struct Reports {
  std::vector<Report> reports;
  // The PDF files of the folders with reports that go to none of them, in byte order of their
  // paths.
  std::vector<attachments::Candidate> unpaired;
  // Set when the folder, or a folder below it, could not be read: the first such folder and
  // the system's reason. The reports found elsewhere are still there.
  std::optional<std::string> error;
};
Reports reports_below(const std::filesystem::path& folder);

}  // namespace kalvero::nightly
