// What tests use under /control/: plan faults, wait for and release held requests, issue and
// revoke tokens without the browser, read the whole state, and stop the service. None of these
// requests is counted.
#include "answers.h"
#include "codec.h"
#include "service.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kalvero::sandbox {

namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::ordered_json;

// Gives the refusals of the control handlers one JSON shape, an object with the single field
// "error".
void set_control_error(Response& res, int status, std::string_view what) {
  set_json(res, status, {{"error", what}});
}

// Builds the fault in a local object and hands it to service.faults only after the checks have
// passed, so a refused request plans nothing. Only path and action are required; for an absent
// status, times or content_type the default in Fault stands.
void plan_fault(Service& service, const Request& req, Response& res) {
  const auto body = parse_json_body(req);
  if (!body || !body->is_object()) {
    set_control_error(res, 400, "kroppen ska vara ett JSON-objekt");
    return;
  }
  // A missing field and one that is not a string both give nullopt. A numeric method therefore
  // falls back to POST, while a numeric path or action is refused.
  const auto get_text = [&](const char* name) -> std::optional<std::string> {
    const auto it = body->find(name);
    if (it == body->end() || !it->is_string()) {
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  Fault fault;
  fault.method = get_text("method").value_or("POST");
  const auto path = get_text("path");
  if (!path || !path->starts_with("/")) {
    set_control_error(res, 400, "path saknas");
    return;
  }
  fault.path = *path;
  const auto action_name = get_text("action");
  const FaultAction* action = action_name ? find_fault_action(*action_name) : nullptr;
  if (action == nullptr) {
    set_control_error(res, 400, "okänd action");
    return;
  }
  // An action that works on the TLS layer can be planned only when the service itself runs with
  // TLS.
  if (action->needs_tls && !service.config.tls) {
    set_control_error(res, 400, fmt::format("{} kräver --tls", action->name));
    return;
  }
  fault.action = action->name;
  // The body is const, and indexing a const JSON object requires that the key exists, so contains
  // has to come first. A float such as 503.0 is not accepted as an integer.
  if (body->contains("status")) {
    if (!(*body)["status"].is_number_integer()) {
      set_control_error(res, 400, "status ska vara ett heltal");
      return;
    }
    fault.status = (*body)["status"].get<int>();
    if (fault.status < 100 || fault.status > 599) {
      set_control_error(res, 400, "status ska vara 100-599");
      return;
    }
  }
  if (body->contains("times")) {
    if (!(*body)["times"].is_number_integer() || (*body)["times"].get<std::int64_t>() < 1) {
      set_control_error(res, 400, "times ska vara ett heltal från 1");
      return;
    }
    fault.times = (*body)["times"].get<std::int64_t>();
  }
  // Stays nullopt when the request has no text body, which keeps that case distinct from an empty
  // one.
  fault.body = get_text("body");
  if (auto type = get_text("content_type")) {
    fault.content_type = *type;
  }
  service.faults.add(std::move(fault));
  set_json(res, 200, {{"planned", true}});
}

// Blocks this request in service.stalls.wait until it returns a count or gives up. "stalled" is
// the one event name accepted; the path says which requests to wait for.
void wait_for_stalls(Service& service, const Request& req, Response& res) {
  if (req.get_param_value("event") != "stalled" || !req.has_param("path")) {
    set_control_error(res, 400, "event=stalled och path krävs");
    return;
  }
  // Without the parameter the wait is 10 seconds. parse_int gives nullopt for malformed text, so
  // "5s" leads to the 400 below and not to the default; the same holds for count.
  const auto timeout = req.has_param("timeout_ms") ? parse_int(req.get_param_value("timeout_ms"))
                                                   : std::optional<std::int64_t>(10000);
  const auto count = req.has_param("count") ? parse_int(req.get_param_value("count"))
                                            : std::optional<std::int64_t>(1);
  // A timeout of 0 is allowed, but a count must be at least 1.
  if (!timeout || *timeout < 0 || !count || *count < 1) {
    set_control_error(res, 400, "timeout_ms och count ska vara heltal");
    return;
  }
  const auto held = service.stalls.wait(req.get_param_value("path"), static_cast<int>(*count),
                                        std::chrono::milliseconds(*timeout));
  // No value means the wait failed. The 0 in this answer is fixed and does not tell how many
  // requests were held.
  if (!held) {
    set_json(res, 408, {{"stalled", 0}});
    return;
  }
  set_json(res, 200, {{"stalled", *held}});
}

// Answers with the number that stalls.release reports for the path, so a test can check that it
// let go of as many requests as it expected.
void release_stalls(Service& service, const Request& req, Response& res) {
  const auto body = parse_json_body(req);
  if (!body || !body->is_object() || !body->contains("path") || !(*body)["path"].is_string()) {
    set_control_error(res, 400, "path krävs");
    return;
  }
  const int released = service.stalls.release((*body)["path"].get<std::string>());
  set_json(res, 200, {{"released", released}});
}

// What a request to issue tokens asks for.
struct IssueRequest {
  // Absent when the body names no company; the choice is then left to find_or_create_company.
  std::optional<std::string> company;
  std::string scope;
  // Used for the new tokens and repeated to the caller as expires_in.
  std::int64_t lifetime = 0;
  // Absent means that the company's years are left as they are.
  std::optional<std::vector<Year>> years;
};

// The request body (empty: every default), or what is wrong with it.
std::expected<IssueRequest, std::string> read_issue_request(const Service& service,
                                                            const Request& req) {
  // Only a body of zero bytes counts as empty and becomes an empty object. Anything else must
  // parse, so broken JSON is an error and does not silently give the defaults.
  const auto body = req.body.empty() ? std::optional<ordered_json>(ordered_json::object())
                                     : parse_json_body(req);
  if (!body || !body->is_object()) {
    return std::unexpected("kroppen ska vara ett JSON-objekt");
  }
  // Starts from the defaults, and each field present in the body then replaces its own. A field of
  // the wrong type is an error and is not ignored.
  IssueRequest out{std::nullopt, std::string(all_scopes), service.config.token_lifetime,
                   std::nullopt};
  if (body->contains("company")) {
    if (!(*body)["company"].is_string()) {
      return std::unexpected("company ska vara text");
    }
    out.company = (*body)["company"].get<std::string>();
  }
  if (body->contains("scope")) {
    if (!(*body)["scope"].is_string()) {
      return std::unexpected("scope ska vara text");
    }
    out.scope = (*body)["scope"].get<std::string>();
  }
  if (body->contains("lifetime")) {
    if (!(*body)["lifetime"].is_number_integer()) {
      return std::unexpected("lifetime ska vara ett heltal");
    }
    out.lifetime = (*body)["lifetime"].get<std::int64_t>();
  }
  if (body->contains("years")) {
    if (!(*body)["years"].is_string()) {
      return std::unexpected("years ska skrivas ID:FRÅN:TILL,...");
    }
    // The years come as one string and not as a JSON array; the message of a failed parse goes
    // back to the caller unchanged.
    auto parsed = parse_years((*body)["years"].get<std::string>());
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    out.years = std::move(*parsed);
  }
  return out;
}

// The request is read in full before the store is locked, so a bad one changes no state and never
// holds the lock.
void issue_tokens(Service& service, const Request& req, Response& res) {
  const auto asked = read_issue_request(service, req);
  if (!asked) {
    set_control_error(res, 400, asked.error());
    return;
  }
  // The lock is held to the end of the function, because company refers into the locked state and
  // its name is still read for the answer.
  auto state = service.store.lock();
  Company& company = state->find_or_create_company(asked->company, service.config.years);
  // Given years replace the company's whole list, also for a company that already existed, and the
  // change outlasts this request.
  if (asked->years) {
    company.years = *asked->years;
  }
  const auto [access, refresh] =
      state->issue_pair(company.id, asked->scope, asked->lifetime, "issue", now_ms());
  set_json(res, 200,
           {{"access_token", access},
            {"refresh_token", refresh},
            {"expires_in", asked->lifetime},
            {"scope", asked->scope},
            {"company", company.name}});
}

// The caller sends the access token itself, but the store looks pairs up by its SHA-256 in hex, so
// it is hashed here first. The pair is marked and not removed.
void revoke_token(Service& service, const Request& req, Response& res) {
  const auto body = parse_json_body(req);
  if (!body || !body->is_object() || !body->contains("access_token") ||
      !(*body)["access_token"].is_string()) {
    set_control_error(res, 400, "access_token krävs");
    return;
  }
  auto state = service.store.lock();
  // The pointer leads into the locked state and must not be used after the lock is released.
  TokenPair* pair = state->token_by_access(sha256_hex((*body)["access_token"].get<std::string>()));
  if (pair == nullptr) {
    set_json(res, 404, {{"revoked", false}});
    return;
  }
  pair->revoked = true;
  set_json(res, 200, {{"revoked", true}});
}

// The text is made while the lock is held, so it shows one consistent moment. Converting to
// nlohmann::json, not ordered_json, sorts the object keys by name, which keeps the output order
// stable.
void show_state(Service& service, Response& res) {
  auto state = service.store.lock();
  res.status = 200;
  res.set_content(dump(nlohmann::json(*state), 2) + "\n", "application/json; charset=utf-8");
}

}  // namespace

void install_control_routes(httplib::Server& server, Service& service) {
  // The handlers copy this pointer and run long after this function has returned, so the service
  // must outlive the server.
  Service* s = &service;
  server.Post("/control/fault",
              [s](const Request& req, Response& res) { plan_fault(*s, req, res); });
  server.Post("/control/clear-faults", [s](const Request&, Response& res) {
    s->faults.clear();
    set_json(res, 200, {{"cleared", true}});
  });
  server.Get("/control/wait",
             [s](const Request& req, Response& res) { wait_for_stalls(*s, req, res); });
  server.Post("/control/release",
              [s](const Request& req, Response& res) { release_stalls(*s, req, res); });
  server.Post("/control/issue",
              [s](const Request& req, Response& res) { issue_tokens(*s, req, res); });
  server.Post("/control/revoke",
              [s](const Request& req, Response& res) { revoke_token(*s, req, res); });
  server.Get("/control/state", [s](const Request&, Response& res) { show_state(*s, res); });
  server.Post("/control/shutdown", [s](const Request&, Response& res) {
    // The answer is filled in before the shutdown is requested.
    set_json(res, 200, {{"stopping", true}});
    s->request_shutdown();
  });
}

}  // namespace kalvero::sandbox
