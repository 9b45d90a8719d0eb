// The commands of kalvero-deliver and the pieces they share.
#pragma once

#include "attachments.h"
#include "client.h"
#include "deliver.h"
#include "delivery_journal.h"
#include "program.h"
#include "sie.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvero::deliver_cli {

// The help text (no final line end); also the error text of too few arguments.
extern const std::string_view help_text;

// Refuses an empty company name.
std::expected<void, std::string> require_company(std::string_view company);

// Refuses a company whose name has another spelling (credentials::other_spellings) connected in
// the token store at `tokens_path` or standing in the journal, naming it; the commands that send
// or record call it before they do either. A token store that cannot be read adds no spellings
// (the step that needs the store reports it); a journal that cannot be read is an error.
std::expected<void, std::string> check_company_spelling(
    delivery_journal::DeliveryJournal& journal, const std::filesystem::path& tokens_path,
    std::string_view company);


// Reads and parses a voucher file; errors "{path}: {reason}".
std::expected<sie::Voucher, std::string> read_voucher(const std::filesystem::path& path);

// check <företag> <fil.si>
std::expected<void, std::string> check(delivery_journal::DeliveryJournal& journal,
                                       std::string_view company, std::string_view file,
                                       std::ostream& out);

std::expected<void, std::string> list(delivery_journal::DeliveryJournal& journal,
                                      const std::filesystem::path& journal_location, std::ostream& out);

std::expected<void, std::string> trace(delivery_journal::DeliveryJournal& journal,
                                       std::string_view company, std::string_view voucher,
                                       std::ostream& out);

void print_files(std::string_view name, const std::optional<std::string>& sie_path,
                 const delivery_journal::AttachedPaths& pdf_paths, std::ostream& out);

// One delivered voucher read from a line of an import file.
struct ImportedDelivery {
  std::string tenant;
  std::string local_id;
  std::string voucher_series;     // "" when absent or not a string
  std::int64_t voucher_number = 0;  // 0 when absent or not a 64-bit integer
  std::int64_t financial_year = 0;
};

// Reads one line of an import file (without its line end): nothing for a blank line, a value
// that is not an object or an event other than "delivered"; the error is the reason alone,
// without file name or line number.
std::expected<std::optional<ImportedDelivery>, std::string> read_import_line(std::string_view line);

std::expected<void, std::string> import_ndjson(delivery_journal::DeliveryJournal& journal,
                                               const std::filesystem::path& path,
                                               std::ostream& out);

// What the attachment step did with the PDF files beside a SIE file.
struct AttachReport {
  bool folder_read = true;           // false: the folder could not be listed
  std::size_t attached = 0;          // attached in this run
  std::size_t failed = 0;            // tried and known not attached: may be tried again
  std::size_t unclear = 0;           // tried, and nobody knows whether they are attached
  std::size_t held_back = 0;         // unclear since an earlier run: not tried again
  std::size_t already_attached = 0;  // passed over: the journal records one of that name
  std::size_t left_out = 0;          // PDF files named in another letter case, not attached
  bool shared_folder = false;        // other reports lie in the folder (attachments::Beside)
  // Why no file was tried: another run holds the voucher's files (naming it), or the journal
  // could not be read.
  std::optional<std::string> not_started;

  // Whether the operator must look in the service before the files are complete.
  bool needs_answer() const { return unclear > 0 || held_back > 0; }
};

// Asked right after each file's attempt, before anything about it is shown or recorded but its
// failure (known, or unclear) in the journal; false stops the attachment step there (the caller
// knows why).
using AttachGate =
    std::function<bool(const std::expected<void, deliver::AttachFailure>& attempt)>;

// The attachment step: uploads and connects the SIE file's PDF files (`found`, as
// attachments::beside gives them, or why its folder could not be listed) to the created
// voucher, holding the voucher's files in the journal meanwhile (another run's hold is waited
// for a few seconds, then left to it). The files that the journal already records for it
// (attachments::still_to_attach) are passed over, and so are those whose connection is unclear
// since an earlier run, until the operator has answered for them. Each connection is recorded
// as unclear before it is sent; the journal's list of attached files gains each file that is
// connected, and a failure known to have connected nothing is forgotten. The files left out are
// named; problems are warnings on `err` only.
AttachReport attach(client::Client& client, delivery_journal::DeliveryJournal& journal,
                    std::string_view tenant, const std::filesystem::path& sie_path,
                    const std::expected<attachments::Beside, std::string>& found,
                    std::string_view local_id, const deliver::outcome::Created& created,
                    std::ostream& out, std::ostream& err, const AttachGate& gate = {});

