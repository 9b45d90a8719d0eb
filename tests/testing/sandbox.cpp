/*
 * Runs the service as a child process of the test and talks to it over loopback. Sandbox::start
 * builds the command line, forks, takes the address from the first line the service prints and
 * returns an object that owns the process. Tests then steer it with JSON requests under /control,
 * while raw_exchange and follow_consent send requests of their own over a plain socket or TLS.
 * Whether ca_file_ is set decides between the two. The functions at the end write key and token
 * files that match the running service.
 */
#include "sandbox.h"

#include "json_text.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kalvero::testing {

namespace {

std::runtime_error failure(const std::string& what) {
  return std::runtime_error("kalvero-sandbox: " + what);
}

int decode_status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Waits for the child to exit for at most `timeout`; its status, or nothing when it still runs.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
  int wstatus = 0;
  const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
  if (done == pid) return decode_status(wstatus);
  // A pidfd turns readable when the process ends, which lets poll put a time limit on the wait;
  // waitpid has none.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // No pidfd on this kernel: block without a bound.
    if (::waitpid(pid, &wstatus, 0) == pid) return decode_status(wstatus);
    return -1;
  }
  pollfd fd{pidfd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(pidfd);
  // The child has not been reaped here, so the caller may wait again or kill it.
  if (ready <= 0) return std::nullopt;
  if (::waitpid(pid, &wstatus, 0) == pid) return decode_status(wstatus);
  return -1;
}

// Reads the first line of the pipe within the time limit (without the line end).
std::optional<std::string> read_first_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file before a line end counts as no line, even after some text; a service that dies
    // at the start ends up here.
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Whether every ECDSA signature in the PEM file has an r and an s of the curve's full 32 bytes.
// Wine's certificate chain check refuses a P-256 signature whose r or s is shorter (about one
// certificate in a hundred); Windows itself takes it.
bool full_length_signatures(const std::filesystem::path& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pem.c_str(), "r"), BIO_free);
  if (!bio) return false;
  // A file without certificates must not pass just because no short signature was found.
  bool any = false;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(raw, X509_free);
    any = true;
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert.get());
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    // A signature that is not ECDSA does not parse and gives null, which the check below refuses.
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> ecdsa(
        d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature)), ECDSA_SIG_free);
    // BN_num_bytes leaves out leading zero bytes, so an r that begins with 00 counts 31. Each
    // number does so about once in 256, hence about one certificate in 128.
    if (!ecdsa || BN_num_bytes(ECDSA_SIG_get0_r(ecdsa.get())) != 32 ||
        BN_num_bytes(ECDSA_SIG_get0_s(ecdsa.get())) != 32) {
      return false;
    }
  }
  // The read that ends the loop leaves an error in OpenSSL's queue, even at a normal end of file,
  // and a later ERR_get_error would report it.
  ERR_clear_error();
  return any;
}

// A CA and a server certificate in `dir` (kalvero-sandbox --make-cert). For the Windows programs
// under Wine, made again until Wine's chain check can take their signatures.
void make_certificates(const std::filesystem::path& dir) {
  // A pair of P-256 signatures passes about 98 times in 100 (four numbers, each short once in
  // 256), so 50 misses in a row are not chance. A failing --make-cert is not tried again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const auto made = run_process(KALVERO_SANDBOX_BIN, {"--make-cert", dir.string()});
    if (made.status != 0) throw failure("--make-cert misslyckades: " + made.err);
    if (!windows_programs() ||
        (full_length_signatures(dir / "ca.pem") && full_length_signatures(dir / "cert.pem"))) {
      return;
    }
  }
  throw failure("--make-cert gav inga signaturer som Wine kan kontrollera");
}

std::string describe(const httplib::Result& result) {
  if (!result) return "inget svar: " + httplib::to_string(result.error());
  return fmt::format("HTTP {}: {}", result->status, result->body);
}

}  // namespace

