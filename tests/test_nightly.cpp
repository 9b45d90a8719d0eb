// The nightly walk's inputs: the settings file read as data, and the Z reports found below a
// folder.
#include "nightly.h"

#include "files.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kalvero::nightly {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// An absolute path of this system in the settings file's text.
#ifdef _WIN32
std::string absolute(const std::string& tail) { return "C:\\" + tail; }
#else
std::string absolute(const std::string& tail) { return "/" + tail; }
#endif

std::vector<std::pair<std::string, std::string>> company_folders(const Settings& settings) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& at : settings.folders) {
    out.emplace_back(at.company, files::path_text(at.folder));
  }
  return out;
}

TEST(NightlySettings, ValuesAreTakenAsWrittenWithBomCrlfAndComments) {
  // Spaces, "=", quotes and shell syntax are part of a value; a company has two folders.
  const std::string odd_company = " \"$(touch pwned)\" = `id` ";
  const std::string text = "\xEF\xBB\xBF# nattlig leverans\r\n"
                           "KALVERO_KEYS=" + absolute("etc/keys.json") + "\r\n"
                           "\n"
                           "KALVERO_TOKENS=" + absolute("var/tokens med mellanslag.json") + "\n"
                           "KALVERO_JOURNAL=" + absolute("var/deliveries.db") + "\n"
                           "COMPANY=Kafé Åkerö AB\n"
                           "FOLDER=" + absolute("kassa a") + "\n"
                           "COMPANY=" + odd_company + "\n"
                           "FOLDER=" + absolute("kassa b") + "\n"
                           "FOLDER=" + absolute("kassa a/djup") + "\n"
                           "# sista raden utan radslut\n"
                           "COMPANY=Sist AB\r\nFOLDER=" + absolute("sist");
  const auto settings = parse_settings(text, "nightly.env");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(files::path_text(settings->keys), absolute("etc/keys.json"));
  EXPECT_EQ(files::path_text(settings->tokens), absolute("var/tokens med mellanslag.json"));
  EXPECT_EQ(files::path_text(settings->journal), absolute("var/deliveries.db"));
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Kafé Åkerö AB", absolute("kassa a")},
      {odd_company, absolute("kassa b")},
      {odd_company, absolute("kassa a/djup")},
      {"Sist AB", absolute("sist")},
  };
  EXPECT_EQ(company_folders(*settings), expected);
}

