// kalvero-sandbox: a local stand-in for the accounting service, for tests, the demo and the
// benchmarks. It listens on 127.0.0.1 only, prints its base URL as the first line of standard
// output and runs until SIGTERM, SIGINT or POST /control/shutdown.
#include "certs.h"
#include "service.h"

#include <fmt/format.h>
#include <httplib.h>

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kalvero::sandbox::Config;
using kalvero::sandbox::Consent;

constexpr const char* usage =
    "Användning:\n"
    "  kalvero-sandbox --state-dir KATALOG [--port N] [--tls CERT.pem KEY.pem]\n"
    "                  [--token-lifetime SEKUNDER] [--consent ask|approve|deny]\n"
    "                  [--client-id ID] [--client-secret HEMLIGHET] [--redirect-uri URI]\n"
    "                  [--years ID:FRÅN:TILL,...] [--verbose]\n"
    "  kalvero-sandbox --make-cert KATALOG\n";

struct Arguments {
  Config config;
  std::optional<std::filesystem::path> make_cert;
};

std::optional<std::int64_t> to_int(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<Arguments, std::string> parse_arguments(const std::vector<std::string>& args) {
  Arguments out;
  out.config.years = kalvero::sandbox::default_years();
  bool have_state_dir = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    const auto value = [&](std::size_t n = 1) -> std::expected<std::string, std::string> {
      if (i + n >= args.size()) return std::unexpected(fmt::format("{} saknar värde", flag));
      return args[i + n];
    };
    if (flag == "--state-dir") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      out.config.state_dir = *v;
      have_state_dir = true;
      ++i;
    } else if (flag == "--make-cert") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      out.make_cert = *v;
      ++i;
    } else if (flag == "--port") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      const auto port = to_int(*v);
      if (!port || *port < 0 || *port > 65535) return std::unexpected("ogiltig port " + *v);
      out.config.port = static_cast<int>(*port);
      ++i;
    } else if (flag == "--tls") {
      auto cert = value(1);
      auto key = value(2);
      if (!cert || !key) return std::unexpected("--tls kräver CERT.pem och KEY.pem");
      out.config.tls = std::pair{std::filesystem::path(*cert), std::filesystem::path(*key)};
      i += 2;
    } else if (flag == "--token-lifetime") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      const auto seconds = to_int(*v);
      if (!seconds) return std::unexpected("ogiltig livstid " + *v);
      out.config.token_lifetime = *seconds;
      ++i;
    } else if (flag == "--consent") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (*v == "ask") {
        out.config.consent = Consent::ask;
      } else if (*v == "approve") {
        out.config.consent = Consent::approve;
      } else if (*v == "deny") {
        out.config.consent = Consent::deny;
      } else {
        return std::unexpected("--consent ska vara ask, approve eller deny");
      }
      ++i;
    } else if (flag == "--client-id") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      out.config.client_id = *v;
      ++i;
    } else if (flag == "--client-secret") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      out.config.client_secret = *v;
      ++i;
    } else if (flag == "--redirect-uri") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      out.config.redirect_uri = *v;
      ++i;
    } else if (flag == "--years") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto years = kalvero::sandbox::parse_years(*v);
      if (!years) return std::unexpected(years.error());
      out.config.years = std::move(*years);
      ++i;
    } else if (flag == "--verbose") {
      out.config.verbose = true;
    } else {
      return std::unexpected("okänt argument " + flag);
    }
  }
  if (!out.make_cert && !have_state_dir) return std::unexpected("--state-dir krävs");
  return out;
}

int serve(const Config& config) {
  std::error_code ec;
  std::filesystem::create_directories(config.state_dir, ec);
  if (ec) {
    std::fprintf(stderr, "kalvero-sandbox: %s: %s\n", config.state_dir.c_str(), ec.message().c_str());
    return 1;
  }
  auto state = kalvero::sandbox::State::load(config.state_dir / "state.json");
  if (!state) {
    std::fprintf(stderr, "kalvero-sandbox: %s\n", state.error().c_str());
    return 1;
  }

  // Signals are taken by one thread with sigwait; every other thread (the server's workers are
  // started later and inherit this mask) leaves them blocked.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::unique_ptr<httplib::Server> server;
  if (config.tls) {
    server = std::make_unique<httplib::SSLServer>(config.tls->first.c_str(),
                                                  config.tls->second.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    std::fprintf(stderr, "kalvero-sandbox: kunde inte läsa certifikatet %s eller nyckeln %s\n",
                 config.tls->first.c_str(), config.tls->second.c_str());
    return 1;
  }
  server->new_task_queue = [] { return new httplib::ThreadPool(96); };
  server->set_keep_alive_timeout(1);
  server->set_keep_alive_max_count(1000);
  // Answers go out at once: without this, the header and body writes of each answer meet
  // Nagle's algorithm and the client's delayed ACK, and every request waits about 40 ms.
  server->set_tcp_nodelay(true);
  server->set_payload_max_length(512UL * 1024 * 1024);

  int port = config.port;
  if (port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "kalvero-sandbox: kunde inte lyssna på 127.0.0.1:%d\n", config.port);
    return 1;
  }
  const std::string base_url = fmt::format("{}://127.0.0.1:{}", config.tls ? "https" : "http", port);

  // Write the file at once, so that it exists from the first line of output on.
  if (auto written = state->save(config.state_dir / "state.json"); !written) {
    std::fprintf(stderr, "kalvero-sandbox: %s\n", written.error().c_str());
    return 1;
  }
  kalvero::sandbox::Service service(config, std::move(*state), base_url);
  service.install(*server);
  service.on_shutdown_request = [&server] { server->stop(); };

  std::thread signal_thread([&] {
    int received = 0;
    while (sigwait(&signals, &received) == 0) {
      if (received == SIGUSR1) return;
      service.shutdown();
      server->stop();
    }
  });

  std::fputs((base_url + "\n").c_str(), stdout);
  std::fflush(stdout);

  server->listen_after_bind();
  service.shutdown();
  pthread_kill(signal_thread.native_handle(), SIGUSR1);
  signal_thread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_arguments(args);
  if (!parsed) {
    std::fprintf(stderr, "kalvero-sandbox: %s\n\n%s", parsed.error().c_str(), usage);
    return 2;
  }
  if (parsed->make_cert) {
    if (auto made = kalvero::sandbox::make_certificates(*parsed->make_cert); !made) {
      std::fprintf(stderr, "kalvero-sandbox: %s\n", made.error().c_str());
      return 1;
    }
    return 0;
  }
  return serve(parsed->config);
}