// Once pid_ is set, a throw lets the local Sandbox's destructor stop the child, so a failed start
// leaves no service behind.
Sandbox Sandbox::start(const SandboxOptions& options) {
  // The service breaks connections on purpose; a TLS client library writing to a broken
  // connection (a close_notify, say) must get EPIPE rather than end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  Sandbox sandbox;
  sandbox.dir_ = std::make_unique<TempDir>();
  sandbox.state_dir_ = options.state_dir ? *options.state_dir : (*sandbox.dir_ / "state");
  sandbox.client_id_ = options.client_id;
  sandbox.client_secret_ = options.client_secret;

  std::vector<std::string> args{KALVERO_SANDBOX_BIN, "--state-dir", sandbox.state_dir_.string()};
  if (options.tls) {
    std::filesystem::path certs;
    // A directory given by the test must already hold ca.pem, cert.pem and key.pem; the one from
    // shared_test_certificates() saves making a new set for each start.
    if (options.cert_dir) {
      certs = *options.cert_dir;
    } else {
      certs = *sandbox.dir_ / "certs";
      make_certificates(certs);
    }
    sandbox.ca_file_ = certs / "ca.pem";
    args.insert(args.end(), {"--tls", (certs / "cert.pem").string(), (certs / "key.pem").string()});
  }
  args.insert(args.end(), {"--token-lifetime", std::to_string(options.token_lifetime)});
  args.insert(args.end(), {"--consent", options.consent == SandboxConsent::ask       ? "ask"
                                        : options.consent == SandboxConsent::approve ? "approve"
                                                                                     : "deny"});
  args.insert(args.end(), {"--client-id", options.client_id, "--client-secret", options.client_secret});
  if (options.redirect_uri) args.insert(args.end(), {"--redirect-uri", *options.redirect_uri});
  if (options.years) args.insert(args.end(), {"--years", *options.years});
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw failure("pipe misslyckades");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw failure("fork misslyckades");
  }
  if (pid == 0) {
    // A test process that crashes must not leave the service running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal comes only if the parent ends after prctl. If the test process ended before
    // that, the child already has another parent and leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(out_pipe[1], 1);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  sandbox.pid_ = pid;
  // Only this line is read; the pipe is closed right after, so what the service prints to standard
  // output later has no reader. Standard error stays the test's own.
  const auto line = read_first_line(out_pipe[0], std::chrono::seconds(30));
  ::close(out_pipe[0]);
  // stop() reaps the child, so the message carries its own exit status if it had already ended:
  // 127, for example, when the program could not be started.
  if (!line) {
    const int status = sandbox.stop();
    throw failure(fmt::format("skrev ingen adress (status {})", status));
  }
  sandbox.url_ = *line;
  // Schannel cannot match an IP address in a certificate: the Windows programs reach the
  // service by the name the certificate also holds.
  const std::string numeric_host = "://127.0.0.1:";
  if (options.tls && windows_programs() && sandbox.url_.find(numeric_host) != std::string::npos) {
    sandbox.url_.replace(sandbox.url_.find(numeric_host), numeric_host.size(), "://localhost:");
  }

  // The listener is bound before the address is printed; one request shows it answers.
  auto client = sandbox.client();
  const auto probe = client.Get("/control/state");
  if (!probe || probe->status != 200) {
    sandbox.stop();
    throw failure("svarar inte: " + describe(probe));
  }
  return sandbox;
}

Sandbox::Sandbox(Sandbox&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      dir_(std::move(other.dir_)),
      state_dir_(std::move(other.state_dir_)),
      ca_file_(std::move(other.ca_file_)),
      url_(std::move(other.url_)),
      client_id_(std::move(other.client_id_)),
      client_secret_(std::move(other.client_secret_)) {}

// The service this object ran is stopped before its directories are replaced. Assigning an object
// to itself is left out, as stop() would end the very service to be kept.
Sandbox& Sandbox::operator=(Sandbox&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    dir_ = std::move(other.dir_);
    state_dir_ = std::move(other.state_dir_);
    ca_file_ = std::move(other.ca_file_);
    url_ = std::move(other.url_);
    client_id_ = std::move(other.client_id_);
    client_secret_ = std::move(other.client_secret_);
  }
  return *this;
}

// The members are destroyed after this body, so the service has ended before dir_ goes.
Sandbox::~Sandbox() { stop(); }

// Asks with SIGTERM, waits up to ten seconds, then uses SIGKILL. pid_ is cleared first, so a
// second call, or the destructor, returns at once and signals nothing.
int Sandbox::stop() {
  if (pid_ <= 0) return -1;
  const pid_t pid = std::exchange(pid_, -1);
  ::kill(pid, SIGTERM);
  if (const auto status = wait_child(pid, std::chrono::seconds(10))) return *status;
  ::kill(pid, SIGKILL);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return decode_status(wstatus);
}

