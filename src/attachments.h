// The attachment rules of a delivery: which files beside a Z report are its PDF files, when the
// company's connection may take attachments, and which files a voucher still lacks.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero::attachments {

// A file beside a report.
struct Candidate {
  std::string name;             // the file name's bytes
  std::filesystem::path path;   // the report's folder part joined with the name
};

// A name that ends in ".pdf" (lower case) after at least one other character: attached.
bool is_pdf_name(std::string_view name);

// ".PDF", ".Pdf" and the like: not attached, but never passed over in silence.
bool is_pdf_name_in_other_case(std::string_view name);

// A report's file name without its ".si" in any letter case (a name without one is its own
// stem): what the names of its PDF files begin with in a folder of several reports.
std::string_view stem(std::string_view report_name);

// What a file is to the attachment rules, by its name.
enum class Role { report, pdf, pdf_in_other_case, none };
Role role_of(std::string_view name);

// The files of one folder that the attachment rules look at.
struct Folder {
  std::filesystem::path dir;          // empty: the working directory
  std::vector<std::string> reports;   // Role::report: the SIE files' names
  std::vector<Candidate> pdf;         // Role::pdf
  std::vector<Candidate> other_case;  // Role::pdf_in_other_case

  // Adds the file `name` of `dir` to the list of its role (Role::none: to none).
  void add(std::string name);
};

// The regular files (links followed) of the folder `dir` (the working directory when empty)
// that have a role; the system's error text when the folder cannot be listed, or its listing
// breaks off. A SIE file whose kind cannot be read is listed all the same (its PDF files must
// not go to a neighbour); any other entry that cannot be read is skipped.
std::expected<Folder, std::string> list_folder(const std::filesystem::path& dir);

// The files that go to one report, each list by name byte for byte.
struct Beside {
  std::vector<Candidate> pdf;         // the files to attach
  std::vector<Candidate> other_case;  // its files named in another letter case: left out
  // The folder's PDF files (either case) that go to no report: named, not attached. Only
  // beside(sie_path) fills it; send-all names each folder's once, in its summary.
  std::vector<Candidate> unpaired;
  bool shared_folder = false;  // other reports lie in the same folder
};

// A folder's PDF files shared out among its reports. With one report, every PDF file of the
// folder goes to it. With several, a file goes to the report whose stem its name begins with,
// followed directly by a space, "-", "_" or "." (".pdf" included): Z0042.si takes Z0042.pdf,
// Z0042-kvitto.pdf and "Z0042 kort.pdf", never Z00421.pdf. When several stems match, the longest
// wins: beside Z1.si and Z1-b.si, Z1-b-kvitto.pdf is Z1-b's. A stem that two reports have (Z1.si
// beside Z1.SI) names neither, and its files go to no report.
struct Pairing {
  std::map<std::string, Beside, std::less<>> by_stem;  // every report's stem
  std::vector<Candidate> unpaired;  // by name

  // The files of the report named `report_name` (none when nothing pairs with it).
  Beside of(std::string_view report_name) const;
};
Pairing pair(Folder folder);

// The files of the report at `sie_path`, from a listing of its folder in which the report
// counts whether or not its name is a SIE file's; list_folder's error when the folder cannot be
// listed.
std::expected<Beside, std::string> beside(const std::filesystem::path& sie_path);

// Refuses attachments for a company whose recorded scope lacks inbox or connectfile (an empty
// scope is taken as not recorded); the error names the command that connects it again.
std::expected<void, std::string> check_scope(std::string_view company, std::string_view scope);

// The file name that a path recorded in the journal ends in, as still_to_attach compares it
// with a file's name.
std::string recorded_name(std::string_view recorded_path);

// What a voucher still lacks: the files whose names none of the `recorded` paths (the
// journal's list for the voucher) ends in. Matched by name: the report's folder may have been
// written otherwise when they were attached.
std::vector<Candidate> still_to_attach(std::vector<Candidate> pdf,
                                       std::span<const std::string> recorded);

}  // namespace kalvero::attachments
