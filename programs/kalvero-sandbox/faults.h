// Fault injection: planned misbehaviour for requests on one method and path, and requests held
// until a test releases them. Every kind of fault is one entry of the table in faults.cpp; the
// control route and the test driver name it by its text.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero::sandbox {

class Stalls;

struct Fault {
  std::string method;  // e.g. POST
  std::string path;    // the request path without query
  std::string action;  // the name of an entry of the table
  int status = 500;    // the status that answers take where the action sends one
  std::int64_t times = 1;               // how many matching requests it applies to
  std::optional<std::string> body;      // answer body instead of the standard one
  std::string content_type = "application/json";
};

// One request that a planned fault meets.
struct FaultedRequest {
  const Fault& fault;
  const httplib::Request& req;
  httplib::Response& res;
  const std::function<void()>& carry_out;  // the route's own handling of the request
  Stalls& stalls;
};

// A kind of fault: what it does with the request in place of the route's own handling.
struct FaultAction {
  std::string_view name;
  bool needs_tls;  // breaks the connection under the answer: only over HTTPS
  void (*act)(FaultedRequest& request);
};

// The entry of the table named `name`; nothing when there is none.
const FaultAction* find_fault_action(std::string_view name);

// Planned faults, first planned first used.
class Faults {
 public:
  void add(Fault fault);
  // The fault for this request, with one of its uses taken; nothing when none is planned.
  std::optional<Fault> take(const std::string& method, const std::string& path);
  void clear();

 private:
  std::mutex mutex_;
  std::vector<Fault> planned_;
};

// Requests held on their path until released. Holding blocks only the calling worker.
class Stalls {
 public:
  // Blocks until release(path) or shutdown() is called after this call began.
  void hold(const std::string& path);
  // Waits until at least `count` requests are held on the path; the number held, or nothing
  // when the time ran out first.
  std::optional<int> wait(const std::string& path, int count, std::chrono::milliseconds timeout);
  // Lets every request held on the path go on; returns how many there were.
  int release(const std::string& path);
  // Lets every held request go and holds no more (the service is stopping).
  void shutdown();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> held_;
  std::map<std::string, std::uint64_t> releases_;
  bool stopping_ = false;
};

}  // namespace kalvero::sandbox