// Nothing means that the service still runs or that there is none. After reaping, pid_ is cleared,
// because stop() could otherwise signal another process that was given the same number.
std::optional<int> Sandbox::wait_for_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto status = wait_child(pid_, timeout);
  if (status) pid_ = -1;
  return status;
}

std::map<std::string, std::string> Sandbox::env() const {
  std::map<std::string, std::string> out{{"KALVERO_SANDBOX_URL", url_}};
  if (ca_file_) out["KALVERO_SANDBOX_CA"] = ca_file_->string();
  return out;
}

// Each call makes a new client, so wait_stalled can change its read timeout without touching other
// requests.
httplib::Client Sandbox::client() const {
  httplib::Client client(url_);
  if (ca_file_) {
    client.set_ca_cert_path(ca_file_->string());
    client.enable_server_certificate_verification(true);
  }
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_read_timeout(std::chrono::seconds(60));
  client.set_write_timeout(std::chrono::seconds(10));
  return client;
}

// A missing response and an unexpected status both throw. The body is parsed on success, so an
// answer that is not JSON throws as well.
nlohmann::json Sandbox::post_control(const std::string& path, const nlohmann::json& body,
                                     int expected_status) const {
  auto client = this->client();
  const auto result = client.Post(path, body.dump(), "application/json");
  if (!result || result->status != expected_status) {
    throw failure(fmt::format("POST {}: {}", path, describe(result)));
  }
  return nlohmann::json::parse(result->body);
}

std::int64_t Sandbox::all_requests() const {
  std::int64_t total = 0;
  const auto counted = state();  // kept: items() refers into it
  for (const auto& [key, count] : counted["counters"]["requests"].items()) {
    total += count.get<std::int64_t>();
  }
  return total;
}

nlohmann::json Sandbox::state() const {
  auto client = this->client();
  const auto result = client.Get("/control/state");
  if (!result || result->status != 200) throw failure("GET /control/state: " + describe(result));
  return nlohmann::json::parse(result->body);
}

// Read from disk and not over HTTP, so it does not need a running service.
nlohmann::json Sandbox::state_file() const {
  return nlohmann::json::parse(read_file(state_dir_ / "state.json"));
}

// A path without a counter gives 0; a state without the counters object throws from at().
std::int64_t Sandbox::requests(std::string_view method_and_path) const {
  const auto json = state();
  const auto& requests = json.at("counters").at("requests");
  const auto it = requests.find(std::string(method_and_path));
  return it == requests.end() ? 0 : it->get<std::int64_t>();
}

// A status of 0 and unset optionals mean not given and are left out of the JSON, so an empty body
// stays distinct from none.
void Sandbox::fault(const SandboxFault& fault) const {
  nlohmann::json body{{"method", fault.method},
                      {"path", fault.path},
                      {"action", fault.action},
                      {"times", fault.times}};
  if (fault.status != 0) body["status"] = fault.status;
  if (fault.body) body["body"] = *fault.body;
  if (fault.content_type) body["content_type"] = *fault.content_type;
  post_control("/control/fault", body);
}

void Sandbox::fault(const std::string& method, const std::string& path, const std::string& action,
                    int status, int times) const {
  SandboxFault planned;
  planned.method = method;
  planned.path = path;
  planned.action = action;
  planned.status = status;
  planned.times = times;
  fault(planned);
}

void Sandbox::clear_faults() const { post_control("/control/clear-faults", nlohmann::json::object()); }

int Sandbox::wait_stalled(const std::string& path, int count,
                          std::chrono::milliseconds timeout) const {
  // A Windows program starts under Wine and shakes hands through Wine's TLS: on a busy machine
  // it takes several times as long to reach the service.
  if (windows_programs()) timeout *= 4;
  auto client = this->client();
  // The client has to wait longer than the service, or it would give up before the 408 arrives.
  // 5000 ms gives 15 seconds natively and 30 under Wine, where timeout is 20000 ms by now.
  client.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(timeout) +
                          std::chrono::seconds(10));
  const httplib::Params params{{"event", "stalled"},
                               {"path", path},
                               {"count", std::to_string(count)},
                               {"timeout_ms", std::to_string(timeout.count())}};
  const auto result = client.Get("/control/wait", params, httplib::Headers{});
  if (!result) throw failure("GET /control/wait: " + describe(result));
  // The time ran out first; that is a result for the test to check, not an error.
  if (result->status == 408) return 0;
  if (result->status != 200) throw failure("GET /control/wait: " + describe(result));
  return nlohmann::json::parse(result->body).at("stalled").get<int>();
}

