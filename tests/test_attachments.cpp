// The attachment rules: which files beside a report are attached, the folder and scope checks,
// and what a voucher still lacks.
#include "attachments.h"

#include "files.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kalvero::attachments {
namespace {

using testing::TempDir;

std::vector<std::string> names(const std::vector<Candidate>& candidates) {
  std::vector<std::string> out;
  for (const Candidate& candidate : candidates) {
    out.push_back(candidate.name);
  }
  return out;
}

TEST(PdfNames, OnlyLowerCasePdfIsAttachedAndOtherCasesAreNamed) {
  struct Case {
    std::string name;
    bool pdf;
    bool other_case;
  };
  const Case cases[] = {
      {"kvitto.pdf", true, false},      {"a.b.pdf", true, false},
      {"kvitto.PDF", false, true},      {"kvitto.Pdf", false, true},
      {"kvitto.pdF", false, true},      {".pdf", false, false},
      {"kvitto.pdfx", false, false},    {"kvitto.pd", false, false},
      {"kvitto", false, false},         {"kvitto.pdf.si", false, false},
      {"kvitto.p\xC3\xB6" "f", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_pdf_name(c.name), c.pdf);
    EXPECT_EQ(is_pdf_name_in_other_case(c.name), c.other_case);
  }
}

TEST(Beside, ListsRegularPdfFilesOfTheReportsFolderByName) {
  TempDir dir;
  // No two names differ in letter case alone: Windows would take them for one file.
  for (const char* name : {"b.pdf", "a.pdf", "C.PDF", "z3.si", "notes.txt", "d.Pdf"}) {
    testing::write_file(dir / name, "x");
  }
  std::filesystem::create_directory(dir / "folder.pdf");
  ASSERT_OK_AND_ASSIGN(const Beside found, beside(dir / "z3.si"));
  EXPECT_EQ(names(found.pdf), (std::vector<std::string>{"a.pdf", "b.pdf"}));
  EXPECT_EQ(names(found.other_case), (std::vector<std::string>{"C.PDF", "d.Pdf"}));
  EXPECT_EQ(found.pdf[0].path, files::in_folder(dir.path(), "a.pdf"));

  // A report whose folder is a file: the folder cannot be listed.
  EXPECT_FALSE(beside(dir / "notes.txt" / "z3.si"));
}

TEST(CheckFolder, RefusesAFolderWithAnotherSieFile) {
  TempDir dir;
  testing::write_file(dir / "z3.si", "x");
  testing::write_file(dir / "kvitto.pdf", "x");
  EXPECT_TRUE(check_folder(dir / "z3.si"));
  testing::write_file(dir / "Z4.SI", "x");
  const auto refused = check_folder(dir / "z3.si");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            files::shown(dir.path()) +
                ": mappen har fler SIE-filer än z3.si (till exempel Z4.SI), och --with-pdf bifogar "
                "alla PDF-filer i mappen till verifikatet - även andra dagars kvitton, och ett "
                "verifikat går inte att ändra. Lägg varje Z-rapport med sina PDF-filer i en egen "
                "mapp. Ingenting skickades.");
  // A folder that cannot be listed passes: the attachment step says so.
  EXPECT_TRUE(check_folder(dir / "kvitto.pdf" / "z3.si"));
}

TEST(CheckScope, NeedsInboxAndConnectfileWhenAScopeIsRecorded) {
  struct Case {
    std::string scope;
    bool passes;
  };
  const Case cases[] = {
      {"bookkeeping inbox connectfile", true},
      {"connectfile\tbookkeeping  inbox", true},
      {"", true},
      {" ", true},
      {"bookkeeping", false},
      {"bookkeeping inbox", false},
      {"bookkeeping inboxconnectfile", false},
      {"Inbox ConnectFile", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    EXPECT_EQ(check_scope("Kafé AB", c.scope).has_value(), c.passes);
  }
  EXPECT_EQ(check_scope("Kafé\x1b", "bookkeeping").error(),
            "Kafé\\u{1b} är kopplat med scope \"bookkeeping\", men bilagor kräver även inbox och "
            "connectfile - ingenting skickades. Koppla om företaget:\n"
            "  (inget kommando att klistra in: \"Kafé\\u{1b}\" kan inte skrivas säkert på en "
            "kommandorad)");
  EXPECT_TRUE(check_scope("Kafé", "bookkeeping")
                  .error()
                  .ends_with("\n  kalvero-setup connect \"Kafé\" --scope \"bookkeeping inbox "
                             "connectfile\""));
}

TEST(StillToAttach, PassesOverFilesTheJournalRecordsByName) {
  const std::vector<Candidate> pdf{{"a.pdf", "now/a.pdf"}, {"b.pdf", "now/b.pdf"},
                                   {"c.pdf", "now/c.pdf"}};
  struct Case {
    std::vector<std::string> recorded;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {{}, {"a.pdf", "b.pdf", "c.pdf"}},
      // Recorded from another spelling of the folder: the name decides.
      {{"then/b.pdf"}, {"a.pdf", "c.pdf"}},
      {{"b.pdf", "now/a.pdf", "c.pdf"}, {}},
      {{"now/B.pdf", "now/a.pdf.old"}, {"a.pdf", "b.pdf", "c.pdf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.recorded));
    EXPECT_EQ(names(still_to_attach(pdf, c.recorded)), c.missing);
  }
}

}  // namespace
}  // namespace kalvero::attachments
