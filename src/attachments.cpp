#include "attachments.h"

#include "command_line.h"
#include "credentials.h"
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

// The file name of a path as the journal records it.
std::string recorded_name(std::string_view recorded_path) {
  return files::display(files::path_from_text(recorded_path).filename());
}

// The regular files (links followed) of the directory (the working directory when `dir` is
// empty) whose names pass `wanted`, by name byte for byte; the system's error text when the
// directory cannot be listed. Entries that cannot be read are skipped.
template <class Wanted>
std::expected<std::vector<Candidate>, std::string> files_in(const fs::path& dir, Wanted wanted) {
  std::vector<Candidate> found;
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) {
    return std::unexpected(files::system_error(ec.value()).text);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    const std::string name = files::path_text(it->path().filename());
    std::error_code kind_ec;
    if (!wanted(name) || !fs::is_regular_file(it->path(), kind_ec) || kind_ec) {
      continue;
    }
    found.push_back(Candidate{name, files::in_folder(dir, name)});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  return found;
}

std::string shown_dir(const fs::path& dir) {
  return dir.empty() ? std::string(".") : files::shown(dir);
}

}  // namespace

bool is_pdf_name(std::string_view name) { return extension(name) == "pdf"; }

bool is_pdf_name_in_other_case(std::string_view name) {
  const std::string_view ext = extension(name);
  return ext.size() == 3 && ext != "pdf" && (ext[0] | 0x20) == 'p' && (ext[1] | 0x20) == 'd' &&
         (ext[2] | 0x20) == 'f';
}

std::expected<Beside, std::string> beside(const fs::path& sie_path) {
  auto listed = files_in(sie_path.parent_path(), [](std::string_view name) {
    return is_pdf_name(name) || is_pdf_name_in_other_case(name);
  });
  if (!listed) {
    return std::unexpected(std::move(listed).error());
  }
  Beside found;
  for (Candidate& candidate : *listed) {
    (is_pdf_name(candidate.name) ? found.pdf : found.other_case).push_back(std::move(candidate));
  }
  return found;
}

std::expected<void, std::string> check_folder(const fs::path& sie_path) {
  const fs::path dir = sie_path.parent_path();
  const std::string own = files::path_text(sie_path.filename());
  auto others = files_in(
      dir, [&](std::string_view name) { return sie::is_sie_file_name(name) && name != own; });
  if (!others || others->empty()) {
    return {};
  }
  return std::unexpected(fmt::format(
      "{}: mappen har fler SIE-filer än {} (till exempel {}), och --with-pdf bifogar alla "
      "PDF-filer i mappen till verifikatet - även andra dagars kvitton, och ett verifikat går "
      "inte att ändra. Lägg varje Z-rapport med sina PDF-filer i en egen mapp. Ingenting "
      "skickades.",
      shown_dir(dir), text::escape_controls(text::to_valid_utf8(own)),
      text::escape_controls(text::to_valid_utf8(others->front().name))));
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
