/*
 * Serves line commands on a Unix stream socket, and sends single-line commands to one. The
 * constructor binds and listens, opens a wake pipe and starts one thread in serve, which accepts
 * clients one after another and hands each to serve_client until that client hangs up. Each
 * complete line goes to the handler, and its answer goes back as exactly one line. The destructor
 * writes a byte into the pipe, which both poll loops watch, so the thread returns and is joined
 * before the socket file is removed. control_request is the client side: it connects, sends one
 * line and reads up to the first line end.
 */
#include "common/control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace telhub::sim {
namespace {

// The path and its terminating NUL must fit in sun_path, else the constructor or control_request
// throws.
sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that hung up into an EPIPE error here rather than a SIGPIPE for
    // the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

ControlServer::ControlServer(std::filesystem::path path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
  const sockaddr_un addr = address_of(path_);
  std::filesystem::create_directories(path_.parent_path());
  std::error_code ec;
  // A socket file left by an earlier run would make bind fail, so it is removed first; a missing
  // file is ignored.
  std::filesystem::remove(path_, ec);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    const int error = errno;
    if (listener_ >= 0) ::close(listener_);
    throw std::system_error(error, std::generic_category(), "control socket " + path_.string());
  }
  // The thread starts last, once every descriptor it polls is open.
  thread_ = std::thread([this] { serve(); });
}

ControlServer::~ControlServer() {
  // The byte is never read, so the pipe stays readable and every later poll in serve or
  // serve_client returns at once.
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void ControlServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before accepting, so a waiting client is not served once the destructor has
    // written.
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve_client(client);
    ::close(client);
  }
}

// One client at a time, line by line, until it hangs up or we are stopped.
void ControlServer::serve_client(int fd) {
  std::string pending;
  char chunk[512];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    pending.append(chunk, static_cast<size_t>(n));
    // Only whole lines are handled and the rest waits in pending: receiving "state\r\nst" answers
    // "state" and keeps "st" for the next chunk.
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string answer;
      try {
        answer = handler_(line);
      } catch (const std::exception& e) {
        answer = std::string("error ") + e.what();
      }
      // Exactly one line per command, whatever the handler returned.
      for (char& c : answer) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      if (!send_all(fd, answer + "\n")) return;
    }
  }
}

std::optional<std::string> control_request(const std::filesystem::path& socket, std::string_view command,
                                           std::chrono::milliseconds timeout) {
  const sockaddr_un addr = address_of(socket);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      send_all(fd, std::string(command) + "\n")) {
    std::string received;
    char chunk[512];
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      // The time-out applies to each wait for more bytes, not to the whole exchange.
      if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) break;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.append(chunk, static_cast<size_t>(n));
      // Bytes after the first line end are dropped, and a peer that closes before any line end
      // leaves answer empty.
      if (const size_t end = received.find('\n'); end != std::string::npos) {
        answer = received.substr(0, end);
        break;
      }
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace telhub::sim