TEST(NightlySettings, AnUnusableFileNamesTheLineAndWhatIsWrong) {
  const std::string locations = "KALVERO_KEYS=" + absolute("k") + "\nKALVERO_TOKENS=" +
                                absolute("t") + "\nKALVERO_JOURNAL=" + absolute("j") + "\n";
  const std::string folder = "FOLDER=" + absolute("kassa") + "\n";
  struct Case {
    std::string name;
    std::string settings;
    std::string error;  // after "x.env"
  };
  const Case cases[] = {
      {"a location missing",
       "KALVERO_KEYS=" + absolute("k") + "\nKALVERO_TOKENS=" + absolute("t") + "\nCOMPANY=A\n" + folder,
       ": KALVERO_JOURNAL saknas"},
      {"a relative location", "KALVERO_KEYS=" + absolute("k") + "\nKALVERO_TOKENS=secrets/tokens.json\n",
       ": rad 2: KALVERO_TOKENS måste vara en absolut sökväg"},
#ifdef _WIN32
      {"a path without its drive", "KALVERO_KEYS=\\kalvero\\keys.json\n",
       ": rad 1: KALVERO_KEYS måste vara en absolut sökväg"},
      {"a drive without its root", "KALVERO_KEYS=C:keys.json\n",
       ": rad 1: KALVERO_KEYS måste vara en absolut sökväg"},
      {"a server without a share", "KALVERO_KEYS=\\\\kassadatorn\n",
       ": rad 1: KALVERO_KEYS måste vara en absolut sökväg"},
      {"a share path of the device namespace", "KALVERO_KEYS=\\\\.\\COM1\n",
       ": rad 1: KALVERO_KEYS måste vara en absolut sökväg"},
#endif
      {"an empty location", "KALVERO_KEYS=\n", ": rad 1: KALVERO_KEYS måste vara en absolut sökväg"},
      {"a location twice", locations + "KALVERO_KEYS=" + absolute("k2") + "\n",
       ": rad 4: KALVERO_KEYS står redan på en tidigare rad"},
      {"no company", locations, ": inget företag (COMPANY) angivet"},
      {"a folder before any company", locations + folder,
       ": rad 4: FOLDER måste stå efter en COMPANY-rad"},
      {"a company without folders", locations + "COMPANY=A\nCOMPANY=B\n" + folder,
       ": rad 5: företaget ovanför har ingen FOLDER"},
      {"the last company without folders", locations + "COMPANY=A\n" + folder + "COMPANY=B\n",
       ": sista företaget har ingen FOLDER"},
      {"an empty company", locations + "COMPANY=\n" + folder, ": rad 4: COMPANY saknar namn"},
      {"a relative folder", locations + "COMPANY=A\nFOLDER=kassa\n",
       ": rad 5: FOLDER måste vara en absolut sökväg"},
      {"an unknown key", locations + "COMPANY=A\nFOLDERS=" + absolute("kassa") + "\n",
       ": rad 5: okänd nyckel \"FOLDERS\""},
      {"a key with spaces", locations + "COMPANY=A\n FOLDER=" + absolute("kassa") + "\n",
       ": rad 5: okänd nyckel \" FOLDER\""},
      {"a key in small letters", locations + "company=A\n", ": rad 4: okänd nyckel \"company\""},
      {"a line without a key", locations + "Kafé Åkerö AB\n", ": rad 4: väntade NYCKEL=VÄRDE"},
      {"a company in Latin-1", locations + "COMPANY=Kaf\xE9 AB\n" + folder,
       ": rad 4: raden är inte giltig UTF-8 - spara filen som UTF-8"},
      {"a control character in a key", locations + "COMPANY=A\nFOL\x1b[2JDER=x\n",
       ": rad 5: okänd nyckel \"FOL\\u{1b}[2JDER\""},
      {"only the example's comments",
       "# Fyll i:\n#KALVERO_KEYS=" + absolute("k") + "\n#COMPANY=Kafé\n\n",
       ": inga inställningar - fyll i KALVERO_KEYS, KALVERO_TOKENS och KALVERO_JOURNAL (absoluta "
       "sökvägar) och minst en COMPANY-rad med en FOLDER-rad under sig, som exemplen i filen "
       "visar"},
      {"an empty file", "", ": inga inställningar - fyll i KALVERO_KEYS, KALVERO_TOKENS och "
       "KALVERO_JOURNAL (absoluta sökvägar) och minst en COMPANY-rad med en FOLDER-rad under "
       "sig, som exemplen i filen visar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = parse_settings(c.settings, "x.env");
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(), "x.env" + c.error);
  }
}

TEST(NightlySettings, AFileThatCannotBeReadIsNamed) {
  TempDir dir;
  const fs::path missing = dir / "finns-inte.env";
  const auto settings = read_settings(missing);
  ASSERT_FALSE(settings);
  EXPECT_TRUE(settings.error().starts_with("kan inte läsa inställningsfilen " +
                                           files::display(missing) + ": "))
      << settings.error();
}

// The example settings file that the package (and on Windows the installer) puts in place is
// refused until its example lines are taken into use, and is then a valid file.
TEST(NightlySettings, TheShippedExampleIsRefusedUntilFilledIn) {
#ifdef _WIN32
  const fs::path example = testing::source_dir() / "packaging/windows/nightly.env";
#else
  const fs::path example = testing::source_dir() / "packaging/nightly.env";
#endif
  const std::string shipped = testing::read_file(example);
  const auto as_shipped = parse_settings(shipped, "nightly.env");
  ASSERT_FALSE(as_shipped);
  EXPECT_TRUE(as_shipped.error().starts_with("nightly.env: inga inställningar - fyll i "))
      << as_shipped.error();

  // Every commented KEY=VALUE line taken into use.
  std::string filled;
  std::size_t start = 0;
  while (start < shipped.size()) {
    std::size_t end = shipped.find('\n', start);
    end = end == std::string::npos ? shipped.size() : end + 1;
    std::string line = shipped.substr(start, end - start);
    if (line.size() > 1 && line[0] == '#' && line[1] >= 'A' && line[1] <= 'Z' &&
        line.find('=') != std::string::npos) {
      line.erase(0, 1);
    }
    filled += line;
    start = end;
  }
  const auto taken = parse_settings(filled, "nightly.env");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->folders.size(), 2u);
}

