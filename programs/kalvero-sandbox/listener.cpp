#include "listener.h"

#include <fmt/format.h>

#include <pthread.h>

namespace kalvero::sandbox {

namespace {

// Requests served so far on the connection of this worker thread.
thread_local int requests_on_connection = 0;

// The server library hands each accepted connection to its task queue as one task; this queue
// notes where a connection begins.
class ConnectionQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> serve_connection) override {
    workers_.enqueue([serve = std::move(serve_connection)] {
      requests_on_connection = 0;
      serve();
    });
  }
  void shutdown() override { workers_.shutdown(); }

 private:
  httplib::ThreadPool workers_{96};
};

}  // namespace

bool first_request_on_connection() { return requests_on_connection++ == 0; }

std::expected<std::unique_ptr<httplib::Server>, std::string> make_server(const Config& config) {
  std::unique_ptr<httplib::Server> server;
  if (config.tls) {
    server = std::make_unique<httplib::SSLServer>(config.tls->first.c_str(),
                                                  config.tls->second.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    return std::unexpected(fmt::format("kunde inte läsa certifikatet {} eller nyckeln {}",
                                       config.tls->first.string(), config.tls->second.string()));
  }
  server->new_task_queue = [] { return new ConnectionQueue; };
  server->set_keep_alive_timeout(1);
  server->set_keep_alive_max_count(1000);
  // Answers go out at once: without this, the header and body writes of each answer meet
  // Nagle's algorithm and the client's delayed ACK, and every request waits about 40 ms.
  server->set_tcp_nodelay(true);
  server->set_payload_max_length(512UL * 1024 * 1024);
  return server;
}

std::expected<int, std::string> bind_loopback(httplib::Server& server, int port) {
  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    bound = -1;
  }
  if (bound <= 0) {
    return std::unexpected(fmt::format("kunde inte lyssna på 127.0.0.1:{}", port));
  }
  return bound;
}

StopSignals::StopSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGINT);
  // Sent by the destructor to end the watching thread.
  sigaddset(&signals_, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

StopSignals::~StopSignals() { stop(); }

void StopSignals::stop() {
  if (thread_.joinable()) {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
}

void StopSignals::watch(std::function<void()> on_signal) {
  thread_ = std::thread([this, on_signal = std::move(on_signal)] {
    int received = 0;
    while (sigwait(&signals_, &received) == 0) {
      if (received == SIGUSR1) {
        return;
      }
      on_signal();
    }
  });
}

}  // namespace kalvero::sandbox
