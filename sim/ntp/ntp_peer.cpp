/*
 * Serves NTP replies on a loopback UDP socket from one background thread. The constructor binds
 * the listening socket and a second ephemeral socket for spoofed replies, opens a wake pipe and
 * starts serve(). serve() stores each datagram in requests_ and builds one reply from a snapshot
 * of the knobs taken under mutex_. command() edits a copy of the knobs and stores it with set();
 * the destructor wakes serve() so it returns before the sockets close.
 */
#include "ntp_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace telhub::sim {
namespace {

// Seconds from the start of the NTP era to the Unix epoch; adding it to time() makes the transmit
// field count NTP-era seconds.
constexpr uint32_t kNtpEraOffset = 2208988800u;

int udp_socket(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    throw std::system_error(error, std::generic_category(), "ntp peer socket");
  }
  return fd;
}

uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return ntohs(addr.sin_port);
}

bool on(std::string_view word) { return word == "on" || word == "1"; }

}  // namespace

NtpPeer::NtpPeer(uint16_t port) {
  socket_ = udp_socket(port);
  spoof_socket_ = udp_socket(0);
  port_ = bound_port(socket_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  thread_ = std::thread([this] { serve(); });
}

// One byte on the wake pipe ends serve()'s poll; the join comes before any close, so the thread
// never polls a closed descriptor.
NtpPeer::~NtpPeer() {
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(socket_);
  ::close(spoof_socket_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void NtpPeer::set(const Knobs& knobs) {
  std::lock_guard lock(mutex_);
  knobs_ = knobs;
}

NtpPeer::Knobs NtpPeer::knobs() const {
  std::lock_guard lock(mutex_);
  return knobs_;
}

std::vector<std::vector<uint8_t>> NtpPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void NtpPeer::serve() {
  std::mt19937 random(12345);
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    uint8_t request[512];
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = ::recvfrom(socket_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n < 0) continue;
    // The request is kept before the silent check, so requests that get no reply are still
    // counted.
    const Knobs k = [&] {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(request, request + n);
      return knobs_;
    }();
    if (k.silent) continue;
    // At least one byte is allocated so reply[0] exists even for length 0; sendto still sends
    // exactly k.length bytes.
    std::vector<uint8_t> reply(std::max<size_t>(k.length, 1), 0);
    if (k.garbage) {
      for (uint8_t& b : reply) b = static_cast<uint8_t>(random());
    } else {
      // 0x20 puts version 4 in bits 3 to 5 with a zero leap indicator; mode 4 gives 0x24, mode 3
      // gives 0x23.
      reply[0] = static_cast<uint8_t>(0x20 | (k.mode & 0x07));  // version 4
      const uint32_t transmit = k.transmit.value_or(static_cast<uint32_t>(std::time(nullptr)) + kNtpEraOffset);
      // Bytes 40 to 43 hold the transmit timestamp's seconds, big-endian; a reply shorter than 44
      // bytes carries none, while length 47 still has it.
      if (reply.size() >= 44) {
        for (int i = 0; i < 4; ++i) reply[40 + i] = static_cast<uint8_t>(transmit >> (24 - 8 * i));
      }
    }
    // Spoofed replies leave from the ephemeral socket, so their source port differs from port().
    const int out = k.spoof ? spoof_socket_ : socket_;
    for (int copy = 0; copy < (k.twice ? 2 : 1); ++copy) {
      ::sendto(out, reply.data(), k.length, 0, reinterpret_cast<sockaddr*>(&from), from_size);
    }
  }
}

// Only the first two words count. Changes go to a copy stored once at the end; requests, state and
// unknown verbs return before set(), leaving the knobs as they were.
std::string NtpPeer::command(std::string_view line) {
  std::istringstream words{std::string(line)};
  std::string verb, arg;
  words >> verb >> arg;
  Knobs k = knobs();
  if (verb == "mode") {
    k.mode = std::stoi(arg);
  } else if (verb == "transmit") {
    k.transmit = arg == "now" ? std::nullopt : std::optional<uint32_t>(static_cast<uint32_t>(std::stoul(arg)));
  } else if (verb == "length") {
    k.length = std::stoul(arg);
  } else if (verb == "silent") {
    k.silent = on(arg);
  } else if (verb == "garbage") {
    k.garbage = on(arg);
  } else if (verb == "spoof") {
    k.spoof = on(arg);
  } else if (verb == "twice") {
    k.twice = on(arg);
  } else if (verb == "clear") {
    k = Knobs{};
  } else if (verb == "requests") {
    return std::to_string(requests().size());
  } else if (verb == "state") {
    std::ostringstream out;
    out << "port=" << port_ << " mode=" << k.mode << " transmit="
        << (k.transmit ? std::to_string(*k.transmit) : std::string("now")) << " length=" << k.length
        << " silent=" << k.silent << " garbage=" << k.garbage << " spoof=" << k.spoof << " twice=" << k.twice
        << " requests=" << requests().size();
    return out.str();
  } else {
    return "error unknown command";
  }
  set(k);
  return "ok";
}

}  // namespace telhub::sim
