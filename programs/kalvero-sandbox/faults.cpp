#include "faults.h"

#include "answers.h"
#include "codec.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kalvero::sandbox {

namespace {

using httplib::Request;
using httplib::Response;

// The fault's status with its own body, or the standard error body.
void answer_status(FaultedRequest& r) {
  r.res.headers.clear();
  r.res.body.clear();
  r.res.status = r.fault.status;
  if (r.fault.body) {
    r.res.set_content(*r.fault.body, r.fault.content_type);
  } else {
    set_api_error(r.res, r.fault.status, "Simulerat fel", code_simulated);
  }
}

// The socket under the request's TLS connection (the table lets only such a connection reach
// the actions that need it).
int tls_socket(const Request& req) { return req.ssl != nullptr ? SSL_get_fd(req.ssl) : -1; }

// Resets the connection: the peer gets an RST. Closing the last reference with a zero linger
// time sends it; dup2 closes the socket and puts an unconnected one in its place in one step,
// so that the descriptor number is never free for another thread before the server library
// closes it as usual.
void reset_connection(int fd) {
  const linger no_linger{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
  const int placeholder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (placeholder < 0) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  ::dup2(placeholder, fd);
  ::close(placeholder);
}

// Each member of the JSON object answer as one form parameter, strings unquoted.
void form_encode_answer(Response& res) {
  const auto answer = nlohmann::ordered_json::parse(res.body, nullptr, false);
  if (!answer.is_object()) {
    return;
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
}

// The head goes out with the whole length, then half of the body, and the connection is
// closed: the provider reports failure after its first piece.
void cut_body(Response& res) {
  std::string half = res.body.substr(0, res.body.size() / 2);
  const std::size_t full = res.body.size();
  const std::string type = res.get_header_value("Content-Type");
  res.body.clear();
  res.headers.erase("Content-Type");
  res.set_content_provider(
      full, type, [half = std::move(half)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset == 0 && !half.empty()) {
          sink.write(half.data(), half.size());
        }
        return false;
      });
}

// A careless service that repeats what it was sent: the client's id and secret from the Basic
// credentials, and the request body (a form with a code or refresh token).
void echo_request(FaultedRequest& r) {
  std::string credentials = "-";
  if (const std::string auth = r.req.get_header_value("Authorization"); auth.starts_with("Basic ")) {
    credentials = base64_decode(auth.substr(6)).value_or("?");
  }
  r.res.status = r.fault.status;
  r.res.set_content(fmt::format("Begäran från {} kunde inte behandlas:\n{}", credentials, r.req.body),
                    "text/plain; charset=utf-8");
}

// What each fault does. "after" means: the request is carried out first.
constexpr FaultAction fault_actions[] = {
    // Answers the status without carrying the request out.
    {"status", false, [](FaultedRequest& r) { answer_status(r); }},
    {"status_after", false,
     [](FaultedRequest& r) {
       r.carry_out();
       answer_status(r);
     }},
    // Holds the request before carrying it out, until released.
    {"stall_before", false,
     [](FaultedRequest& r) {
       r.stalls.hold(r.req.path);
       r.carry_out();
     }},
    // Holds the answer until released.
    {"stall_after", false,
     [](FaultedRequest& r) {
       r.carry_out();
       r.stalls.hold(r.req.path);
     }},
    // Closes the connection before any byte of the answer; the server library's own later
    // writes on it fail, and it closes the socket as usual.
    {"drop_after", true,
     [](FaultedRequest& r) {
       r.carry_out();
       ::shutdown(tls_socket(r.req), SHUT_RDWR);
     }},
    // Resets the connection (RST) before any byte of the answer.
    {"reset_after", true,
     [](FaultedRequest& r) {
       r.carry_out();
       reset_connection(tls_socket(r.req));
     }},
    // Sends half of the answer under the full Content-Length.
    {"cut_body", false,
     [](FaultedRequest& r) {
       r.carry_out();
       cut_body(r.res);
     }},
    // Answers 201 with a body that is not JSON (the fault's body, when it has one).
    {"garbage", false,
     [](FaultedRequest& r) {
       r.carry_out();
       r.res.headers.clear();
       r.res.status = 201;
       r.res.set_content(r.fault.body ? *r.fault.body : "<!doctype html><title>Fel</title><p>Proxyfel",
                         r.fault.body ? r.fault.content_type : "application/json");
     }},
    // Sends the JSON object answer form-encoded instead.
    {"form_answer", false,
     [](FaultedRequest& r) {
       r.carry_out();
       form_encode_answer(r.res);
     }},
    // Answers the status with a text that repeats the request's client credentials and body,
    // without carrying it out.
    {"echo_request", false, echo_request},
};

}  // namespace

const FaultAction* find_fault_action(std::string_view name) {
  for (const auto& action : fault_actions) {
    if (action.name == name) {
      return &action;
    }
  }
  return nullptr;
}

void Faults::add(Fault fault) {
  std::lock_guard lock(mutex_);
  planned_.push_back(std::move(fault));
}

std::optional<Fault> Faults::take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto it = planned_.begin(); it != planned_.end(); ++it) {
    if (it->method == method && it->path == path) {
      Fault taken = *it;
      if (--it->times <= 0) {
        planned_.erase(it);
      }
      return taken;
    }
  }
  return std::nullopt;
}

void Faults::clear() {
  std::lock_guard lock(mutex_);
  planned_.clear();
}

void Stalls::hold(const std::string& path) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    return;
  }
  const std::uint64_t generation = releases_[path];
  ++held_[path];
  changed_.notify_all();
  changed_.wait(lock, [&] { return stopping_ || releases_[path] != generation; });
  if (--held_[path] == 0) {
    held_.erase(path);
  }
  changed_.notify_all();
}

std::optional<int> Stalls::wait(const std::string& path, int count,
                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto held = [&] {
    const auto it = held_.find(path);
    return it == held_.end() ? 0 : it->second;
  };
  if (!changed_.wait_for(lock, timeout, [&] { return stopping_ || held() >= count; }) ||
      stopping_) {
    return std::nullopt;
  }
  return held();
}

int Stalls::release(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(path);
  const int count = it == held_.end() ? 0 : it->second;
  ++releases_[path];
  changed_.notify_all();
  return count;
}

void Stalls::shutdown() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

}  // namespace kalvero::sandbox
