/*
 * Joins the parts of the service to the HTTP server. Each request first passes before_routing,
 * which updates the counters, and then goes to its route. A route wrapped by with_faults asks for
 * a planned fault before it runs, and the fault's action then decides whether and when the real
 * handler is called. Errors left without a body get the standard error body at the end.
 */
#include "service.h"

#include "answers.h"
#include "listener.h"

#include <fmt/format.h>

#include <openssl/ssl.h>


namespace kalvero::sandbox {

using httplib::Request;
using httplib::Response;

// store reads config.state_dir, not the moved-from settings, so config must be declared before
// store in the class.
Service::Service(Config settings, State state, std::string url)
    : config(std::move(settings)),
      base_url(std::move(url)),
      store(std::move(state), config.state_dir) {}

void Service::shutdown() { stalls.shutdown(); }

// Only the first call has an effect. Held requests are let go before the callback, so that their
// workers can finish when it stops the server.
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
    // Only empty bodies are filled in, so a route's own 404 answer stays as it is.
    if (res.status == 404 && res.body.empty()) {
      set_api_error(res, 404, fmt::format("Resursen finns inte: {} {}", req.method, req.path),
                    code_not_found);
    }
    // The server library reads multipart bodies itself and refuses a malformed one.
    if (res.status == 400 && res.body.empty() && req.is_multipart_form_data()) {
      set_api_error(res, 400, "Ogiltig uppladdning", code_no_file_part);
    }
  });
  // The edge for anything a handler throws (nlohmann, the server library, memory).
  server.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    set_api_error(res, 500, "Internt fel i tjänsten", code_internal);
  });
}

httplib::Server::HandlerResponse Service::before_routing(const Request& req) {
  // Called before the path check because the call itself advances the count: if a connection opens
  // with a /control/ request, its later requests must not pass as first ones.
  const bool first_request = first_request_on_connection();
  if (!req.path.starts_with("/control/")) {
    auto state = store.lock();
    auto& counters = state->counters;
    if (first_request) {
      ++counters.connections;
      if (req.ssl != nullptr && req.path.starts_with("/3/")) {
        if (SSL_session_reused(req.ssl) == 1) {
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
  // Unhandled lets the server go on to the routes.
  return httplib::Server::HandlerResponse::Unhandled;
}

Handler Service::with_faults(Handler carry_out) {
  return [this, carry_out = std::move(carry_out)](const Request& req, Response& res) {
    const auto fault = faults.take(req.method, req.path);
    // Borrows req and res, so an action must call it before it returns and never keep it.
    const std::function<void()> handle = [&] { carry_out(req, res); };
    if (!fault) {
      handle();
      return;
    }
    FaultedRequest faulted{*fault, req, res, handle, stalls};
    find_fault_action(fault->action)->act(faulted);
  };
}

}  // namespace kalvero::sandbox
