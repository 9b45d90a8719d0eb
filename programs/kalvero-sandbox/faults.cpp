#include "faults.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kalvero::sandbox {

std::optional<FaultAction> fault_action_from(std::string_view name) {
  static const std::map<std::string_view, FaultAction> actions{
      {"status", FaultAction::status},           {"status_after", FaultAction::status_after},
      {"stall_before", FaultAction::stall_before}, {"stall_after", FaultAction::stall_after},
      {"drop_after", FaultAction::drop_after},   {"cut_body", FaultAction::cut_body},
      {"garbage", FaultAction::garbage},         {"reset_after", FaultAction::reset_after},
      {"form_answer", FaultAction::form_answer}, {"echo_request", FaultAction::echo_request},
  };
  const auto it = actions.find(name);
  if (it == actions.end()) return std::nullopt;
  return it->second;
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
      if (--it->times <= 0) planned_.erase(it);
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
  if (stopping_) return;
  const std::uint64_t generation = releases_[path];
  ++held_[path];
  changed_.notify_all();
  changed_.wait(lock, [&] { return stopping_ || releases_[path] != generation; });
  if (--held_[path] == 0) held_.erase(path);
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

namespace {

bool same_end(const sockaddr_storage& address, const std::string& ip, int port) {
  char text[INET6_ADDRSTRLEN] = {};
  int actual_port = -1;
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    actual_port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    actual_port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  return actual_port == port && (ip.empty() || ip == text);
}

}  // namespace

std::optional<int> connection_socket(const httplib::Request& req) {
  if (req.ssl != nullptr) {
    const int fd = SSL_get_fd(req.ssl);
    if (fd >= 0) return fd;
    return std::nullopt;
  }
  // The server library does not hand the socket to a handler over plain HTTP. Every accepted
  // socket is a descriptor of this process, and on one host the pair of addresses (ours and the
  // peer's) names exactly one open connection, so look for it.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::optional<int> found;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      continue;
    }
    if (!same_end(peer, req.remote_addr, req.remote_port)) continue;
    sockaddr_storage local{};
    socklen_t local_size = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_size) !=
        0) {
      continue;
    }
    if (req.local_port > 0 && !same_end(local, "", req.local_port)) continue;
    found = static_cast<int>(fd);
    break;
  }
  ::closedir(dir);
  return found;
}

void drop_connection(int fd) { ::shutdown(fd, SHUT_RDWR); }

void reset_connection(int fd) {
  const linger no_linger{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
  // Closing the last reference with a zero linger time sends the RST. dup2 closes it and puts an
  // unconnected socket in its place in one step, so the descriptor number is never free for
  // another thread to take before the server library closes it.
  const int placeholder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (placeholder < 0) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  ::dup2(placeholder, fd);
  ::close(placeholder);
}

}  // namespace kalvero::sandbox