int Sandbox::release(const std::string& path) const {
  return post_control("/control/release", {{"path", path}}).at("released").get<int>();
}

IssuedTokens Sandbox::issue_tokens(const std::string& company, const std::string& scope,
                                   std::int64_t lifetime,
                                   const std::optional<std::string>& years) const {
  nlohmann::json body{{"company", company}, {"scope", scope}, {"lifetime", lifetime}};
  if (years) body["years"] = *years;
  // Taken before the request, so expires_at errs on the early side: with 3600 seconds and an
  // answer after 1 second, 3599 remain when the tokens arrive.
  const auto now = timestamp::now();
  const auto answer = post_control("/control/issue", body);
  IssuedTokens tokens;
  tokens.access_token = answer.at("access_token").get<std::string>();
  tokens.refresh_token = answer.at("refresh_token").get<std::string>();
  tokens.scope = answer.at("scope").get<std::string>();
  tokens.company = answer.at("company").get<std::string>();
  tokens.expires_in = answer.at("expires_in").get<std::int64_t>();
  tokens.expires_at = now + std::chrono::seconds(tokens.expires_in);
  return tokens;
}

void Sandbox::revoke(const std::string& access_token) const {
  post_control("/control/revoke", {{"access_token", access_token}});
}

// Lower-case hex of the SHA-256: 32 bytes, two digits each, give 64 characters. Without the zero
// padding, a byte 0a would come out as a.
std::string Sandbox::token_hash(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The 60-second limits make a blocked read or write fail, so a service that stops answering cannot
// hang the test.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw failure("socket misslyckades");
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    throw failure(fmt::format("connect 127.0.0.1:{}: {}", port, std::strerror(err)));
  }
  return fd;
}

// The last colon is the one before the port, not the one after the scheme. An address without a
// port makes stoi throw.
int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

}  // namespace

