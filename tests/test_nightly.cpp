// The nightly walk's inputs: the settings file read as data, and the Z reports found below a
// folder.
#include "nightly.h"

#include "files.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
       "KALVERO_KEYS=" + absolute("k") + "\nKALVERO_TOKENS=" + absolute("t") + "\nCOMPANY=A\n" +
           folder,
       ": KALVERO_JOURNAL saknas"},
      {"a relative location",
       "KALVERO_KEYS=" + absolute("k") + "\nKALVERO_TOKENS=secrets/tokens.json\n",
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
      {"an empty location", "KALVERO_KEYS=\n",
       ": rad 1: KALVERO_KEYS måste vara en absolut sökväg"},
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
      // The system would read the path or the name only up to the NUL byte.
      {"a NUL byte in a folder",
       locations + "COMPANY=A\nFOLDER=" + absolute("kassa") + std::string(1, '\0') + "/x\n",
       ": rad 5: raden innehåller en NUL-byte - inställningsfilen ska vara text (UTF-8)"},
      {"a NUL byte in a company",
       locations + "COMPANY=Kafé" + std::string(1, '\0') + "Bar AB\n" + folder,
       ": rad 4: raden innehåller en NUL-byte - inställningsfilen ska vara text (UTF-8)"},
      {"a NUL byte in a comment", std::string("#") + '\0' + "\n" + locations,
       ": rad 1: raden innehåller en NUL-byte - inställningsfilen ska vara text (UTF-8)"},
      {"only the example's comments",
       "# Fyll i:\n#KALVERO_KEYS=" + absolute("k") + "\n#COMPANY=Kafé\n\n",
       ": inga inställningar - fyll i KALVERO_KEYS, KALVERO_TOKENS och KALVERO_JOURNAL (absoluta "
       "sökvägar) och minst en COMPANY-rad med en FOLDER-rad under sig, som exemplen i filen "
       "visar"},
      {"an empty file", "",
       ": inga inställningar - fyll i KALVERO_KEYS, KALVERO_TOKENS och "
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

// A settings file is a few lines of text: what is not a regular file is refused before anything
// is read from it (a FIFO without a writer would wait for ever, /dev/zero never ends), and so is
// a file larger than the limit. read_locations, which --settings of every command uses, is the
// same reader and says the same.
TEST(NightlySettings, OnlyASmallRegularFileOfTextIsReadByEitherReader) {
  TempDir dir;
  const std::string valid = "KALVERO_KEYS=" + absolute("k") + "\nKALVERO_TOKENS=" + absolute("t") +
                            "\nKALVERO_JOURNAL=" + absolute("j") +
                            "\nCOMPANY=A\nFOLDER=" + absolute("kassa") + "\n";
  // The valid lines and a comment line, `size` bytes in all.
  const auto padded = [&](std::uint64_t size) {
    std::string text = valid + "#";
    text.append(static_cast<std::size_t>(size) - text.size() - 1, 'x');
    return text + "\n";
  };
  testing::write_file(dir / "precis.env", padded(settings_limit));
  testing::write_file(dir / "för-stor.env", padded(settings_limit + 1));
  // read_locations passes COMPANY lines over, but not a NUL byte on one.
  testing::write_file(dir / "noll.env",
                      valid + "COMPANY=B" + '\0' + "C\nFOLDER=" + absolute("b") + "\n");
  fs::create_directories(dir / "mapp.env");

  const auto cannot_read = [](const fs::path& file, const std::string& reason) {
    return "kan inte läsa inställningsfilen " + files::display(file) + ": " + reason;
  };
  struct Case {
    std::string name;
    fs::path file;
    std::string error;
  };
  std::vector<Case> cases{
      {"larger than the limit", dir / "för-stor.env",
       cannot_read(dir / "för-stor.env", "större än 1 MiB")},
      {"a folder", dir / "mapp.env",
       cannot_read(dir / "mapp.env", files::system_error(EISDIR).text)},
      {"a NUL byte", dir / "noll.env",
       files::display(dir / "noll.env") +
           ": rad 6: raden innehåller en NUL-byte - inställningsfilen ska vara text (UTF-8)"},
  };
  const std::string not_regular = "inte en vanlig fil (en FIFO, en socket eller en enhet)";
#ifdef _WIN32
  // NUL with any extension is the device there.
  cases.push_back({"a device name", dir / "nul.env", cannot_read(dir / "nul.env", not_regular)});
#else
  ASSERT_EQ(::mkfifo((dir / "fifo.env").c_str(), 0600), 0);
  cases.push_back(
      {"a FIFO without a writer", dir / "fifo.env", cannot_read(dir / "fifo.env", not_regular)});
  cases.push_back({"a device without end", "/dev/zero", cannot_read("/dev/zero", not_regular)});
  // A link is judged by what it leads to.
  fs::create_symlink("/dev/zero", dir / "länk.env");
  cases.push_back(
      {"a link to a device", dir / "länk.env", cannot_read(dir / "länk.env", not_regular)});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = read_settings(c.file);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(), c.error);
    const auto locations = read_locations(c.file);
    ASSERT_FALSE(locations);
    EXPECT_EQ(locations.error(), c.error);
  }

  // A file of exactly the limit is read whole.
  const auto at_limit = read_settings(dir / "precis.env");
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(company_folders(*at_limit),
            (std::vector<std::pair<std::string, std::string>>{{"A", absolute("kassa")}}));
  const auto at_limit_locations = read_locations(dir / "precis.env");
  ASSERT_TRUE(at_limit_locations) << at_limit_locations.error();
  EXPECT_EQ(files::path_text(at_limit_locations->journal), absolute("j"));
}