// ---------------------------------------------------------------------------------------------

std::string relative_text(const fs::path& path, const fs::path& base) {
  return files::path_text(path.lexically_relative(base).generic_string());
}

std::vector<std::string> relative_paths(const Reports& reports, const fs::path& base) {
  std::vector<std::string> out;
  for (const Report& report : reports.reports) {
    out.push_back(relative_text(report.path, base));
  }
  return out;
}

std::vector<std::string> relative_paths(const std::vector<attachments::Candidate>& files,
                                        const fs::path& base) {
  std::vector<std::string> out;
  for (const attachments::Candidate& file : files) {
    out.push_back(relative_text(file.path, base));
  }
  return out;
}

TEST(NightlyReports, EverySieFileBelowTheFolderInByteOrder) {
  TempDir dir;
  for (const char* file : {"kassa/2025-03-15/z2.Si", "kassa/2025-03-14/Z1.si",
                           "kassa/2025-03-14/kassarapport.pdf", "kassa/notes.txt",
                           "kassa/djup/mapp/z0.SI", "kassa/B.si", "kassa/a.si", "kassa/.si",
                           "kassa/z.sie", "kassa/z.s", "kassa/Z9.si.bak"}) {
    fs::create_directories((dir / file).parent_path());
    testing::write_file(dir / file, "");
  }
  fs::create_directories(dir / "kassa/folder.si");
  const Reports reports = reports_below(dir / "kassa");
  EXPECT_FALSE(reports.error) << *reports.error;
  const std::vector<std::string> expected{"2025-03-14/Z1.si", "2025-03-15/z2.Si", "B.si", "a.si",
                                          "djup/mapp/z0.SI"};
  EXPECT_EQ(relative_paths(reports, dir / "kassa"), expected);
  // Each path is the folder as given joined with the parts below it.
  ASSERT_FALSE(reports.reports.empty());
  EXPECT_EQ(reports.reports.front().path, dir / "kassa" / "2025-03-14" / "Z1.si");
}

// Each folder is listed once, and its files are shared out among its reports as a send of
// each would share them: a report alone takes every PDF file of its folder, reports side by side
// take the files named after them.
TEST(NightlyReports, EachReportComesWithTheFilesOfItsOwnFolderThatPairWithIt) {
  TempDir dir;
  for (const char* file :
       {"kassa/2025-03-14/Z1.si", "kassa/2025-03-14/kassarapport.pdf", "kassa/2025-03-14/Z1.PDF",
        "kassa/platt/Z2.si", "kassa/platt/Z2.pdf", "kassa/platt/Z2-kort.pdf",
        "kassa/platt/Z20.SI", "kassa/platt/Z20 kvitto.pdf", "kassa/platt/kvitto.pdf",
        "kassa/platt/KVITTO2.PDF", "kassa/platt/Z3.si", "kassa/bara-pdf/lös.pdf"}) {
    fs::create_directories((dir / file).parent_path());
    testing::write_file(dir / file, "");
  }
  const Reports found = reports_below(dir / "kassa");
  EXPECT_FALSE(found.error) << *found.error;
  struct Expected {
    std::string report;
    std::vector<std::string> pdf;
    std::vector<std::string> other_case;
  };
  const std::vector<Expected> expected{
      {"2025-03-14/Z1.si", {"2025-03-14/kassarapport.pdf"}, {"2025-03-14/Z1.PDF"}},
      {"platt/Z2.si", {"platt/Z2-kort.pdf", "platt/Z2.pdf"}, {}},
      {"platt/Z20.SI", {"platt/Z20 kvitto.pdf"}, {}},
      {"platt/Z3.si", {}, {}},
  };
  ASSERT_EQ(relative_paths(found, dir / "kassa"),
            (std::vector<std::string>{"2025-03-14/Z1.si", "platt/Z2.si", "platt/Z20.SI",
                                      "platt/Z3.si"}));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].report);
    const Report& report = found.reports[i];
    ASSERT_TRUE(report.files);
    EXPECT_EQ(relative_paths(report.files->pdf, dir / "kassa"), expected[i].pdf);
    EXPECT_EQ(relative_paths(report.files->other_case, dir / "kassa"), expected[i].other_case);
    // The folder's unpaired files are named once, by the walk, not with each report.
    EXPECT_TRUE(report.files->unpaired.empty());
  }
  // A folder without reports holds no report's files.
  EXPECT_EQ(relative_paths(found.unpaired, dir / "kassa"),
            (std::vector<std::string>{"platt/KVITTO2.PDF", "platt/kvitto.pdf"}));
}

