// The stand-in service's own protocol, observed the way the programs observe it: over HTTP(S)
// from a client, and in the state it keeps.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kalvero::testing {
namespace {

using nlohmann::json;

httplib::Headers bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

json voucher_document(const std::string& series, const std::string& date, const json& rows) {
  return {{"Voucher",
           {{"VoucherSeries", series},
            {"TransactionDate", date},
            {"Description", "Dagskassa"},
            {"VoucherRows", rows}}}};
}

json balanced_rows(double amount = 100.0) {
  return json::array({{{"Account", 1910}, {"Debit", amount}}, {{"Account", 3010}, {"Credit", amount}}});
}

httplib::Result post_voucher(const Sandbox& sandbox, const std::string& token, int year,
                             const json& document) {
  auto client = sandbox.client();
  return client.Post(fmt::format("/3/vouchers?financialyear={}", year), bearer(token),
                     document.dump(), "application/json");
}

TEST(SandboxStart, IssuedTokensReachTheApi) {
  auto sandbox = Sandbox::start();
  const auto tokens = sandbox.issue_tokens("Kafé");
  EXPECT_EQ(tokens.company, "Kafé");
  EXPECT_EQ(tokens.scope, all_scopes);
  auto client = sandbox.client();
  const auto years = client.Get("/3/financialyears", bearer(tokens.access_token));
  ASSERT_TRUE(years);
  EXPECT_EQ(years->status, 200);
  EXPECT_EQ(json::parse(years->body).at("FinancialYears").size(), 4u);
  const auto created = post_voucher(sandbox, tokens.access_token, 1,
                                    voucher_document("Z", "2024-05-01", balanced_rows()));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << created->body;
  EXPECT_EQ(sandbox.state().at("vouchers").size(), 1u);
  EXPECT_EQ(sandbox.stop(), 0);
}

}  // namespace
}  // namespace kalvero::testing