// Every report in a folder of two companies would be posted to both: the file is refused,
// naming both lines, wherever the folders really are (links and "." or ".." resolved; a folder
// that is not there, such as a share not mounted, as written).
TEST(NightlySettings, AFolderOfTwoCompaniesIsRefusedNamingBothLines) {
  TempDir dir;
  fs::create_directories(dir / "kassa/a/dag");
  fs::create_directories(dir / "kassa/ab");
  fs::create_directories(dir / "kassa/b");
  const std::string base = files::path_text(dir.path());
  const std::string locations = "KALVERO_KEYS=" + absolute("k") +
                                "\nKALVERO_TOKENS=" + absolute("t") +
                                "\nKALVERO_JOURNAL=" + absolute("j") + "\n";
  struct Case {
    std::string name;
    std::string first;     // Kafé AB's folder, on line 5
    std::string second;    // Bar HB's folder, on line 7
    std::string relation;  // empty: the file is valid
  };
  std::vector<Case> cases{
      {"the same folder", base + "/kassa/a", base + "/kassa/a", "är samma mapp som"},
      {"the same folder written otherwise", base + "/kassa/a", base + "/kassa/b/../a/",
       "är samma mapp som"},
      {"a folder inside the other", base + "/kassa/a", base + "/kassa/a/dag", "ligger i"},
      {"a folder holding the other", base + "/kassa/a/dag", base + "/kassa", "innehåller"},
      {"folders that are not there, as written", absolute("inte-monterad/x"),
       absolute("inte-monterad/x/y"), "ligger i"},
      {"a name that begins like the other's", base + "/kassa/a", base + "/kassa/ab", ""},
      {"folders apart", base + "/kassa/a", base + "/kassa/b", ""},
  };
#ifdef _WIN32
  cases.push_back({"the same folder in other letter case", base + "/kassa/a", base + "/KASSA/A",
                   "är samma mapp som"});
#else
  fs::create_directory_symlink(dir / "kassa/a", dir / "genväg");
  cases.push_back({"a folder inside the other through a link", base + "/kassa/a",
                   base + "/genväg/dag", "ligger i"});
  cases.push_back(
      {"a link to the other", base + "/genväg", base + "/kassa/a", "är samma mapp som"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / "x.env", locations + "COMPANY=Kafé AB\nFOLDER=" + c.first +
                                           "\nCOMPANY=Bar HB\nFOLDER=" + c.second + "\n");
    const auto settings = read_settings(dir / "x.env");
    if (c.relation.empty()) {
      EXPECT_TRUE(settings) << settings.error();
      continue;
    }
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(), files::display(dir / "x.env") + ": rad 7: FOLDER " + c.second +
                                    " (Bar HB) " + c.relation + " FOLDER " + c.first +
                                    " på rad 5 (Kafé AB) - en Z-rapport där skulle bokföras hos "
                                    "båda företagen; ge varje företag egna mappar");
    // The locations alone do not need the folders.
    EXPECT_TRUE(read_locations(dir / "x.env"));
  }

  // One company's folders may overlap: the walk reads each folder once.
  testing::write_file(dir / "x.env",
                      locations + "COMPANY=Kafé AB\nFOLDER=" + base + "/kassa/a\nFOLDER=" + base +
                          "/kassa/a/dag\nFOLDER=" + base +
                          "/kassa\nCOMPANY=Bar HB\nFOLDER=" + absolute("bar") + "\n");
  const auto one_company = read_settings(dir / "x.env");
  EXPECT_TRUE(one_company) << one_company.error();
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
  EXPECT_TRUE(reports.unread.empty());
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
  EXPECT_TRUE(found.unread.empty());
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

