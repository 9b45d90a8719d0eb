// Running a built program from a test (fork and exec, its output through pipes; as the service
// user through setpriv), the owners of files and holding loopback ports: POSIX only.
#include "testing.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace kalvero::testing {

namespace {

// Absolute, because spawn calls execve, which does not search PATH.
constexpr const char* wine_program = "/usr/lib/wine/wine64";

// The folder of the Windows executables, or empty when the programs run natively.
const std::string& windows_bin() {
  static const std::string folder = [] {
    const char* value = std::getenv("KALVERO_TEST_WINDOWS_BIN");
    return std::string(value != nullptr ? value : "");
  }();
  return folder;
}

}  // namespace

bool windows_programs() { return !windows_bin().empty(); }

// The match is on the file name alone: with the folder /w, /build/kalvero-setup becomes wine64 and
// /w/kalvero-setup.exe. Names not listed here, setpriv for one, run natively in both modes.
std::vector<std::string> program_command(const std::string& program) {
  if (!windows_programs()) {
    return {program};
  }
  const std::string name = std::filesystem::path(program).filename().string();
  for (const char* ours : {"kalvero-deliver", "kalvero-deliver-sandbox", "kalvero-setup",
                           "kalvero-setup-sandbox", "kalvero-test-hold-file",
                           "kalvero-test-print-args", "kalvero-test-cmd",
                           "kalvero-test-event-message"}) {
    if (name == ours) {
      return {wine_program, (std::filesystem::path(windows_bin()) / (name + ".exe")).string()};
    }
  }
  return {program};
}

// Copies the executable chosen by as_deliver into bin under the fixed name kalvero-deliver.exe and
// puts bin on the search path of the line. options is passed by value, so the WINEPATH set here
// does not reach the caller's.
ProcessResult paste_into_cmd(const std::string& line, const std::string& as_deliver,
                             const std::filesystem::path& bin, ProcessOptions options) {
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(program_command(as_deliver).back(), bin / "kalvero-deliver.exe",
                             std::filesystem::copy_options::overwrite_existing);
  // Wine puts WINEPATH in front of the Windows PATH; this machine's files are drive Z:.
  std::string windows_bin = "Z:" + bin.string();
  std::ranges::replace(windows_bin, '/', '\\');
  options.env["WINEPATH"] = windows_bin;
  return run_process("kalvero-test-cmd", {line}, options);
}

// Splits at NUL bytes, which cannot occur inside an argument: a, NUL, NUL, b gives a, an empty
// word and b. A NUL at the end adds no word; text after the last one is kept.
std::vector<std::string> printed_words(std::string_view out) {
  std::vector<std::string> words;
  for (std::size_t end; (end = out.find('\0')) != std::string_view::npos;
       out.remove_prefix(end + 1)) {
    words.emplace_back(out.substr(0, end));
  }
  if (!out.empty()) {
    words.emplace_back(out);
  }
  return words;
}

