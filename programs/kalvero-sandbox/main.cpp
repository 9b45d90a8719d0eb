// kalvero-sandbox: a local stand-in for the accounting service, for tests, the demo and the
// benchmarks. It listens on 127.0.0.1 only, prints its base URL as the first line of standard
// output and runs until SIGTERM, SIGINT or POST /control/shutdown.
#include "certs.h"
#include "listener.h"
#include "options.h"
#include "service.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace kalvero::sandbox;

void report(std::string_view error) { fmt::print(stderr, "kalvero-sandbox: {}\n", error); }

// The state kept in the state folder (created when missing), or an empty one without a folder.
std::expected<State, std::string> initial_state(const Config& config) {
  if (!config.state_dir) {
    return State{};
  }
  std::error_code ec;
  std::filesystem::create_directories(*config.state_dir, ec);
  if (ec) {
    return std::unexpected(fmt::format("{}: {}", config.state_dir->string(), ec.message()));
  }
  return State::load(state_file(*config.state_dir));
}

int serve(const Config& config) {
  auto state = initial_state(config);
  if (!state) {
    report(state.error());
    return 1;
  }
  StopSignals signals;
  auto server = make_server(config);
  if (!server) {
    report(server.error());
    return 1;
  }
  const auto port = bind_loopback(**server, config.port);
  if (!port) {
    report(port.error());
    return 1;
  }
  const std::string base_url =
      fmt::format("{}://127.0.0.1:{}", config.tls ? "https" : "http", *port);
  Service service(config, std::move(*state), base_url);
  // The state file exists from the first line of output on.
  if (auto written = service.store.save(); !written) {
    report(written.error());
    return 1;
  }
  httplib::Server& listener = **server;
  service.install(listener);
  service.on_shutdown_request = [&listener] { listener.stop(); };
  signals.watch([&] {
    service.shutdown();
    listener.stop();
  });

  fmt::print("{}\n", base_url);
  std::fflush(stdout);

  listener.listen_after_bind();
  signals.stop();
  service.shutdown();
  if (auto written = service.store.save(); !written) {
    report(written.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = parse_arguments(args);
  if (!parsed) {
    fmt::print(stderr, "kalvero-sandbox: {}\n\n{}", parsed.error(), usage);
    return 2;
  }
  if (parsed->help) {
    fmt::print("{}", help_text());
    return 0;
  }
  if (parsed->make_cert) {
    if (auto made = make_certificates(*parsed->make_cert); !made) {
      report(made.error());
      return 1;
    }
    return 0;
  }
  return serve(parsed->config);
}
