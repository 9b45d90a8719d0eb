// An in-process stand-in for the service's REST API and token endpoint over plain HTTP on
// 127.0.0.1, for tests that check the exact requests the client sends. Every request is
// recorded; the test decides every answer.
#pragma once

#include "credentials.h"
#include "testing.h"
#include "timestamp.h"

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kalvero::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query
  std::string authorization;
  std::string accept;
  std::string content_type;
  std::string body;
  int remote_port = -1;
  httplib::MultipartFormDataMap files;
};

struct Answer {
  int status = 200;
  std::string body;
};

class FakeService {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;

  FakeService() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    const auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method,
                       req.target,
                       req.get_header_value("Authorization"),
                       req.get_header_value("Accept"),
                       req.get_header_value("Content-Type"),
                       req.body,
                       req.remote_port,
                       req.files};
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
        handler = handler_;
      }
      const Answer answer = handler ? handler(seen) : Answer{404, ""};
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
    };
    server_.Get(".*", serve);
    server_.Post(".*", serve);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The server's stop() does nothing before it runs: a test that sends nothing could stop it
    // too early and then wait for it forever. Return only once it runs.
    while (!server_.is_running()) {
      std::this_thread::yield();
    }
  }

  ~FakeService() {
    server_.stop();
    thread_.join();
  }

  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void on_request(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Requests whose target starts with `prefix`.
  std::vector<SeenRequest> requests_to(std::string_view prefix) const {
    std::vector<SeenRequest> out;
    for (auto& r : requests()) {
      if (std::string_view(r.target).starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  Handler handler_;
};

// A keys file and a token store for one company in `dir`, and the service address in the
// environment that the sandbox build of the client reads.
struct ClientFiles {
  std::filesystem::path keys;
  std::filesystem::path tokens;
};

inline constexpr std::string_view test_client_secret = "hemlig-klient-nyckel-5501";

inline ClientFiles write_client_files(const std::filesystem::path& dir, const std::string& company,
                                      const credentials::Tokens& tokens) {
  ClientFiles files{dir / "keys.json", dir / "tokens.json"};
  write_file(files.keys, std::string(R"({"client_id":"klient-1","client_secret":")") +
                             std::string(test_client_secret) +
                             R"(","redirect_uri":"http://localhost:8099/callback"})");
  credentials::TokenStore store;
  store.tenants[company] = tokens;
  if (auto saved = store.save(files.tokens); !saved) {
    throw std::runtime_error(saved.error());
  }
  return files;
}

inline void point_client_at(const std::string& base) {
  ::setenv("KALVERO_SANDBOX_URL", base.c_str(), 1);
  ::unsetenv("KALVERO_SANDBOX_CA");
}

inline credentials::Tokens tokens_expiring_at(timestamp::Instant at, std::string access = "at-1",
                                              std::string refresh = "rt-1") {
  return credentials::Tokens{std::move(access), std::move(refresh), at, "bookkeeping"};
}

}  // namespace kalvero::testing
