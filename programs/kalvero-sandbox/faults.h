// Fault injection: planned misbehaviour for requests on one method and path, requests held until
// a test releases them, and the low-level ways to break a connection under a request.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero::sandbox {

enum class FaultAction {
  status,        // answer the status without carrying the request out
  status_after,  // carry it out, then answer the status
  stall_before,  // hold the request before carrying it out, until released
  stall_after,   // carry it out, then hold the answer until released
  drop_after,    // carry it out, then close the connection before any byte of the answer
  cut_body,      // carry it out, then send half of the answer under the full Content-Length
  garbage,       // carry it out, then answer 201 with a body that is not JSON
  reset_after,   // carry it out, then reset the connection (RST)
  form_answer,   // carry it out, then send its JSON object answer form-encoded instead
  echo_request,  // answer the status with a text that repeats the request's client
                 // credentials and body, without carrying it out
};

std::optional<FaultAction> fault_action_from(std::string_view name);

struct Fault {
  std::string method;  // e.g. POST
  std::string path;    // the request path without query
  FaultAction action = FaultAction::status;
  int status = 500;                     // for status and status_after
  std::int64_t times = 1;               // how many matching requests it applies to
  std::optional<std::string> body;      // answer body instead of the standard error body
  std::string content_type = "application/json";
};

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

// The socket of the connection that carried the request: from the TLS session, or over plain
// HTTP the one socket of this process whose two ends match the request's addresses.
std::optional<int> connection_socket(const httplib::Request& req);

// Closes both directions of the connection (the peer sees the end of the stream); the server
// library's own later writes on it fail, and it closes the socket as usual.
void drop_connection(int fd);

// Resets the connection: the peer gets an RST. The descriptor stays open (now on an unconnected
// socket) so that the server library can close it as usual.
void reset_connection(int fd);

}  // namespace kalvero::sandbox
