// The attachment rules of a delivery: which files beside a Z report are its PDF files, when its
// folder and the company's connection may take attachments, and which files a voucher still
// lacks.
#pragma once

#include <expected>
#include <filesystem>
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

// The PDF files beside a report, each list by name byte for byte.
struct Beside {
  std::vector<Candidate> pdf;         // is_pdf_name: the files to attach
  std::vector<Candidate> other_case;  // is_pdf_name_in_other_case: left out
};

// The regular files (links followed) of the report's folder (the working directory when the
// path has no folder part) named as PDF files; the system's error text when the folder cannot
// be listed. Entries that cannot be read are skipped.
std::expected<Beside, std::string> beside(const std::filesystem::path& sie_path);

// Every PDF file of the report's folder goes to its voucher: a folder that holds other SIE
// files is refused before anything is sent. A folder that cannot be listed passes (the
// attachment step says so later).
std::expected<void, std::string> check_folder(const std::filesystem::path& sie_path);

// Refuses attachments for a company whose recorded scope lacks inbox or connectfile (an empty
// scope is taken as not recorded); the error names the command that connects it again.
std::expected<void, std::string> check_scope(std::string_view company, std::string_view scope);

// What a voucher still lacks: the files whose names none of the `recorded` paths (the
// journal's list for the voucher) ends in. Matched by name: the report's folder may have been
// written otherwise when they were attached.
std::vector<Candidate> still_to_attach(std::vector<Candidate> pdf,
                                       std::span<const std::string> recorded);

}  // namespace kalvero::attachments
