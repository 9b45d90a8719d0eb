// status [--json]: the morning after. What the last nightly run recorded in the journal, and
// everything that needs the operator now, each item with the command that mends it; as text, or
// as one JSON document for monitoring agents.
#include "commands.h"

#include "attachments.h"
#include "command_line.h"
#include "delivery_journal.h"
#include "files.h"
#include "json_text.h"
#include "nightly.h"
#include "text.h"
#include "timestamp.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <system_error>
#include <variant>

namespace kalvero::deliver_cli {

namespace {

namespace fs = std::filesystem;
using delivery_journal::DeliveryJournal;
using delivery_journal::Night;
using Kind = SendOutcome::Kind;

// A night that began longer ago than this was not followed by another: the timer or the
// scheduled task did not run.
constexpr std::chrono::hours night_too_old{26};

// One thing that needs the operator. `kind` is the stable word of the JSON form.
struct Item {
  std::string_view kind;
  std::string line;  // the text line, without the command; outside text escaped
  std::string company;
  std::string path;
  std::string local_id;
  std::optional<command_line::Line> command;  // nothing: no command mends it
};

// The counts of a run, by the words the journal keeps.
struct Counts {
  std::map<Kind, std::int64_t> reports;
  std::int64_t total = 0;
  std::int64_t folders = 0;
  std::int64_t unread_folders = 0;

