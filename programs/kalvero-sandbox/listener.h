// How the stand-in listens: an HTTP or HTTPS server on 127.0.0.1, tuned for many short-lived test
// clients, and the signals that stop it.
#pragma once

#include "options.h"

#include <httplib.h>

#include <signal.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kalvero::sandbox {

// HTTPS with the configured certificate and key, or plain HTTP; an error names the files it could
// not read.
std::expected<std::unique_ptr<httplib::Server>, std::string> make_server(const Config& config);

// True for the first request on the connection that the calling worker thread serves. The
// server's task queue (see make_server) runs each connection as one task on one worker, from its
// first request to its close; a route calls this once per request.
bool first_request_on_connection();

// Binds 127.0.0.1 on `port` (0: a free port); the port bound, or what went wrong.
std::expected<int, std::string> bind_loopback(httplib::Server& server, int port);

// SIGTERM and SIGINT taken by one thread of their own. Create it before any other thread: the
// signals stay blocked in this thread and in every thread started after it (the server's
// workers), and SIGPIPE is ignored.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Calls `on_signal` on a thread of its own for each SIGTERM or SIGINT until stop().
  void watch(std::function<void()> on_signal);
  // Ends the watching; on_signal is not called after this returns.
  void stop();

 private:
  sigset_t signals_;
  std::thread thread_;
};

}  // namespace kalvero::sandbox