// What a walk found, relative to `base`: each report, then each folder not read and why.
std::vector<std::string> walked(const Reports& found, const fs::path& base) {
  std::vector<std::string> out;
  for (const Report& report : found.reports) {
    out.push_back("rapport " + relative_text(report.path, base));
  }
  for (const UnreadFolder& unread : found.unread) {
    out.push_back("oläst " + relative_text(unread.folder, base) + ": " + unread.reason);
  }
  return out;
}

TEST(NightlyReports, AFolderThatCannotBeReadIsNamedWithNoReports) {
  TempDir dir;
  testing::write_file(dir / "en-fil", "");
  for (const char* folder : {"finns-inte", "en-fil"}) {
    SCOPED_TRACE(folder);
    const Reports reports = reports_below(dir / folder);
    EXPECT_TRUE(reports.reports.empty());
    ASSERT_EQ(reports.unread.size(), 1u);
    EXPECT_EQ(reports.unread[0].folder, dir / folder);
    EXPECT_FALSE(reports.unread[0].reason.empty());
  }
}

// Overlapping folders of one company (the same folder twice, one inside another, or one named
// otherwise) give each report once: to the first folder that reaches it.
TEST(NightlyWalk, FoldersOfOneCompanyThatOverlapGiveEachReportOnce) {
  TempDir dir;
  testing::write_file(dir / "kassa/d1/Z1.si", "");
  testing::write_file(dir / "kassa/d2/Z2.si", "");
  testing::write_file(dir / "annan/Z3.si", "");
  std::vector<CompanyFolder> folders{
      {"Kafé", dir / "kassa", 5}, {"Kafé", dir / "kassa/d2", 6},
      {"Kafé", dir / "kassa", 7}, {"Kafé", dir / "annan/../kassa/d1", 8},
      {"Kafé", dir / "annan", 9},
  };
#ifndef _WIN32
  fs::create_directory_symlink(dir / "kassa", dir / "genväg");
  folders.push_back({"Kafé", dir / "genväg", 10});
#endif
  Walk walk(folders);
  std::vector<std::vector<std::string>> found;
  for (const CompanyFolder& at : folders) {
    found.push_back(walked(walk.reports_below(at), dir.path()));
  }
  std::vector<std::vector<std::string>> expected{
      {"rapport kassa/d1/Z1.si", "rapport kassa/d2/Z2.si"}, {}, {}, {}, {"rapport annan/Z3.si"}};
#ifndef _WIN32
  expected.push_back({});
#endif
  EXPECT_EQ(found, expected);
}