  std::int64_t of(Kind kind) const {
    const auto found = reports.find(kind);
    return found == reports.end() ? 0 : found->second;
  }
};

Counts count(const Night& night) {
  Counts counts;
  for (const auto& report : night.reports) {
    ++counts.total;
    if (const auto kind = outcome_from_word(report.outcome)) {
      ++counts.reports[*kind];
    }
  }
  counts.folders = static_cast<std::int64_t>(night.folders.size());
  counts.unread_folders = std::ranges::count_if(
      night.folders, [](const auto& folder) { return folder.error.has_value(); });
  return counts;
}

std::optional<timestamp::Instant> instant(std::string_view text) {
  auto parsed = timestamp::parse_rfc3339(text);
  return parsed ? std::optional(*parsed) : std::nullopt;
}

// Whole seconds from one recorded stamp to another; nothing when either is unreadable.
std::optional<std::int64_t> seconds_between(std::string_view from, std::string_view to) {
  const auto start = instant(from);
  const auto end = instant(to);
  if (!start || !end) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(*end - *start).count();
}

std::string shown(std::string_view outside) { return text::escape_controls(outside); }

// Whether the journal still shows a report that the night did not deliver as undelivered: a
// send made since settles it (an open claim is an item of its own).
bool still_undelivered(DeliveryJournal& journal, const delivery_journal::NightReport& report) {
  if (report.local_id.empty()) {
    return true;
  }
  auto now = journal.status(report.company, report.local_id);
  return !now || std::holds_alternative<delivery_journal::status::NotSent>(*now) ||
         std::holds_alternative<delivery_journal::status::Refused>(*now);
}

// Whether a voucher of the night still lacks a file beside its report that the journal does not
// record: an attach made since removes it. A folder that cannot be read now keeps it, and so
// does a PDF file named in another letter case, which is never attached as it is named. A file
// whose connection is unclear is an item of its own.
bool still_lacks_files(DeliveryJournal& journal, const delivery_journal::NightReport& report) {
  auto files_of = journal.files_for(report.company, report.local_id);
  auto unclear = journal.unclear_connections(report.company, report.local_id);
  auto found = attachments::beside(files::path_from_text(report.path));
  if (!files_of || !unclear || !found) {
    return true;
  }
  std::vector<std::string> recorded;
  if (*files_of && (*files_of)->pdf_paths) {
    recorded = *(*files_of)->pdf_paths;
  }
  for (const auto& connection : *unclear) {
    recorded.push_back(connection.pdf_path);
  }
  return !found->other_case.empty() ||
         !attachments::still_to_attach(found->pdf, recorded).empty();
}

// Renewed token pairs that could not be saved: the files "{store}.tmp..." that a save keeps
// beside the store when it could not replace it.
std::vector<fs::path> kept_token_files(const fs::path& store) {
  std::vector<fs::path> kept;
  const std::string store_name = files::path_text(store.filename());
  const std::string prefix = store_name + ".tmp";
  std::error_code ec;
  fs::directory_iterator it(store.parent_path().empty() ? fs::path(".") : store.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = files::path_text(it->path().filename());
    std::error_code kind_ec;
    if (name.starts_with(prefix) && fs::is_regular_file(it->symlink_status(kind_ec)) &&
        !kind_ec) {
      // The store's path and the rest of the name, as the save's own message names the file
      // (on Windows with the store's `\`, where in_folder would join with `/`).
      fs::path file = store;
      file += files::path_from_text(std::string_view(name).substr(store_name.size()));
      kept.push_back(std::move(file));
    }
  }
  std::ranges::sort(kept, {}, [](const fs::path& path) { return files::path_text(path); });
  return kept;
}

// What the journal says now, gathered once for either form.
struct Morning {
  fs::path journal;
  std::optional<Night> night;
  Counts counts;
  std::vector<Item> items;
};

std::expected<Morning, std::string> gather(const nightly::Locations& at) {
  Morning morning;
  morning.journal = at.journal;
  TRY_ASSIGN(auto opened, DeliveryJournal::open_existing(at.journal));
  const timestamp::Instant now = timestamp::now();

  if (opened) {
    DeliveryJournal& journal = *opened;
    TRY_ASSIGN(morning.night, journal.last_night());
    // The commands name the settings file that status was given, or else the one of the night:
    // either names this journal.
    command_line::Settings settings;
    if (at.settings) {
      std::error_code ec;
      const fs::path whole = fs::absolute(*at.settings, ec);
      settings = ec ? *at.settings : whole;
    } else if (morning.night) {
      settings = files::path_from_text(morning.night->run.settings);
    }

    if (!morning.night) {
      morning.items.push_back(Item{"no_run",
                                   fmt::format("Ingen nattkörning finns antecknad i journalen {}.",
                                               files::shown(at.journal)),
                                   {}, {}, {}, std::nullopt});
    } else {
      const auto& run = morning.night->run;
      morning.counts = count(*morning.night);
      if (!run.finished_at) {
        morning.items.push_back(Item{
            "run_unfinished",
            fmt::format("Nattkörningen som startade {} avslutades aldrig - den avbröts (eller "
                        "pågår fortfarande). Det som hann antecknas visas nedan.",
                        shown(run.started_at)),
            {}, {}, {}, std::nullopt});
      }
      if (const auto started = instant(run.started_at); started && now - *started > night_too_old) {
        morning.items.push_back(Item{
            "run_old",
            fmt::format("Senaste nattkörningen startade {}, för mer än {} timmar sedan - kontrollera "
                        "att den schemalagda körningen är påslagen och att datorn är igång.",
                        shown(run.started_at), night_too_old.count()),
            {}, {}, {}, std::nullopt});
      }
    }

    TRY_ASSIGN(const auto claims, journal.open_claims());
    for (const auto& claim : claims) {
      Item item{"open_claim",
                fmt::format("Oklart försök {} för {} (påbörjat {})", shown(claim.local_id),
                            shown(claim.tenant), shown(claim.claimed_at)),
                claim.tenant, claim.sie_path.value_or(""), claim.local_id, std::nullopt};
      if (claim.sie_path) {
        item.command = command_line::settle(claim.tenant, *claim.sie_path, {}, settings);
      } else {
        item.line += " - journalen har ingen fil för det; kör settle med Z-rapportens fil";
      }
      morning.items.push_back(std::move(item));
    }

    // A file whose connection to its voucher nobody knows: attach passes it over until the
    // operator has looked in the service and answered.
    TRY_ASSIGN(const auto unclear, journal.unclear_connections());
    for (const auto& connection : unclear) {
      morning.items.push_back(Item{
          "attachment_unclear",
          fmt::format("Oklar koppling av {} till {} för {} (påbörjad {}); om filen inte finns "
                      "på verifikatet i Kalvero (finns den där: --attached i stället)",
                      shown(connection.pdf_path), shown(connection.local_id),
                      shown(connection.tenant), shown(connection.started_at)),
          connection.tenant, connection.pdf_path, connection.local_id,
          command_line::attach_answer(connection.tenant, connection.sie_path, connection.pdf_path,
                                      command_line::Attached::no, settings)});
    }

    if (morning.night) {
      std::map<std::string, std::int64_t> reports_of_company;
      std::vector<std::string> companies;
      for (const auto& folder : morning.night->folders) {
        if (!reports_of_company.contains(folder.company)) {
          companies.push_back(folder.company);
        }
        reports_of_company[folder.company] += folder.reports;
      }
      for (const auto& report : morning.night->reports) {
        const auto kind = outcome_from_word(report.outcome);
        if (!kind) {
          continue;
        }
        const std::string where =
            fmt::format("{} ({})", shown(report.path), shown(report.company));
        if (*kind == Kind::not_delivered && still_undelivered(journal, report)) {
          morning.items.push_back(
              Item{"not_delivered", fmt::format("Inte levererad: {}", where), report.company,
                   report.path, report.local_id,
                   command_line::send(report.company, report.path, true, settings)});
        } else if (*kind == Kind::attachments_missing && still_lacks_files(journal, report)) {
          morning.items.push_back(
              Item{"attachments_missing",
                   fmt::format("Levererad {}, men PDF-filer saknas: {}", shown(report.local_id),
                               where),
                   report.company, report.path, report.local_id,
                   command_line::attach(report.company, report.path, settings)});
        } else if (*kind == Kind::other_content) {
          morning.items.push_back(Item{
              "other_content",
              fmt::format("Annat innehåll under levererat nummer {}: {}", shown(report.local_id),
                          where),
              report.company, report.path, report.local_id,
              command_line::trace(report.company, report.local_id, settings)});
        }
      }
      for (const auto& folder : morning.night->folders) {
        if (folder.error) {
          morning.items.push_back(Item{
              "unread_folder",
              fmt::format("Mappen kunde inte läsas: {} ({}): {}", shown(folder.folder),
                          shown(folder.company), shown(*folder.error)),
              folder.company, folder.folder, {}, std::nullopt});
        }
      }
      for (const std::string& company : companies) {
        if (reports_of_company[company] == 0) {
          morning.items.push_back(Item{
              "no_reports",
              fmt::format("Inga Z-rapporter i mapparna för {} - exporterar kassan, och är "
                          "mappen monterad?",
                          shown(company)),
              company, {}, {}, std::nullopt});
        }
      }
    }
  } else {
    morning.items.push_back(Item{"no_run",
                                 fmt::format("Ingen nattkörning har gjorts: journalen {} finns "
                                             "inte.",
                                             files::shown(at.journal)),
                                 {}, {}, {}, std::nullopt});
  }

  for (const fs::path& kept : kept_token_files(at.tokens)) {
    morning.items.push_back(Item{
        "kept_tokens",
        fmt::format("Förnyade tokens som inte kunde sparas väntar i {} - den gamla refresh-token "
                    "är förbrukad. Flytta filen till {} när inget annat program håller den "
                    "öppen, annars måste företaget kopplas om.",
                    files::shown(kept), files::shown(at.tokens)),
        {}, files::display(kept), {}, std::nullopt});
  }
  return morning;
}

void print_text(const Morning& morning, std::ostream& out) {
  if (morning.night) {
    const auto& run = morning.night->run;
    const Counts& counts = morning.counts;
    out << "Senaste nattkörningen\n";
    out << fmt::format("  Startad:        {}\n", shown(run.started_at));
    if (run.finished_at) {
      const auto took = seconds_between(run.started_at, *run.finished_at);
      out << fmt::format("  Tog:            {}\n",
                         took ? fmt::format("{} s", *took) : shown(*run.finished_at));
      out << fmt::format("  Slutstatus:     {}\n", run.exit_status.value_or(-1));
    } else {
      out << "  Slutstatus:     avslutades aldrig\n";
    }
    out << fmt::format("  Inställningar:  {}\n", shown(run.settings));
    out << fmt::format(
        "  Z-rapporter:    {} (levererade nu {}, redan levererade {}, inte levererade {}, "
        "oklara {}, annat innehåll {}, bilagor saknas {})\n",
        counts.total, counts.of(Kind::delivered), counts.of(Kind::already_delivered),
        counts.of(Kind::not_delivered), counts.of(Kind::unsettled),
        counts.of(Kind::other_content), counts.of(Kind::attachments_missing));
    if (counts.of(Kind::waiting) > 0) {
      out << fmt::format("                  och {} inte färdigskrivna, som tas nästa natt\n",
                         counts.of(Kind::waiting));
    }
    out << fmt::format("  Mappar:         {} ({} kunde inte läsas)\n", counts.folders,
                       counts.unread_folders);
    out << "\n";
  }
  if (morning.items.empty()) {
    out << "Inget behöver åtgärdas.\n";
    return;
  }
  out << "Behöver åtgärdas nu:\n";
  for (const Item& item : morning.items) {
    if (item.command) {
      out << fmt::format("  {}: {}\n", item.line, *item.command);
    } else {
      out << fmt::format("  {}\n", item.line);
    }
  }
}

// JSON text as it may reach a terminal: DEL, the C1 controls and the bidirectional controls,
// which the writer leaves as they are inside strings, written as \u escapes.
std::string terminal_safe(std::string_view json) {
  std::string safe;
  safe.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    const auto third = i + 2 < json.size() ? static_cast<unsigned char>(json[i + 2]) : 0;
    if (c == 0x7F) {
      safe += "\\u007f";
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      safe += fmt::format("\\u{:04x}", next);
      ++i;
    } else if (c == 0xE2 && ((next == 0x80 && third >= 0xAA && third <= 0xAE) ||
                             (next == 0x81 && third >= 0xA6 && third <= 0xA9))) {
      safe += fmt::format("\\u{:04x}", 0x2000 + ((next & 0x3F) << 6) + (third & 0x3F));
      i += 2;
    } else {
      safe.push_back(static_cast<char>(c));
    }
  }
  return safe;
}

void print_json(const Morning& morning, bool needs_operator, std::ostream& out) {
  using Json = nlohmann::ordered_json;
  Json document;
  document["journal"] = files::display(morning.journal);
  if (morning.night) {
    const auto& run = morning.night->run;
    const Counts& counts = morning.counts;
    Json last;
    last["started_at"] = run.started_at;
    last["finished"] = run.finished_at.has_value();
    last["finished_at"] = run.finished_at ? Json(*run.finished_at) : Json(nullptr);
    const auto took = run.finished_at ? seconds_between(run.started_at, *run.finished_at)
                                      : std::nullopt;
    last["seconds"] = took ? Json(*took) : Json(nullptr);
    last["exit_status"] = run.exit_status ? Json(*run.exit_status) : Json(nullptr);
    last["settings"] = run.settings;
    last["counts"] = Json{{"reports", counts.total},
                          {"delivered", counts.of(Kind::delivered)},
                          {"already_delivered", counts.of(Kind::already_delivered)},
                          {"not_delivered", counts.of(Kind::not_delivered)},
                          {"unsettled", counts.of(Kind::unsettled)},
                          {"other_content", counts.of(Kind::other_content)},
                          {"attachments_missing", counts.of(Kind::attachments_missing)},
                          {"waiting", counts.of(Kind::waiting)},
                          {"folders", counts.folders},
                          {"unread_folders", counts.unread_folders}};
    document["last_run"] = std::move(last);
  } else {
    document["last_run"] = nullptr;
  }
  document["needs_operator"] = needs_operator;
  Json items = Json::array();
  for (const Item& item : morning.items) {
    items.push_back(Json{{"kind", item.kind},
                         {"company", item.company.empty() ? Json(nullptr) : Json(item.company)},
                         {"path", item.path.empty() ? Json(nullptr) : Json(item.path)},
                         {"local_id", item.local_id.empty() ? Json(nullptr) : Json(item.local_id)},
                         // null also where no form of the command is safe to run
                         {"command", item.command && item.command->command
                                         ? Json(*item.command->command)
                                         : Json(nullptr)},
                         {"text", item.line}});
  }
  document["items"] = std::move(items);
  out << terminal_safe(json_text::write(document, json_text::Layout::pretty)) << "\n";
}

}  // namespace

int status(const program::Options& options, const program::EnvLookup& env, std::ostream& out,
           std::ostream& err) {
  const auto unreadable = [&](std::string error) {
    program::finish(std::unexpected(std::move(error)), out, err);
    return 2;
  };
  auto at = nightly::locations(options, env);
  if (!at) {
    return unreadable(at.error());
  }
  auto morning = gather(*at);
  if (!morning) {
    return unreadable(morning.error());
  }
  const bool needs_operator = !morning->items.empty();
  if (options.has("--json")) {
    print_json(*morning, needs_operator, out);
  } else {
    print_text(*morning, out);
  }
  const int printed = program::finish({}, out, err);
  if (printed != 0) {
    return 2;
  }
  return needs_operator ? 1 : 0;
}

}  // namespace kalvero::deliver_cli