// Sends the request byte for byte and reads until the service closes, so the request has to ask
// for that, as follow_consent does with Connection: close. A broken connection or a timeout while
// reading does not throw; what came so far is returned.
std::string Sandbox::raw_exchange(const std::string& request) const {
  Fd socket{connect_loopback(port_of(url_))};
  std::string answer;
  if (!ca_file_) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(socket.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw failure("send misslyckades");
      sent += static_cast<std::size_t>(n);
    }
    char buffer[16384];
    ssize_t n = 0;
    while ((n = ::recv(socket.fd, buffer, sizeof buffer, 0)) > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), ca_file_->c_str(), nullptr) != 1) {
    throw failure("kan inte läsa " + ca_file_->string());
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Declared after socket and ctx, so it is freed before them; SSL_set_fd leaves closing the
  // descriptor to Fd.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), socket.fd);
  // The certificate is checked against the address the socket was connected to, even when url_
  // says localhost.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
  if (SSL_connect(ssl.get()) != 1) {
    throw failure(fmt::format("TLS-handskakning misslyckades: {}",
                              ERR_error_string(ERR_get_error(), nullptr)));
  }
  // The socket blocks and partial writes are not enabled, so SSL_write either takes the whole
  // request or fails.
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) !=
      static_cast<int>(request.size())) {
    throw failure("SSL_write misslyckades");
  }
  char buffer[16384];
  int n = 0;
  while ((n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

std::string Sandbox::follow_consent(const std::string& consent_url) const {
  // The slash matters: without it, an address on port 8080 would match a service on port 80.
  if (!consent_url.starts_with(url_ + "/")) {
    throw failure(fmt::format("{} hör inte till {}", consent_url, url_));
  }
  const std::string target = consent_url.substr(url_.size());
  const std::string answer =
      raw_exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // An answer other than a 302, or one without a usable Location header, gives an empty string and
  // no exception.
  if (!answer.starts_with("HTTP/1.1 302")) return "";
  // The Location header's value, whatever the case of its name.
  std::string folded = answer;
  // Folding byte by byte keeps the length, so a position found in folded is valid in answer, where
  // the value keeps its case.
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading line break ties the name to the start of a line, so a header such as X-Location is
  // not matched.
  const std::string name = "\r\nlocation: ";
  const auto at = folded.find(name);
  if (at == std::string::npos) return "";
  const auto begin = at + name.size();
  const auto end = answer.find('\r', begin);
  if (end == std::string::npos || answer.compare(end, 2, "\r\n") != 0) return "";
  return answer.substr(begin, end - begin);
}

// Makes one GET and does not follow a redirect. No response gives a default BrowserAnswer, whereas
// an address it cannot take apart throws.
BrowserAnswer browse(const std::string& url) {
  // http://host[:port] and the path, "/" when there is none.
  const std::string scheme = "http://";
  // The search starts after the scheme, whose own slashes would match first. For host:81/cb?x=1
  // the origin ends at 81 and the path is /cb?x=1.
  const auto slash = url.find('/', scheme.size());
  const std::string origin = url.substr(0, slash);
  // Line breaks are refused because the path goes into the request unencoded, where one would end
  // the request line.
  if (!url.starts_with(scheme) || origin.size() == scheme.size() ||
      url.find_first_of("\r\n") != std::string::npos) {
    throw failure("kan inte öppna " + url);
  }
  httplib::Client client(origin);
  // The address is taken as already encoded; encoding it again would change what the receiver
  // sees.
  client.set_url_encode(false);
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_read_timeout(std::chrono::seconds(60));
  const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  const auto result = client.Get(path);
  if (!result) return {};
  return {result->status, result->body};
}

void write_keys_file(const std::filesystem::path& path, const std::string& client_id,
                     const std::string& client_secret, const std::string& redirect_uri) {
  // The ordered type keeps the members in this order; the plain one would sort them by name.
  nlohmann::ordered_json keys{
      {"client_id", client_id}, {"client_secret", client_secret}, {"redirect_uri", redirect_uri}};
  write_file(path, json_text::write(keys, json_text::Layout::pretty) + "\n");
}

void write_keys_file(const std::filesystem::path& path, const Sandbox& sandbox,
                     const std::string& redirect_uri) {
  write_keys_file(path, sandbox.client_id(), sandbox.client_secret(), redirect_uri);
}

// Tenants come out in the map's name order and members in the order given here, so the same tokens
// give the same text.
std::string token_store_text(const std::map<std::string, IssuedTokens>& tenants) {
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  for (const auto& [name, tokens] : tenants) {
    members[name] = nlohmann::ordered_json{
        {"access_token", tokens.access_token},
        {"refresh_token", tokens.refresh_token},
        {"expires_at", timestamp::format_rfc3339(tokens.expires_at, timestamp::Suffix::z)},
        {"scope", tokens.scope}};
  }
  nlohmann::ordered_json store = nlohmann::ordered_json::object();
  store["tenants"] = std::move(members);
  return json_text::write(store, json_text::Layout::pretty);
}

void write_token_store(const std::filesystem::path& path,
                       const std::map<std::string, IssuedTokens>& tenants) {
  write_file(path, token_store_text(tenants));
}

// Issues the tokens before writing anything, so a refused request leaves no files. company is also
// the tenant's key in the token file.
CredentialFiles write_credentials(const Sandbox& sandbox, const std::filesystem::path& dir,
                                  const std::string& company, const std::string& scope,
                                  std::int64_t lifetime) {
  CredentialFiles files{dir / "keys.json", dir / "tokens.json",
                        sandbox.issue_tokens(company, scope, lifetime)};
  write_keys_file(files.keys, sandbox);
  write_token_store(files.tokens, {{company, files.issued}});
  return files;
}

// Made once for each test process, on the first call. If that throws, the next call tries again.
// The directory object lives until the process exits, so the reference stays valid.
const std::filesystem::path& shared_test_certificates() {
  static const TempDir dir;
  static const bool made = [] {
    make_certificates(dir.path());
    return true;
  }();
  (void)made;
  return dir.path();
}

}  // namespace kalvero::testing