#ifndef _WIN32
// `describe` run as a user whom the folders' permissions stop: `nobody`, in a child process,
// when the test runs as root (whom they do not stop); this process otherwise. Its text, or what
// kept it from running.
std::string as_unprivileged(const std::function<std::string()>& describe) {
  if (::geteuid() != 0) {
    return describe();
  }
  int report[2];
  if (::pipe(report) != 0) {
    return "no pipe";
  }
  const pid_t child = ::fork();
  if (child < 0) {
    return "no fork";
  }
  if (child == 0) {
    ::close(report[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(3);
    }
    const std::string text = describe();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "could not become nobody";
  }
  return text;
}

// Each folder that cannot be read is named with the system's reason, not only the first, and
// the reports in the folders beside them are all there.
TEST(NightlyWalk, EveryFolderThatCannotBeReadIsNamedAndTheReportsBesideThemKept) {
  TempDir dir;
  testing::write_file(dir / "kassa/z0.si", "");
  testing::write_file(dir / "kassa/låst-1/z1.si", "");
  testing::write_file(dir / "kassa/låst-2/z2.si", "");
  testing::write_file(dir / "kassa/öppen/z3.si", "");
  testing::write_file(dir / "kassa/öppen/z3.pdf", "");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "kassa/låst-1").c_str(), 0), 0);
  ASSERT_EQ(::chmod((dir / "kassa/låst-2").c_str(), 0), 0);

  const std::string found = as_unprivileged([&] {
    std::string text;
    const Reports reports = reports_below(dir / "kassa");
    for (const std::string& line : walked(reports, dir / "kassa")) {
      text += line + "\n";
    }
    // The report beside the folders that could not be read still has its file.
    if (reports.reports.size() == 2 && reports.reports[1].files) {
      text += "bilagor " + std::to_string(reports.reports[1].files->pdf.size()) + "\n";
    }
    return text;
  });
  ::chmod((dir / "kassa/låst-1").c_str(), 0755);
  ::chmod((dir / "kassa/låst-2").c_str(), 0755);
  const std::string denied = files::system_error(EACCES).text;
  EXPECT_EQ(found, "rapport z0.si\nrapport öppen/z3.si\noläst låst-1: " + denied +
                       "\noläst låst-2: " + denied + "\nbilagor 1\n");
}