TEST(NightlyReports, AFolderThatCannotBeReadIsTheErrorAndNoReports) {
  TempDir dir;
  const Reports reports = reports_below(dir / "finns-inte");
  EXPECT_TRUE(reports.reports.empty());
  ASSERT_TRUE(reports.error);
  EXPECT_TRUE(reports.error->starts_with(files::display(dir / "finns-inte") + ": "))
      << *reports.error;
}

#ifndef _WIN32
TEST(NightlyReports, LinksBelowTheFolderAreNotWalkedButLinkedFilesAreReports) {
  TempDir dir;
  testing::write_file(dir / "annan/z8.si", "");
  testing::write_file(dir / "annan/z7.si", "");
  fs::create_directories(dir / "kassa");
  testing::write_file(dir / "kassa/z1.si", "");
  fs::create_symlink(dir / "annan", dir / "kassa/länk-till-mapp");
  fs::create_symlink(dir / "annan/z7.si", dir / "kassa/länkad.si");
  fs::create_symlink(dir / "borta.si", dir / "kassa/trasig.si");
  // The folder itself may be reached through a link.
  fs::create_symlink(dir / "kassa", dir / "genväg");

  // A link to a PDF file is one; a link to a folder named like one is not.
  testing::write_file(dir / "annan/kvitto.pdf", "");
  fs::create_symlink(dir / "annan/kvitto.pdf", dir / "kassa/z1-kvitto.pdf");
  fs::create_directory_symlink(dir / "annan", dir / "kassa/z1-mapp.pdf");

  const Reports reports = reports_below(dir / "genväg");
  EXPECT_FALSE(reports.error) << *reports.error;
  const std::vector<std::string> expected{"länkad.si", "z1.si"};
  EXPECT_EQ(relative_paths(reports, dir / "genväg"), expected);
  ASSERT_TRUE(reports.reports[1].files);
  EXPECT_EQ(relative_paths(reports.reports[1].files->pdf, dir / "genväg"),
            std::vector<std::string>{"z1-kvitto.pdf"});

  // A report that cannot be examined (a link to itself) is not sent, but z1.si is not alone
  // beside it: kvitto.pdf, named after neither, is nobody's.
  testing::write_file(dir / "slinga/z1.si", "");
  testing::write_file(dir / "slinga/kvitto.pdf", "");
  fs::create_symlink("z2.si", dir / "slinga/z2.si");
  const Reports looped = reports_below(dir / "slinga");
  EXPECT_EQ(relative_paths(looped, dir / "slinga"), std::vector<std::string>{"z1.si"});
  ASSERT_TRUE(looped.reports[0].files);
  EXPECT_TRUE(looped.reports[0].files->pdf.empty());
  EXPECT_EQ(relative_paths(looped.unpaired, dir / "slinga"),
            std::vector<std::string>{"kvitto.pdf"});
}
#endif

}  // namespace
}  // namespace kalvero::nightly