namespace {

struct Spawned {
  pid_t pid;
  int out_fd;
  int err_fd;
  int in_fd;  // the write end of standard input, when it is interactive; else -1
};

// Builds the environment and the argument list before the fork. The test's own environment is not
// inherited as a whole: only the variables named here and those in options.env reach the child.
Spawned spawn(const std::string& program, const std::vector<std::string>& args,
              const ProcessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2];
  // Close-on-exec rids the child of the spare pipe ends; dup2 clears the flag on the copies at 0,
  // 1 and 2. A child holding the write end of its own input would never see it end.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_strings;
  const char* path = std::getenv("PATH");
  env_strings.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
  const char* home = std::getenv("HOME");
  env_strings.push_back(std::string("HOME=") + (home != nullptr ? home : "/root"));
  env_strings.emplace_back("LANG=C.UTF-8");
  std::vector<const char*> kept{"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
  if (windows_programs()) {
    kept.insert(kept.end(), {"WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES"});
  }
  for (const char* keep : kept) {
    // A variable the test sets itself replaces the one passed through.
    if (options.env.contains(keep)) {
      continue;
    }
    if (const char* value = std::getenv(keep)) {
      env_strings.push_back(std::string(keep) + "=" + value);
    }
  }
  for (const auto& [name, value] : options.env) {
    env_strings.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = program_command(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  // The child leaves through _exit, without the test's exit handlers. The parent sees 126 when the
  // folder cannot be entered and 127 when the program cannot be started.
  if (pid == 0) {
    if (options.stdin_data || options.interactive_stdin) {
      ::dup2(in_pipe[0], 0);
    } else {
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
    }
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(argv_strings.front().c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  if (options.stdin_data) {
    const std::string& data = *options.stdin_data;
    std::size_t written = 0;
    ::signal(SIGPIPE, SIG_IGN);
    // write may take only a part, so the loop goes on from there. With SIGPIPE ignored, a child
    // that closed its input makes write fail, and the rest is dropped without an error.
    while (written < data.size()) {
      const ssize_t n = ::write(in_pipe[1], data.data() + written, data.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  if (options.interactive_stdin) {
    ::signal(SIGPIPE, SIG_IGN);
    return Spawned{pid, out_pipe[0], err_pipe[0], in_pipe[1]};
  }
  ::close(in_pipe[1]);
  return Spawned{pid, out_pipe[0], err_pipe[0], -1};
}

// Reads both pipes until they close or the deadline passes; true when the deadline passed.
bool drain(int& out_fd, int& err_fd, std::string& out, std::string& err,
           std::chrono::steady_clock::time_point deadline, std::string_view stop_marker = {}) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  while (open_count > 0) {
    // Searches all standard output gathered so far, so a marker split over two reads, or read by
    // an earlier call, is found.
    if (!stop_marker.empty() && out.find(stop_marker) != std::string::npos) {
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out_fd = fds[0].fd;
      err_fd = fds[1].fd;
      return true;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[65536];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        // After a hang-up, read still returns what is left in the pipe; closing only at 0 or an
        // error keeps the last output.
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
  }
  out_fd = fds[0].fd;
  err_fd = fds[1].fd;
  return false;
}

// Blocks until the child ends, then folds both ways of ending into one number: exit code 3 gives
// 3, an end by SIGKILL (9) gives 137.
int reap(pid_t pid) {
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

// Drains the pipes before reaping, because a child blocked on a full pipe would never exit. A
// grandchild that inherited the pipes keeps the drain going too. A timeout does not throw; it
// shows in the text added to err.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  auto spawned = spawn(program, args, options);
  if (spawned.in_fd >= 0) ::close(spawned.in_fd);  // nothing more to send
  ProcessResult result;
  const bool timed_out = drain(spawned.out_fd, spawned.err_fd, result.out, result.err,
                               std::chrono::steady_clock::now() + options.timeout);
  if (timed_out) {
    ::kill(spawned.pid, SIGKILL);
    result.err += "\n[killed after timeout]";
  }
  for (int fd : {spawned.out_fd, spawned.err_fd}) {
    if (fd >= 0) ::close(fd);
  }
  result.status = reap(spawned.pid);
  return result;
}

// setpriv changes user and group and then becomes the program by exec, so the status is the
// program's own. program is only an argument here and does not pass through program_command, so it
// runs natively.
ProcessResult run_as_service_user(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
  const std::string id = std::to_string(service_user);
  std::vector<std::string> command{"--reuid=" + id, "--regid=" + id, "--clear-groups", program};
  command.insert(command.end(), args.begin(), args.end());
  return run_process("/usr/bin/setpriv", command, options);
}

// The iterator does not yield top itself, hence the separate call. lchown changes a symbolic link
// rather than its target, which may lie outside the tree.
void give_to_service_user(const std::filesystem::path& top) {
  const auto give = [](const std::filesystem::path& path) {
    if (::lchown(path.c_str(), service_user, service_user) != 0) {
      throw std::runtime_error("lchown " + path.string() + ": " + std::strerror(errno));
    }
  };
  give(top);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    give(entry.path());
  }
}

// A path that cannot be examined is listed too, so an empty result means that each one was seen to
// have the right user and group.
std::vector<std::filesystem::path> not_of_service_user(const std::filesystem::path& top) {
  std::vector<std::filesystem::path> others;
  const auto check = [&](const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != service_user ||
        st.st_gid != service_user) {
      others.push_back(path);
    }
  };
  check(top);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    check(entry.path());
  }
  return others;
}

ChildProcess ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& options) {
  auto spawned = spawn(program, args, options);
  ChildProcess child;
  child.pid_ = spawned.pid;
  child.out_fd_ = spawned.out_fd;
  child.err_fd_ = spawned.err_fd;
  child.in_fd_ = spawned.in_fd;
  return child;
}

void ChildProcess::write_stdin(std::string_view bytes) {
  while (in_fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Gives the child end of file. A child that reads to the end needs this before wait, which leaves
// the input open.
void ChildProcess::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

// The source is left with pid -1, no descriptors and waited set, so its destructor neither kills
// the child nor closes pipes that now belong to this object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      in_fd_(std::exchange(other.in_fd_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      waited_(std::exchange(other.waited_, true)),
      result_(std::move(other.result_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    reap(pid_);
  }
  for (int fd : {out_fd_, err_fd_, in_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Returns all standard output since the start, also when the time runs out or the pipes close, so
// the caller has to check for the marker.
std::string ChildProcess::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  drain(out_fd_, err_fd_, out_, err_, std::chrono::steady_clock::now() + timeout, marker);
  return out_;
}

// Only the first call waits; later ones return the stored result and ignore their timeout. The
// result includes output read_until had already gathered.
ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (!waited_) {
    if (drain(out_fd_, err_fd_, out_, err_, std::chrono::steady_clock::now() + timeout)) {
      ::kill(pid_, SIGKILL);
      err_ += "\n[killed after timeout]";
    }
    result_.status = reap(pid_);
    result_.out = out_;
    result_.err = err_;
    waited_ = true;
  }
  return result_;
}

void ChildProcess::kill(int signal) {
  if (pid_ > 0 && !waited_) ::kill(pid_, signal);
}

// Binding to port 0 lets the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning, so the port is not reserved for the caller.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A port already taken shows in held_ and not as an exception.
PortHolder::PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  held_ = fd_ >= 0 &&
          ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd_, 1) == 0;
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kalvero::testing
