// `version` and `--version` of both programs, shipped and sandbox variants, run as built.
#include "testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero {
namespace {

using testing::ProcessOptions;
using testing::TempDir;

// Whether `text` is three numbers joined by points (1.0.0).
bool is_three_part_version(std::string_view text) {
  int parts = 0;
  while (true) {
    const auto point = text.find('.');
    const std::string_view part = text.substr(0, point);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    ++parts;
    if (point == std::string_view::npos) {
      return parts == 3;
    }
    text.remove_prefix(point + 1);
  }
}

std::string expected_line(const std::string& program) {
  const std::string commit = KALVERO_CONFIGURED_COMMIT;
  return program + " " + KALVERO_PROJECT_VERSION + (commit.empty() ? "" : " (git " + commit + ")") +
         "\n";
}

TEST(Version, EachProgramPrintsItsNameVersionAndCommit) {
  const std::string commit = KALVERO_CONFIGURED_COMMIT;
  if (std::filesystem::exists(testing::source_dir() / ".git")) {
    // Built from a checkout: the commit is known and is an abbreviated hash.
    EXPECT_TRUE(testing::is_lower_hex(commit, 12, 40)) << commit;
  }
  EXPECT_TRUE(is_three_part_version(KALVERO_PROJECT_VERSION)) << KALVERO_PROJECT_VERSION;

  struct Case {
    const char* binary;
    std::string name;
  };
  const Case programs[] = {
      {KALVERO_DELIVER_BIN, "kalvero-deliver"},
      {KALVERO_DELIVER_SANDBOX_BIN, "kalvero-deliver"},
      {KALVERO_SETUP_BIN, "kalvero-setup"},
      {KALVERO_SETUP_SANDBOX_BIN, "kalvero-setup"},
  };
  for (const Case& program : programs) {
    for (const std::string word : {"version", "--version"}) {
      SCOPED_TRACE(std::string(program.binary) + " " + word);
      TempDir dir;
      ProcessOptions options;
      options.cwd = dir.path();
      const auto result = testing::run_process(program.binary, {word}, options);
      EXPECT_EQ(result.out, expected_line(program.name));
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
      // Nothing is created for it: no journal, no secrets folder.
      EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
  }
}

TEST(Version, DeliverAnswersWithoutAJournalItCouldOpen) {
  TempDir dir;
  testing::write_file(dir / "not-a-folder", "x");
  // Each of these journals fails every other command before it looks at its command word.
  for (const std::string& journal :
       std::vector<std::string>{":memory:", "", (dir / "not-a-folder/deliveries.db").string()}) {
    SCOPED_TRACE(journal);
    ProcessOptions options;
    options.cwd = dir.path();
    options.env = {{"KALVERO_JOURNAL", journal}};
    const auto result = testing::run_process(KALVERO_DELIVER_BIN, {"--version"}, options);
    EXPECT_EQ(result.out, expected_line("kalvero-deliver"));
    EXPECT_EQ(result.status, 0);
    const auto list = testing::run_process(KALVERO_DELIVER_BIN, {"list"}, options);
    EXPECT_EQ(list.status, 1);
  }
}

}  // namespace
}  // namespace kalvero