// attach <företag> <fil.si> [--not-attached <pdf-fil> | --attached <pdf-fil>]: the PDF files
// beside a delivered voucher's report that the journal does not record for it; with an option,
// the operator's answer about one file whose connection is unclear, and nothing is sent.
std::expected<void, std::string> attach_missing(delivery_journal::DeliveryJournal& journal,
                                                const std::filesystem::path& keys_path,
                                                const std::filesystem::path& tokens_path,
                                                std::string_view company, std::string_view file,
                                                const program::Options& options, std::ostream& out,
                                                std::ostream& err);

// settle <företag> <fil.si> [--found <serie><nummer> [--with-pdf] | --not-found]
std::expected<void, std::string> settle(delivery_journal::DeliveryJournal& journal,
                                        const std::filesystem::path& keys_path,
                                        const std::filesystem::path& tokens_path,
                                        std::string_view company, std::string_view file,
                                        const program::Options& options, std::ostream& out,
                                        std::ostream& err);

// backup <fil>
std::expected<void, std::string> backup(delivery_journal::DeliveryJournal& journal,
                                        const std::filesystem::path& target, std::ostream& out);

// A service voucher reference such as A9: the series is everything before the first ASCII
// digit, the number the rest, which must be digits only and fit 64 bits.
std::optional<std::pair<std::string, std::int64_t>> service_reference(std::string_view text);

// What every report of one company shares in a run: the spelling check and the API client
// (its tokens loaded, and renewed, once), each made when the first report needs it.
class Company {
 public:
  Company(std::string name, std::filesystem::path keys_path, std::filesystem::path tokens_path);

  const std::string& name() const { return name_; }
  // check_company_spelling's answer.
  std::expected<void, std::string> check_spelling(delivery_journal::DeliveryJournal& journal);
  // The client, or the display text of the error that opening it gave.
  std::expected<client::Client*, std::string> client();

 private:
  std::string name_;
  std::filesystem::path keys_path_;
  std::filesystem::path tokens_path_;
  std::optional<std::expected<void, std::string>> spelling_;
  std::optional<std::expected<client::Client, client::ApiError>> client_;
};

// What one report's send came to: `result` is what send ends with, `kind` what the operator
// has to do about it.
struct SendOutcome {
  enum class Kind {
    delivered,            // created by this run, with every PDF file attached
    already_delivered,    // nothing sent
    not_delivered,        // nothing created; send again once the cause is mended
    unsettled,            // an open claim: settle
    other_content,        // the journal holds a delivered voucher of other content
    attachments_missing,  // created by this run; a PDF file was not attached
    waiting,              // not yet written to its end (sie::unfinished_error): the next night's
  };
  Kind kind;
  std::expected<void, std::string> result;
  std::string local_id;  // empty when the file could not be read
};

// The word the journal's record of a nightly run keeps for a kind ("delivered",
// "already_delivered", ...), and the kind of a word; nothing for a word of another version.
std::string_view outcome_word(SendOutcome::Kind kind);
std::optional<SendOutcome::Kind> outcome_from_word(std::string_view word);

// The send of one report for `company`: everything send prints for it, in the same order.
// `listed`: the report's files when its folder has been listed already (send-all); otherwise the
// attachment step lists the folder.
SendOutcome send_report(delivery_journal::DeliveryJournal& journal, Company& company,
                        const std::filesystem::path& sie_path, bool with_pdf, std::ostream& out,
                        std::ostream& err,
                        const std::optional<attachments::Beside>& listed = std::nullopt);

// send-all <inställningsfil>: the whole run; returns the exit status (0, 1, or 2 when the
// settings file cannot be used and nothing was sent).
int send_all(const std::filesystem::path& settings_path, std::ostream& out, std::ostream& err);

// status [--json] [--settings <inställningsfil>]: what the last nightly run left and what needs
// the operator now. Returns the exit status: 0 nothing needs the operator, 1 something does, 2
// the settings or the journal cannot be read. Never creates a journal.
int status(const program::Options& options, const program::EnvLookup& env, std::ostream& out,
           std::ostream& err);

// send <företag> <fil.si> [--with-pdf]
std::expected<void, std::string> send(delivery_journal::DeliveryJournal& journal,
                                      const std::filesystem::path& keys_path,
                                      const std::filesystem::path& tokens_path,
                                      std::string_view company, std::string_view file,
                                      bool with_pdf, std::ostream& out, std::ostream& err);

}  // namespace kalvero::deliver_cli
