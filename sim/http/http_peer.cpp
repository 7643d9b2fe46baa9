/*
 * Runs a loopback HTTP server whose behaviour is scripted per request target. The constructor
 * binds the listener and starts serve(), which accepts connections and hands each one to its own
 * answer() worker. A worker reads the request, records it, looks up that target's Knobs and writes
 * the header and body as the knobs bend them. command() parses control lines into Knobs and stores
 * them with set(). Knobs, recorded requests and the list of open descriptors are shared under one
 * mutex, and the destructor must stop the acceptor before it wakes and joins the workers.
 */
#include "http_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace telhub::sim {
namespace {

using namespace std::chrono_literals;
// Checked before each recv of up to 1024 bytes, so a request can pass this size by at most one
// buffer before reading stops.
constexpr size_t kMaxRequest = 8192;
// Pause after each header piece written at a cut, so that each piece is likely to reach the client
// separately.
constexpr auto kPieceGap = 40ms;
// Chunk size for reading a file body and the length of the padding pattern.
constexpr size_t kBlock = 64 * 1024;

// Any status other than these three gets the reason text "Status", for example "HTTP/1.1 302
// Status".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE; EINTR
// is retried, and any other failure or a zero-byte send returns false.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The request bytes up to the end of its header (either form), or what came
// before the client closed or went quiet for 5 s.
std::string read_request(int fd) {
  std::string request;
  char buffer[1024];
  while (request.size() < kMaxRequest && request.find("\n\n") == std::string::npos &&
         request.find("\r\n\r\n") == std::string::npos) {
    // Five seconds without any data ends the read with whatever has arrived so far.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  // A trailing LF of the request (it ends in three) may come a moment later.
  pollfd p{fd, POLLIN, 0};
  // Short non-blocking extra read, taken even after a full header has arrived.
  if (::poll(&p, 1, 20) > 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) request.append(buffer, static_cast<size_t>(n));
  }
  return request;
}

// "GET <target> ..." -> target; empty for anything else.
std::string request_target(const std::string& request) {
  // Example: "GET /fw/a.bin HTTP/1.1" gives "/fw/a.bin"; a target with nothing after it runs to
  // the end of the text, and HEAD or POST give an empty target.
  if (!request.starts_with("GET ")) return {};
  const size_t end = request.find_first_of(" \r\n", 4);
  return request.substr(4, end == std::string::npos ? std::string::npos : end - 4);
}

// Every word except "on" and "1", including an empty one, means off.
bool on(std::string_view word) { return word == "on" || word == "1"; }

}  // namespace

std::string pattern_body(size_t size) {
  static constexpr std::string_view kPattern = "\n\nfirmware\r\n\r\n0123456789abcdef";
  // Repeats the pattern and truncates the last copy, so the result is exactly size bytes; size 0
  // gives an empty string.
  std::string body;
  body.reserve(size);
  while (body.size() < size) body.append(kPattern.substr(0, std::min(kPattern.size(), size - body.size())));
  return body;
}

HttpPeer::HttpPeer(std::filesystem::path folder, uint16_t port, std::filesystem::path request_log)
    : folder_(std::move(folder)), request_log_(std::move(request_log)) {
  // Creation errors are checked together with bind and listen below, and errno is saved before
  // close() can change it.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Port 0 lets the kernel pick a free port, and getsockname below reads back the one actually
  // bound.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0) {
    const int error = errno;
    if (listener_ >= 0) ::close(listener_);
    throw std::system_error(error, std::generic_category(), "http peer socket");
  }
  socklen_t size = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
  port_ = ntohs(addr.sin_port);
  // The read end of this pipe sits beside the listener in serve()'s poll, so a byte written to it
  // ends the accept loop.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  thread_ = std::thread([this] { serve(); });
}