// Day folders made as links are walked; each real folder once, by its own path where it has
// one without a link; a link back to a folder above is a loop, named and not followed. Links to
// files are taken as their target.
TEST(NightlyWalk, ALinkToAFolderIsFollowedOnceAndALoopIsNamed) {
  TempDir dir;
  testing::write_file(dir / "export/dag16/Z16.si", "");
  testing::write_file(dir / "export/dag16/kvitto.pdf", "");
  testing::write_file(dir / "kassa/2025-03-15/Z15.si", "");
  testing::write_file(dir / "kassa/2025-03-15/kassarapport.pdf", "");
  fs::create_directory_symlink(dir / "export/dag16", dir / "kassa/2025-03-16");
  // A second way to a folder of the walk, whose name comes first.
  fs::create_directory_symlink(dir / "kassa/2025-03-15", dir / "kassa/0-senaste");
  // Back to the folder itself and to the one above.
  fs::create_directory_symlink(".", dir / "kassa/själv");
  fs::create_directory_symlink(dir / "kassa", dir / "kassa/2025-03-15/tillbaka");
  // A link to a file is that file; a link to nothing is no report.
  testing::write_file(dir / "annan/z7.si", "");
  testing::write_file(dir / "annan/z1-kvitto.pdf", "");
  testing::write_file(dir / "kassa/z1.si", "");
  fs::create_symlink(dir / "annan/z7.si", dir / "kassa/länkad.si");
  fs::create_symlink(dir / "annan/z1-kvitto.pdf", dir / "kassa/z1-kvitto.pdf");
  fs::create_symlink(dir / "borta.si", dir / "kassa/trasig.si");
  // The folder itself may be reached through a link.
  fs::create_directory_symlink(dir / "kassa", dir / "genväg");

  const Reports found = reports_below(dir / "genväg");
  const std::string loop = ", en mapp ovanför den (en slinga av länkar) - läses inte en gång till";
  EXPECT_EQ(walked(found, dir / "genväg"),
            (std::vector<std::string>{
                "rapport 2025-03-15/Z15.si", "rapport 2025-03-16/Z16.si", "rapport länkad.si",
                "rapport z1.si",
                "oläst själv: leder tillbaka till " + files::display(dir / "genväg") + loop,
                "oläst 2025-03-15/tillbaka: leder tillbaka till " + files::display(dir / "genväg") +
                    loop}));
  // Each report with the files of the folder it was found in.
  const std::vector<std::vector<std::string>> pdf{
      {"2025-03-15/kassarapport.pdf"}, {"2025-03-16/kvitto.pdf"}, {}, {"z1-kvitto.pdf"}};
  ASSERT_EQ(found.reports.size(), pdf.size());
  for (std::size_t i = 0; i < pdf.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(found.reports[i].files);
    EXPECT_EQ(relative_paths(found.reports[i].files->pdf, dir / "genväg"), pdf[i]);
  }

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

// A link never takes one company's reports to another: a folder of another company's (its
// FOLDER, or a folder inside one) is not walked through a link, nor is a folder outside both
// that the other company's walk has read already. Each is named.
TEST(NightlyWalk, AFolderOfAnotherCompanyIsNotWalkedThroughALink) {
  TempDir dir;
  testing::write_file(dir / "kafe/Z1.si", "");
  testing::write_file(dir / "bar/Z2.si", "");
  testing::write_file(dir / "bar/dag/Z3.si", "");
  testing::write_file(dir / "ute/Z4.si", "");
  fs::create_directory_symlink(dir / "bar", dir / "kafe/till-bar");
  fs::create_directory_symlink(dir / "bar/dag", dir / "kafe/till-bar-dag");
  fs::create_directory_symlink(dir / "ute", dir / "kafe/ute");
  fs::create_directory_symlink(dir / "ute", dir / "bar/ute");
  // Back to the first company's folder, walked by then.
  fs::create_directory_symlink(dir / "kafe", dir / "bar/till-kafe");
  const std::vector<CompanyFolder> folders{{"Kafé", dir / "kafe", 5}, {"Bar", dir / "bar", 7}};
  Walk walk(folders);

  const std::string not_kafe =
      "hör till Bar (FOLDER " + files::display(dir / "bar") + " på rad 7) - läses inte för Kafé";
  EXPECT_EQ(walked(walk.reports_below(folders[0]), dir.path()),
            (std::vector<std::string>{"rapport kafe/Z1.si", "rapport kafe/ute/Z4.si",
                                      "oläst kafe/till-bar: " + not_kafe,
                                      "oläst kafe/till-bar-dag: " + not_kafe}));
  EXPECT_EQ(walked(walk.reports_below(folders[1]), dir.path()),
            (std::vector<std::string>{"rapport bar/Z2.si", "rapport bar/dag/Z3.si",
                                      "oläst bar/till-kafe: hör till Kafé (FOLDER " +
                                          files::display(dir / "kafe") +
                                          " på rad 5) - läses inte för Bar",
                                      "oläst bar/ute: samma mapp som " +
                                          files::display(dir / "kafe/ute") +
                                          ", som redan lästes för Kafé - läses inte för Bar"}));
}
#endif

}  // namespace
}  // namespace kalvero::nightly
