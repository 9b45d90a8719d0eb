#include "attachments.h"

#include "command_line.h"
#include "credentials.h"
#include "expected.h"
#include "files.h"
#include "sie.h"
#include "text.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <system_error>

namespace kalvero::attachments {

namespace {

namespace fs = std::filesystem;

// The text after the last point of a file name that has one not at its start.
std::string_view extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return {};
  }
  return name.substr(dot + 1);
}

// The characters that may follow a report's stem in the name of one of its PDF files.
constexpr std::string_view after_stem = " -_.";

bool by_name(const Candidate& a, const Candidate& b) { return a.name < b.name; }

// Whether two names differ at most in the letter case of ASCII letters.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool is_pdf_name(std::string_view name) { return extension(name) == "pdf"; }

bool is_pdf_name_in_other_case(std::string_view name) {
  const std::string_view ext = extension(name);
  return ext.size() == 3 && ext != "pdf" && (ext[0] | 0x20) == 'p' && (ext[1] | 0x20) == 'd' &&
         (ext[2] | 0x20) == 'f';
}

std::string_view stem(std::string_view report_name) {
  return sie::is_sie_file_name(report_name) ? report_name.substr(0, report_name.size() - 3)
                                            : report_name;
}

Role role_of(std::string_view name) {
  if (sie::is_sie_file_name(name)) {
    return Role::report;
  }
  if (is_pdf_name(name)) {
    return Role::pdf;
  }
  return is_pdf_name_in_other_case(name) ? Role::pdf_in_other_case : Role::none;
}

void Folder::add(std::string name) {
  switch (role_of(name)) {
    case Role::report:
      reports.push_back(std::move(name));
      return;
    case Role::pdf:
      pdf.push_back(Candidate{name, files::in_folder(dir, name)});
      return;
    case Role::pdf_in_other_case:
      other_case.push_back(Candidate{name, files::in_folder(dir, name)});
      return;
    case Role::none:
      return;
  }
}

std::expected<Folder, std::string> list_folder(const fs::path& dir) {
  Folder folder;
  folder.dir = dir;
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = files::path_text(it->path().filename());
    const Role role = role_of(name);
    if (role == Role::none) {
      continue;
    }
    std::error_code kind_ec;
    const bool regular = fs::is_regular_file(it->path(), kind_ec);
    if (regular || (kind_ec && role == Role::report)) {
      folder.add(std::move(name));
    }
  }
  // A listing that broke off could hold one report of several, which would take every file.
  if (ec) {
    return std::unexpected(files::system_error(ec.value()).text);
  }
  return folder;
}

Beside Pairing::of(std::string_view report_name) const {
  const auto found = by_stem.find(stem(report_name));
  return found == by_stem.end() ? Beside{} : found->second;
}

Pairing pair(Folder folder) {
  std::ranges::stable_sort(folder.pdf, by_name);
  std::ranges::stable_sort(folder.other_case, by_name);
  // How many reports have each stem: one that two share pairs with neither.
  std::map<std::string_view, std::size_t, std::less<>> stems;
  for (const std::string& report : folder.reports) {
    ++stems[stem(report)];
  }
  const bool shared = folder.reports.size() > 1;
  Pairing pairing;
  for (const auto& [own, count] : stems) {
    pairing.by_stem[std::string(own)].shared_folder = shared;
  }
  // The report a file goes to: the only one, or the one with the longest stem that the name
  // begins with, followed directly by one of `after_stem` (".pdf" begins with "."). A file whose
  // longest such stem two reports share goes to none: a shorter stem is some other report's.
  const auto owner = [&](std::string_view name) -> Beside* {
    if (!shared) {
      return pairing.by_stem.empty() ? nullptr : &pairing.by_stem.begin()->second;
    }
    for (std::size_t end = name.size(); end-- > 0;) {
      if (after_stem.find(name[end]) == std::string_view::npos) {
        continue;
      }
      if (const auto at = stems.find(name.substr(0, end)); at != stems.end()) {
        return at->second == 1 ? &pairing.by_stem.find(at->first)->second : nullptr;
      }
    }
    return nullptr;
  };
  for (Candidate& file : folder.pdf) {
    Beside* to = owner(file.name);
    (to ? to->pdf : pairing.unpaired).push_back(std::move(file));
  }
  for (Candidate& file : folder.other_case) {
    Beside* to = owner(file.name);
    (to ? to->other_case : pairing.unpaired).push_back(std::move(file));
  }
  std::ranges::stable_sort(pairing.unpaired, by_name);
  return pairing;
}

std::expected<Beside, std::string> beside(const fs::path& sie_path) {
  TRY_ASSIGN(Folder folder, list_folder(sie_path.parent_path()));
  // The report counts as one of its folder even when its name is not a SIE file's. A name
  // listed in other letter cases only is the same file written otherwise (Z1.SI typed, Z1.si
  // listed, on Windows), not a second report.
  std::string own = files::path_text(sie_path.filename());
  auto listed = std::ranges::find(folder.reports, own);
  if (listed == folder.reports.end()) {
    listed = std::ranges::find_if(folder.reports, [&](const std::string& report) {
      return equal_ignoring_ascii_case(report, own);
    });
  }
  if (listed == folder.reports.end()) {
    folder.reports.push_back(own);
  } else {
    own = *listed;
  }
  Pairing pairing = pair(std::move(folder));
  Beside found = pairing.of(own);
  found.unpaired = std::move(pairing.unpaired);
  return found;
}

std::expected<void, std::string> check_scope(std::string_view company, std::string_view scope) {
  if (text::is_blank(scope)) {
    return {};
  }
  const auto words = text::split_white_space(scope);
  const auto has = [&](std::string_view word) {
    return std::ranges::find(words, word) != words.end();
  };
  if (has("inbox") && has("connectfile")) {
    return {};
  }
  return std::unexpected(fmt::format(
      "{} är kopplat med scope {}, men bilagor kräver även inbox och connectfile - ingenting "
      "skickades. Koppla om företaget:\n  {}",
      text::escape_controls(company), text::quoted(scope),
      command_line::connect(company, credentials::full_scope)));
}

std::string recorded_name(std::string_view recorded_path) {
  return files::display(files::path_from_text(recorded_path).filename());
}

std::vector<Candidate> still_to_attach(std::vector<Candidate> pdf,
                                       std::span<const std::string> recorded) {
  std::vector<std::string> recorded_names;
  std::ranges::transform(recorded, std::back_inserter(recorded_names), recorded_name);
  std::erase_if(pdf, [&](const Candidate& candidate) {
    return std::ranges::find(recorded_names, text::to_valid_utf8(candidate.name)) !=
           recorded_names.end();
  });
  return pdf;
}

}  // namespace kalvero::attachments