// The steps run in a fixed order: the flag and wake byte end serve(), and joining it guarantees no
// new worker is added while the workers are shut down and joined.
HttpPeer::~HttpPeer() {
  stopping_ = true;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  {
    // Wake every worker that waits on its connection.
    std::lock_guard lock(mutex_);
    // shutdown makes blocked poll, recv and send calls in workers return; pause() also stops early
    // once stopping_ is set.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& worker : workers_) worker.join();
  // What remains here are connections that workers left open on purpose, through never_answer or
  // End::silent.
  for (int fd : open_) ::close(fd);
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void HttpPeer::set(const std::string& path, const Knobs& knobs) {
  std::lock_guard lock(mutex_);
  knobs_[path] = knobs;
}

void HttpPeer::clear() {
  std::lock_guard lock(mutex_);
  knobs_.clear();
}

// Returns a copy so callers can read it without holding the lock; a target without knobs gets the
// defaults (200, actual length, close).
HttpPeer::Knobs HttpPeer::knobs_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = knobs_.find(path);
  return it == knobs_.end() ? Knobs{} : it->second;
}

std::vector<std::string> HttpPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string HttpPeer::header_for(const std::string&, const Knobs& k, size_t body_size) const {
  std::string header = "HTTP/1.1 " + std::to_string(k.status) + " " + reason(k.status) + "\r\n";
  header += "Server: telhub-http\r\nContent-Type: application/octet-stream\r\n";
  // Length::none writes no Content-Length line at all, and Length::fixed announces k.announced
  // whatever the body really is.
  if (k.length == Knobs::Length::actual) header += "Content-Length: " + std::to_string(body_size) + "\r\n";
  if (k.length == Knobs::Length::fixed) header += "Content-Length: " + std::to_string(k.announced) + "\r\n";
  header += "Connection: close\r\n\r\n";
  // Removes every CR, including the one in the blank line that ends the header.
  if (k.lf_only) {
    std::string lf;
    for (char c : header)
      if (c != '\r') lf += c;
    header = lf;
  }
  return header;
}

std::string HttpPeer::header(const std::string& path) const {
  const Knobs k = knobs_for(path);
  std::error_code error;
  // Leading slashes are stripped so the path stays below folder_; "/fw/a.bin" becomes
  // folder_/"fw/a.bin".
  const auto file = folder_ / path.substr(path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
  const size_t size = k.body ? *k.body : static_cast<size_t>(std::filesystem::file_size(file, error));
  // A missing file without a body knob announces 0, whereas answer() would serve the 10-byte "not
  // found" page.
  return header_for(path, k, error && !k.body ? 0 : size);
}

void HttpPeer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Blocks with no timeout; only a wake byte or a new connection ends the wait.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked first, so a connection that is waiting at shutdown is not accepted.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // Disables Nagle so that small header pieces and trickled bytes go out as soon as they are
    // written.
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // open_ and workers_ change under the same lock the destructor takes, so it sees every worker
    // started before serve() returned.
    std::lock_guard lock(mutex_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { answer(fd); });
  }
}

