// The attachment rules: which files beside a report are attached, the folder and scope checks,
// and what a voucher still lacks.
#include "attachments.h"

#include "files.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(Beside, AReportAloneInItsFolderTakesEveryRegularPdfFileByName) {
  TempDir dir;
  // No two names differ in letter case alone: Windows would take them for one file.
  for (const char* name : {"b.pdf", "a.pdf", "C.PDF", "z3.si", "notes.txt", "d.Pdf", "Z31.pdf"}) {
    testing::write_file(dir / name, "x");
  }
  // Folders named like a PDF or a SIE file are neither: z3.si is still alone.
  std::filesystem::create_directory(dir / "folder.pdf");
  std::filesystem::create_directory(dir / "gammalt.si");
  ASSERT_OK_AND_ASSIGN(const Beside found, beside(dir / "z3.si"));
  EXPECT_EQ(names(found.pdf), (std::vector<std::string>{"Z31.pdf", "a.pdf", "b.pdf"}));
  EXPECT_EQ(names(found.other_case), (std::vector<std::string>{"C.PDF", "d.Pdf"}));
  EXPECT_TRUE(found.unpaired.empty());
  EXPECT_FALSE(found.shared_folder);
  EXPECT_EQ(found.pdf[1].path, files::in_folder(dir.path(), "a.pdf"));

  // A report whose folder is a file: the folder cannot be listed.
  EXPECT_FALSE(beside(dir / "notes.txt" / "z3.si"));
}

TEST(Beside, AReportAmongOthersTakesTheFilesNamedAfterItAndSeesTheRestUnpaired) {
  TempDir dir;
  for (const char* name : {"z3.si", "Z4.SI", "z3.pdf", "z3-kort.pdf", "z3-kvitto.PDF", "Z4.pdf",
                           "kvitto.pdf", "KASSA.PDF"}) {
    testing::write_file(dir / name, "x");
  }
  ASSERT_OK_AND_ASSIGN(const Beside z3, beside(dir / "z3.si"));
  EXPECT_EQ(names(z3.pdf), (std::vector<std::string>{"z3-kort.pdf", "z3.pdf"}));
  EXPECT_EQ(names(z3.other_case), (std::vector<std::string>{"z3-kvitto.PDF"}));
  EXPECT_EQ(names(z3.unpaired), (std::vector<std::string>{"KASSA.PDF", "kvitto.pdf"}));
  EXPECT_TRUE(z3.shared_folder);
  ASSERT_OK_AND_ASSIGN(const Beside z4, beside(dir / "Z4.SI"));
  EXPECT_EQ(names(z4.pdf), (std::vector<std::string>{"Z4.pdf"}));
  EXPECT_TRUE(z4.other_case.empty());

  // The report named on the command line counts as one of the folder even when its name is not
  // a SIE file's, so kvitto.pdf stops being the lone report's.
  TempDir other;
  for (const char* name : {"z3.si", "rapport.txt", "kvitto.pdf"}) {
    testing::write_file(other / name, "x");
  }
  ASSERT_OK_AND_ASSIGN(const Beside text_report, beside(other / "rapport.txt"));
  EXPECT_TRUE(text_report.pdf.empty());
  EXPECT_EQ(names(text_report.unpaired), (std::vector<std::string>{"kvitto.pdf"}));
  // A spelling of a listed report (as Windows finds Z1.si under Z1.SI) is that report, not a
  // second one: the report stays alone and keeps every file.
  TempDir spelled;
  for (const char* name : {"Z1.si", "Z1.pdf", "kvitto.pdf"}) {
    testing::write_file(spelled / name, "x");
  }
  ASSERT_OK_AND_ASSIGN(const Beside z1, beside(spelled / "Z1.SI"));
  EXPECT_EQ(names(z1.pdf), (std::vector<std::string>{"Z1.pdf", "kvitto.pdf"}));
  EXPECT_FALSE(z1.shared_folder);
  // A report without .si beside Z1.si has the same stem, but is another file: the files named
  // after Z1 go to neither.
  testing::write_file(spelled / "Z1", "x");
  ASSERT_OK_AND_ASSIGN(const Beside no_extension, beside(spelled / "Z1"));
  EXPECT_TRUE(no_extension.pdf.empty());
  EXPECT_EQ(names(no_extension.unpaired), (std::vector<std::string>{"Z1.pdf", "kvitto.pdf"}));
  std::filesystem::remove(spelled / "Z1");
#ifndef _WIN32
  // A SIE file that cannot be examined (a link to itself) is a report all the same: Z1 is no
  // longer alone, and kvitto.pdf is nobody's.
  std::filesystem::create_symlink("Z2.si", spelled / "Z2.si");
  ASSERT_OK_AND_ASSIGN(const Beside beside_loop, beside(spelled / "Z1.si"));
  EXPECT_EQ(names(beside_loop.pdf), (std::vector<std::string>{"Z1.pdf"}));
  EXPECT_EQ(names(beside_loop.unpaired), (std::vector<std::string>{"kvitto.pdf"}));
#endif
}

