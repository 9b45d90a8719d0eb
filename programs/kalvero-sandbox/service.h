// The stand-in accounting service: what its routes share (settings, state, planned faults and
// held requests) and the hooks around every route: request counters, faults, errors and the log.
// The routes themselves come in three groups, each in a file of its own: authorization.cpp (the
// consent page, the decision and the token endpoint), api.cpp (the REST API under /3/) and
// control.cpp (what tests use under /control/).
#pragma once

#include "faults.h"
#include "options.h"
#include "state.h"

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>

namespace kalvero::sandbox {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Service {
 public:
  Service(Config config, State state, std::string base_url);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Registers every route and hook on the server.
  void install(httplib::Server& server);

  // Lets held requests go and holds no more; called when the server stops.
  void shutdown();

  // Lets held requests go and calls on_shutdown_request, once however often it is asked.
  void request_shutdown();

  // `carry_out` with the faults planned for the request's method and path applied around it.
  Handler with_faults(Handler carry_out);

  // Called (once) when a client asks the service to stop.
  std::function<void()> on_shutdown_request;

  const Config config;
  const std::string base_url;  // e.g. https://127.0.0.1:41234, for the @url of answers
  StateStore store;
  Faults faults;
  Stalls stalls;

 private:
  httplib::Server::HandlerResponse before_routing(const httplib::Request& req);

  std::once_flag shutdown_once_;
};

void install_authorization_routes(httplib::Server& server, Service& service);
void install_api_routes(httplib::Server& server, Service& service);
void install_control_routes(httplib::Server& server, Service& service);

}  // namespace kalvero::sandbox