void HttpPeer::answer(int fd) {
  // Sleeps in 5 ms steps and returns early once the peer is stopping, so destruction is not held
  // up by long stalls.
  const auto pause = [this](std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (!stopping_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  };
  // Every path that ends the connection goes through here, so open_ never keeps a descriptor that
  // is already closed.
  const auto release = [this, fd] {
    std::lock_guard lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
  };
  // The request is recorded and logged before any knob is applied, so requests are kept even for
  // silent or failing answers.
  const std::string request = read_request(fd);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  if (!request_log_.empty()) {
    std::ofstream log(request_log_, std::ios::app | std::ios::binary);
    log << request;
  }
  const std::string target = request_target(request);
  Knobs k = knobs_for(target);
  // Returns without release(), so the descriptor stays in open_ until the destructor closes it.
  if (k.never_answer) return;  // held until the peer ends

  // The body: generated, the file, or a small "not found" page.
  const bool safe = !target.empty() && target[0] == '/' && target.find("..") == std::string::npos;
  // A target without a leading slash or with ".." gets no file path and falls through to the
  // not-found branch.
  const std::filesystem::path file = safe ? folder_ / target.substr(1) : std::filesystem::path{};
  std::error_code error;
  std::ifstream in;
  std::string small;
  size_t body_size = 0;
  if (k.body) {
    small = pattern_body(*k.body);
    body_size = small.size();
  } else if (safe && std::filesystem::is_regular_file(file, error)) {
    body_size = static_cast<size_t>(std::filesystem::file_size(file, error));
    in.open(file, std::ios::binary);
  } else {
    // Only the default 200 turns into 404; a knob status such as 500 is kept for the not-found
    // page.
    if (k.status == 200) k.status = 404;
    small = "not found\n";
    body_size = small.size();
  }

  // Cuts are offsets into this final header, after LF-only stripping; header() builds the same
  // text so callers can choose them.
  const std::string head = header_for(target, k, body_size);
  size_t from = 0;
  for (size_t cut : k.cuts) {
    // Cuts must rise: each one at or before the previous cut, or at or past the header's end, is
    // skipped. For example, cuts 10,5 write one piece at 10 and ignore 5.
    if (cut <= from || cut >= head.size()) continue;
    if (!write_all(fd, head.data() + from, cut - from)) return release();
    from = cut;
    pause(kPieceGap);
  }
  if (!write_all(fd, head.data() + from, head.size() - from)) return release();
  if (!k.cuts.empty()) pause(kPieceGap);
  if (k.stall_ms > 0) pause(std::chrono::milliseconds(k.stall_ms));

  // The body bytes sent: the body, cut short or padded with the pattern.
  const size_t to_send = k.send.value_or(body_size);
  std::string block(kBlock, '\0');
  const std::string padding = pattern_body(kBlock);
  size_t sent = 0;
  while (sent < to_send && !stopping_) {
    // Without trickle, each write is one 64 KiB block or whatever remains, whichever is smaller.
    size_t n = std::min(k.trickle > 0 ? k.trickle : kBlock, to_send - sent);
    const char* data = nullptr;
    if (sent < body_size) {
      n = std::min(n, body_size - sent);
      // The generated body and the not-found page both come from the string, so a body knob of 0,
      // which leaves small empty, still takes this branch.
      if (!small.empty() || k.body) {
        data = small.data() + sent;
      } else {
        in.read(block.data(), static_cast<std::streamsize>(n));
        n = static_cast<size_t>(in.gcount());
        // A file that yields fewer bytes than its size had ends the body early.
        if (n == 0) break;
        data = block.data();
      }
    } else {
      // Bytes beyond the body are taken from the start of the pattern on every write.
      n = std::min(n, padding.size());
      data = padding.data();
    }
    if (!write_all(fd, data, n)) return release();
    sent += n;
    if (k.trickle > 0) pause(std::chrono::milliseconds(k.trickle_ms));
  }
  switch (k.end) {
    case Knobs::End::close:
      return release();
    case Knobs::End::silent:
      return;  // held until the peer ends
    // A zero linger time makes close() reset the connection instead of ending it normally.
    case Knobs::End::reset: {
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return release();
    }
  }
}

// Each knob edits a copy of the path's current knobs, so settings for one path add up until
// clear().
std::string HttpPeer::command(std::string_view line) {
  std::istringstream words{std::string(line)};
  std::string path, verb, arg, arg2;
  words >> path >> verb >> arg >> arg2;
  if (path == "clear") {
    clear();
    return "ok";
  }
  if (path == "requests") return "requests " + std::to_string(requests().size());
  if (path == "state") {
    return "port=" + std::to_string(port_) + " connections=" + std::to_string(connections_.load()) +
           " requests=" + std::to_string(requests().size());
  }
  if (path.empty() || path[0] != '/' || verb.empty()) return "error: PATH KNOB [ARGS] | clear | requests | state";
  Knobs k = knobs_for(path);
  // Accepts only plain digits, so negative or signed values are rejected.
  const auto number = [](const std::string& text) -> std::optional<long> {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stol(text);
  };
  if (verb == "status" && number(arg)) {
    k.status = static_cast<int>(*number(arg));
  } else if (verb == "body" && number(arg)) {
    k.body = static_cast<size_t>(*number(arg));
  } else if (verb == "length" && (arg == "actual" || arg == "none" || number(arg))) {
    k.length = arg == "actual" ? Knobs::Length::actual : arg == "none" ? Knobs::Length::none : Knobs::Length::fixed;
    if (number(arg)) k.announced = static_cast<size_t>(*number(arg));
  } else if (verb == "cut") {
    k.cuts.clear();
    std::istringstream list(arg);
    std::string item;
    while (std::getline(list, item, ',')) {
      if (!number(item)) return "error: cut N[,N...]";
      k.cuts.push_back(static_cast<size_t>(*number(item)));
    }
  } else if (verb == "lf") {
    k.lf_only = on(arg);
  } else if (verb == "send" && number(arg)) {
    k.send = static_cast<size_t>(*number(arg));
  } else if (verb == "end" && (arg == "close" || arg == "silent" || arg == "reset")) {
    k.end = arg == "close" ? Knobs::End::close : arg == "silent" ? Knobs::End::silent : Knobs::End::reset;
  } else if (verb == "stall" && number(arg)) {
    k.stall_ms = static_cast<int>(*number(arg));
  } else if (verb == "trickle" && number(arg) && number(arg2)) {
    k.trickle = static_cast<size_t>(*number(arg));
    k.trickle_ms = static_cast<int>(*number(arg2));
  } else if (verb == "silent") {
    k.never_answer = on(arg);
  } else {
    return "error: unknown knob " + verb;
  }
  set(path, k);
  return "ok";
}

}  // namespace telhub::sim
