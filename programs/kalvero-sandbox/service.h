// The stand-in accounting service: authorization server, REST API and the control endpoints that
// tests use to plan faults, hold requests and read what the service holds.
#pragma once

#include "faults.h"
#include "state.h"

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kalvero::sandbox {

enum class Consent { ask, approve, deny };

struct Config {
  std::filesystem::path state_dir;
  int port = 0;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls;  // cert, key
  std::int64_t token_lifetime = 3600;
  Consent consent = Consent::ask;
  std::string client_id = "sandbox-client";
  std::string client_secret = "sandbox-secret";
  std::optional<std::string> redirect_uri;  // none: any http loopback address is accepted
  std::vector<Year> years;                  // given to every new company
  bool verbose = false;                     // one line per request on standard error
};

// Financial years Id 1..4 for the calendar years 2024..2027.
std::vector<Year> default_years();

// "ID:FROM:TO,ID:FROM:TO" (empty: no years), or what is wrong with it.
std::expected<std::vector<Year>, std::string> parse_years(std::string_view text);

class Service {
 public:
  Service(Config config, State state, std::string base_url);

  // Registers every route and hook on the server.
  void install(httplib::Server& server);

  // Lets held requests go; called when the server stops.
  void shutdown();

  // Called (once) when a client asks the service to stop.
  std::function<void()> on_shutdown_request;

 private:
  struct Caller {
    std::int64_t company = 0;
    std::string scope;
  };
  struct PendingConsent {
    std::string redirect_uri;
    std::string scope;
    std::optional<std::string> state;
    std::optional<std::string> company;
  };

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  Handler with_faults(Handler carry_out);
  httplib::Server::HandlerResponse before_routing(const httplib::Request& req,
                                                  httplib::Response& res);

  // OAuth
  void auth_page(const httplib::Request& req, httplib::Response& res);
  void decide(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res);
  bool redirect_allowed(const std::string& uri) const;
  void redirect_with_consent(httplib::Response& res, const PendingConsent& pending, bool approved);

  // REST
  std::optional<Caller> authorize(const httplib::Request& req, httplib::Response& res,
                                  std::string_view scope);
  void financial_years(const httplib::Request& req, httplib::Response& res);
  void post_voucher(const httplib::Request& req, httplib::Response& res);
  void post_inbox(const httplib::Request& req, httplib::Response& res);
  void post_connection(const httplib::Request& req, httplib::Response& res);

  // Control
  void control_fault(const httplib::Request& req, httplib::Response& res);
  void control_wait(const httplib::Request& req, httplib::Response& res);
  void control_release(const httplib::Request& req, httplib::Response& res);
  void control_issue(const httplib::Request& req, httplib::Response& res);
  void control_revoke(const httplib::Request& req, httplib::Response& res);

  // Issues a new token pair for the company (state lock held) and returns the two tokens.
  std::pair<std::string, std::string> issue_pair(std::int64_t company, const std::string& scope,
                                                 std::int64_t lifetime, const std::string& origin);
  // Writes the state file (state lock held); false and a 500 answer when that failed.
  bool persist(httplib::Response& res);

  Config config_;
  std::string base_url_;
  std::filesystem::path state_file_;

  std::mutex mutex_;  // guards state_, pending_, plain_connections_
  State state_;
  std::map<std::string, PendingConsent> pending_;
  std::set<std::pair<std::string, int>> plain_connections_;

  Faults faults_;
  Stalls stalls_;
  std::once_flag shutdown_once_;
};

}  // namespace kalvero::sandbox
