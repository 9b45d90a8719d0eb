#include "service.h"

#include "answers.h"
#include "codec.h"

#include <fmt/format.h>

#include <openssl/ssl.h>

#include <cstdio>

namespace kalvero::sandbox {

using httplib::Request;
using httplib::Response;

Service::Service(Config settings, State state, std::string url)
    : config(std::move(settings)),
      base_url(std::move(url)),
      store(std::move(state), config.state_dir) {}

void Service::shutdown() { stalls.shutdown(); }

void Service::request_shutdown() {
  std::call_once(shutdown_once_, [this] {
    stalls.shutdown();
    if (on_shutdown_request) {
      on_shutdown_request();
    }
  });
}

void Service::install(httplib::Server& server) {
  server.set_pre_routing_handler(
      [this](const Request& req, Response&) { return before_routing(req); });
  install_authorization_routes(server, *this);
  install_api_routes(server, *this);
  install_control_routes(server, *this);

  server.set_error_handler([](const Request& req, Response& res) {
    if (res.status == 404 && res.body.empty()) {
      set_api_error(res, 404, fmt::format("Resursen finns inte: {} {}", req.method, req.path),
                    code_not_found);
    }
  });
  // The edge for anything a handler throws (nlohmann, the server library, memory).
  server.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    set_api_error(res, 500, "Internt fel i tjänsten", code_internal);
  });
  if (config.verbose) {
    server.set_logger([](const Request& req, const Response& res) {
      fmt::print(stderr, "{} {} -> {}\n", req.method, req.path, res.status);
    });
  }
}

bool Service::first_on_connection(const Request& req) {
  // A TLS connection is marked through data attached to its session object, a plain one by its
  // peer address.
  static const int seen_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  static char seen_marker = 0;
  std::lock_guard lock(connections_mutex_);
  if (req.ssl != nullptr) {
    SSL* ssl = const_cast<SSL*>(req.ssl);
    if (SSL_get_ex_data(ssl, seen_index) != nullptr) {
      return false;
    }
    SSL_set_ex_data(ssl, seen_index, &seen_marker);
    return true;
  }
  return plain_connections_.emplace(req.remote_addr, req.remote_port).second;
}

httplib::Server::HandlerResponse Service::before_routing(const Request& req) {
  const bool first_request = first_on_connection(req);
  if (!req.path.starts_with("/control/")) {
    auto state = store.lock();
    auto& counters = state->counters;
    if (first_request) {
      ++counters.connections;
      if (req.ssl != nullptr && req.path.starts_with("/3/")) {
        if (SSL_session_reused(const_cast<SSL*>(req.ssl)) == 1) {
          ++counters.tls_resumed_sessions;
        } else {
          ++counters.tls_full_handshakes;
        }
      }
    }
    ++counters.requests[req.method + " " + req.path];
    if (req.method == "POST" && req.path == "/3/vouchers") {
      ++counters.voucher_posts;
    }
  }
  // The server library would parse a multipart body itself, and its parser does not undo the
  // backslash escapes of quoted file names. Hand the handler the raw body instead.
  const std::string content_type = req.get_header_value("Content-Type");
  if (content_type.size() >= 10 && (content_type.compare(0, 10, "multipart/") == 0 ||
                                    content_type.compare(0, 10, "Multipart/") == 0)) {
    auto& writable = const_cast<Request&>(req);
    writable.headers.erase("Content-Type");
    writable.headers.emplace("X-Sandbox-Content-Type", content_type);
    writable.headers.emplace("Content-Type", "application/octet-stream");
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

Handler Service::with_faults(Handler carry_out) {
  return [this, carry_out = std::move(carry_out)](const Request& req, Response& res) {
    const auto fault = faults.take(req.method, req.path);
    if (!fault) {
      carry_out(req, res);
      return;
    }
    const auto answer_status = [&] {
      res.headers.clear();
      res.body.clear();
      res.status = fault->status;
      if (fault->body) {
        res.set_content(*fault->body, fault->content_type);
      } else {
        set_api_error(res, fault->status, "Simulerat fel", code_simulated);
      }
    };
    if (fault->action == FaultAction::status) {
      answer_status();
      return;
    }
    if (fault->action == FaultAction::echo_request) {
      // A careless service that repeats what it was sent: the client's id and secret from the
      // Basic credentials, and the request body (a form with a code or refresh token).
      std::string credentials = "-";
      if (const std::string auth = req.get_header_value("Authorization");
          auth.starts_with("Basic ")) {
        credentials = base64_decode(auth.substr(6)).value_or("?");
      }
      res.status = fault->status;
      res.set_content(
          fmt::format("Begäran från {} kunde inte behandlas:\n{}", credentials, req.body),
          "text/plain; charset=utf-8");
      return;
    }
    if (fault->action == FaultAction::stall_before) {
      stalls.hold(req.path);
    }
    carry_out(req, res);
    switch (fault->action) {
      case FaultAction::status:
      case FaultAction::stall_before:
        break;
      case FaultAction::status_after:
        answer_status();
        break;
      case FaultAction::stall_after:
        stalls.hold(req.path);
        break;
      case FaultAction::drop_after:
      case FaultAction::reset_after: {
        const auto fd = connection_socket(req);
        if (!fd) {
          fmt::print(stderr, "kalvero-sandbox: hittar inte anslutningen för {} {}\n", req.method,
                     req.path);
          break;
        }
        if (fault->action == FaultAction::drop_after) {
          drop_connection(*fd);
        } else {
          reset_connection(*fd);
        }
        break;
      }
      case FaultAction::cut_body: {
        // The head goes out with the whole length, then half of the body, and the connection
        // is closed: the provider reports failure after its first piece.
        std::string half = res.body.substr(0, res.body.size() / 2);
        const std::size_t full = res.body.size();
        std::string type = res.get_header_value("Content-Type");
        res.body.clear();
        res.headers.erase("Content-Type");
        res.set_content_provider(
            full, type,
            [half = std::move(half)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset == 0 && !half.empty()) {
                sink.write(half.data(), half.size());
              }
              return false;
            });
        break;
      }
      case FaultAction::form_answer: {
        // Each member of the JSON object answer as one form parameter, strings unquoted.
        const auto answer = nlohmann::ordered_json::parse(res.body, nullptr, false);
        if (!answer.is_object()) {
          break;
        }
        std::string form;
        for (const auto& [name, value] : answer.items()) {
          if (!form.empty()) {
            form += '&';
          }
          form += form_encode(name) + "=" +
                  form_encode(value.is_string() ? value.get<std::string>() : dump(value));
        }
        res.set_content(form, "application/x-www-form-urlencoded");
        break;
      }
      case FaultAction::echo_request:
        break;
      case FaultAction::garbage:
        res.headers.clear();
        res.status = 201;
        res.set_content(fault->body ? *fault->body
                                    : std::string("<!doctype html><title>Fel</title><p>Proxyfel"),
                        fault->body ? fault->content_type : "application/json");
        break;
    }
  };
}

}  // namespace kalvero::sandbox
