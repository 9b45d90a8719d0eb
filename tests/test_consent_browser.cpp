// kalvero-setup's consent flow with a real browser: headless Chromium opens the consent address
// that `connect` printed, follows the stand-in service's redirect to the program's loopback
// listener and shows the page the listener answers with. Needs /usr/bin/chromium (the
// "browser" group of scripts/setup.sh); without it the test is skipped.
#include "credentials.h"
#include "sandbox.h"
#include "testing.h"
#include "timestamp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kalvero {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ProcessOptions;
using testing::Sandbox;
using testing::SandboxOptions;
using testing::TempDir;

const fs::path chromium = "/usr/bin/chromium";

TEST(ConsentBrowser, ChromiumFollowsTheConsentToTheListenerAndTheTokensAreStored) {
  if (!fs::exists(chromium)) {
    GTEST_SKIP() << chromium << " is missing: install it with `bash scripts/setup.sh browser`";
  }
  TempDir dir;
  // Plain HTTP: the browser would not trust the test CA. The service approves at once, so the
  // consent page answers with the redirect to the listener.
  SandboxOptions service;
  service.consent = testing::SandboxConsent::approve;
  const Sandbox sandbox = Sandbox::start(service);
  const std::string redirect_uri =
      "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/callback";
  testing::write_keys_file(dir / "secrets/keys.json", sandbox, redirect_uri);

  ProcessOptions setup_options;
  setup_options.cwd = dir.path();
  setup_options.env = sandbox.env();
  auto connect = ChildProcess::start(KALVERO_SETUP_SANDBOX_BIN,
                                     {"connect", "Demo AB", "--scope", "bookkeeping"}, setup_options);
  const std::string waiting = connect.read_until("Väntar på svar på");
  const std::string consent_url = testing::indented_address(waiting, "http://");
  ASSERT_NE(consent_url, "") << waiting;

  ProcessOptions browser_options;
  browser_options.cwd = dir.path();
  browser_options.timeout = std::chrono::seconds(60);
  const auto browser = testing::run_process(
      chromium.string(),
      {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
       "--disable-component-update", "--disable-sync", "--no-first-run",
       "--user-data-dir=" + (dir / "chromium").string(), "--dump-dom", consent_url},
      browser_options);
  // Chromium's standard error is full of noise; it is shown only to explain a failure.
  EXPECT_NE(browser.out.find("Klart. Du kan stänga fönstret och gå tillbaka till terminalen."),
            std::string::npos)
      << "page:\n" << browser.out << "\nchromium status " << browser.status << ":\n" << browser.err;

  const auto result = connect.wait(std::chrono::seconds(60));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const std::string header = "Öppna den här adressen och godkänn kopplingen för Demo AB:\n\n  " +
                             consent_url + "\n\nVäntar på svar på " + redirect_uri + " ...\n";
  ASSERT_TRUE(result.out.starts_with(header)) << result.out;
  // The rest is the closing text around the validity instant.
  const std::string done = "\nKlart. Tokens sparade i secrets/tokens.json\n  giltiga till: ";
  const std::string scope = "\n  scope:        bookkeeping\n";
  const std::string_view tail = std::string_view(result.out).substr(header.size());
  ASSERT_TRUE(tail.starts_with(done) && tail.ends_with(scope) &&
              tail.size() > done.size() + scope.size())
      << result.out;
  const std::string valid_until(
      tail.substr(done.size(), tail.size() - done.size() - scope.size()));
  EXPECT_TRUE(testing::is_utc_stamp(valid_until)) << result.out;

  ASSERT_OK_AND_ASSIGN(const auto store,
                       credentials::TokenStore::load(dir / "secrets/tokens.json"));
  ASSERT_EQ(store.tenants.count("Demo AB"), 1u);
  const auto& tokens = store.tenants.at("Demo AB");
  EXPECT_EQ(valid_until,
            timestamp::format_rfc3339(tokens.expires_at, timestamp::Suffix::plus_zero));
  // The stored pair is the live one the service issued for this consent.
  auto client = sandbox.client();
  const auto years =
      client.Get("/3/financialyears", {{"Authorization", "Bearer " + tokens.access_token}});
  ASSERT_TRUE(years);
  EXPECT_EQ(years->status, 200);
  EXPECT_EQ(sandbox.requests("POST /oauth-v1/token"), 1);
}

}  // namespace
}  // namespace kalvero