// In a folder of several reports a file goes to the one report its name begins with, and never
// to two.
TEST(Pair, EachFileGoesToTheReportWhoseNameItBeginsWith) {
  Folder folder;
  folder.dir = "kassa";
  const std::vector<std::string> reports{"Z0042.si",   "Z0043.SI", "Z1.si", "Z1-b.si",
                                         "kassa 2.si", "K.si",     "K-1.si", "K-1.Si"};
  for (const std::string& report : reports) {
    folder.add(report);
  }
  struct Case {
    std::string file;
    std::string report;  // "" when it goes to none
  };
  const Case cases[] = {
      {"Z0042.pdf", "Z0042.si"},
      {"Z0042-kvitto.pdf", "Z0042.si"},
      {"Z0042 kort.pdf", "Z0042.si"},
      {"Z0042_1.pdf", "Z0042.si"},
      {"Z0042.kvitto.pdf", "Z0042.si"},
      {"Z0042.PDF", "Z0042.si"},  // its own, left out for its letter case
      {"Z00421.pdf", ""},
      {"Z0042kvitto.pdf", ""},
      {"z0042.pdf", ""},          // names are compared byte for byte
      {"Z0043.pdf", "Z0043.SI"},  // ".SI" in capitals is a stem's end too
      {"Z1.pdf", "Z1.si"},
      {"Z1-c.pdf", "Z1.si"},
      {"Z1-bc.pdf", "Z1.si"},
      // Both Z1 and Z1-b begin these names: the longer stem wins.
      {"Z1-b.pdf", "Z1-b.si"},
      {"Z1-b-kvitto.pdf", "Z1-b.si"},
      {"Z1-b kort.Pdf", "Z1-b.si"},
      {"kassa 2.pdf", "kassa 2.si"},
      {"kassa.pdf", ""},
      // Two reports have the stem K-1: their files are nobody's, not K's either.
      {"K-1.pdf", ""},
      {"K-1-kvitto.pdf", ""},
      {"K-2.pdf", "K.si"},
      {"kassarapport.pdf", ""},
      {"KVITTO.PDF", ""},
  };
  for (const Case& c : cases) {
    folder.add(c.file);
  }
  // A name that is no PDF file's is not part of the listing.
  folder.add("Z0042.txt");
  const Pairing pairing = pair(folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> holders;
    for (const std::string& report : reports) {
      const Beside files = pairing.of(report);
      EXPECT_TRUE(files.shared_folder);
      for (const auto* list : {&files.pdf, &files.other_case}) {
        for (const Candidate& file : *list) {
          if (file.name == c.file) {
            holders.push_back(report);
            EXPECT_EQ(list == &files.other_case, is_pdf_name_in_other_case(c.file));
            EXPECT_EQ(file.path, files::in_folder("kassa", c.file));
          }
        }
      }
    }
    const bool unpaired = std::ranges::count(names(pairing.unpaired), c.file) == 1;
    EXPECT_EQ(holders, c.report.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{c.report});
    EXPECT_EQ(unpaired, c.report.empty());
  }
  // Nothing else is unpaired (the .txt file above is no PDF file).
  EXPECT_EQ(pairing.unpaired.size(),
            std::ranges::count_if(cases, [](const Case& c) { return c.report.empty(); }));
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
            "  (inget kommando att klistra in: ett namn på raden går inte att skriva säkert på en "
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
