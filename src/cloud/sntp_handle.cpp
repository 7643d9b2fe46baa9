/*
 * Sets the system clock from NTP once per process and replays stored offline posts. load_sntp
 * starts a detached thread that repeats passes over the configured server, or the built-in list,
 * every two seconds until sntp_start succeeds. sntp_start sends one request over a connected UDP
 * socket, waits for a reply, checks it with evaluate_ntp_reply and sets the clock through
 * clock_from_ntp. g_clock_set then makes every later call return 1 at once.
 * check_offline_mqtt_data reads records through OfflineRecords and publishes each one, keeping the
 * file only when a publish fails.
 */
#include "cloud/sntp_handle.hpp"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "common/zavo_common.hpp"
#include "config/iot_config.hpp"
#include "core/dev_ops.hpp"
#include "platform/clock.hpp"
#include "platform/device_root.hpp"
#include "platform/machine.hpp"
#include "platform/network.hpp"
#include "platform/servers.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kDefaultPort = "123";
constexpr int kReplyWaitMs = 1000;
// Up to three one-second polls for the first reply bytes.
constexpr int kReplyWaits = 3;
// Room for more than the 48-byte header.
constexpr size_t kReplyBuffer = 128;
constexpr auto kPassPause = 2s;
constexpr auto kReplayPause = 50ms;
constexpr const char* kOfflineFile = "/iot/conf/mqtt_offline.bin";

// The clock is set once per process.
std::atomic<bool> g_clock_set{false};

// Owns the descriptor and closes it on every return path of sntp_start.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// A UDP socket connected to the server, so only its replies are read.
bool connect_server(const std::string& host, const std::string& port, Socket& socket) {
  // A host build never looks a name up beyond loopback.
  if (!telhub::platform::may_connect(host)) return false;
  addrinfo hints{};
  // IPv4 only, and only the first address returned is tried.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return false;
  socket.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // connect on a UDP socket sets the default peer, so send needs no address and recv takes
  // datagrams from that peer only.
  const bool connected = socket.fd >= 0 && ::connect(socket.fd, found->ai_addr, found->ai_addrlen) == 0;
  ::freeaddrinfo(found);
  return connected;
}

// Waits up to one second and reads what arrived into the room left.
size_t wait_and_read(int fd, uint8_t* into, size_t room) {
  pollfd pfd{fd, POLLIN, 0};
  // A timeout, a poll error or no room all read as 0 bytes.
  if (room == 0 || ::poll(&pfd, 1, kReplyWaitMs) <= 0) return 0;
  const ssize_t n = ::recv(fd, into, room, 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Logs at most the 48 header bytes as hex, 16 to a line.
void dump_reply(std::span<const uint8_t> reply) {
  std::string text;
  char byte[4];
  for (size_t i = 0; i < reply.size() && i < telhub::cloud::kNtpHeaderSize; ++i) {
    std::snprintf(byte, sizeof byte, "%02x ", reply[i]);
    text += byte;
    if ((i + 1) % 16 == 0) text += "\r\n";
  }
  mlog(1, "%s", text.c_str());
}

// The servers of one pass: the configured one alone, or the built-in list.
void stnp_handle_loop() {
  pthread_setname_np(pthread_self(), "stnp_handle");
  char configured[64] = "";
  // The override is used only when its getter returns 1; otherwise the built-in list is used.
  const bool one = get_ntp_server_override(configured, sizeof configured) == 1;
  const char* const single[] = {configured};
  // The thread does not end until a pass sets the clock, and each failed pass is followed by a
  // two-second pause.
  const std::span<const char* const> servers = one ? std::span<const char* const>(single)
                                                   : telhub::platform::builtin_ntp_servers();
  while (!telhub::cloud::sntp_pass(servers)) telhub::platform::sleep_for(kPassPause);
}

uint16_t be16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

}  // namespace

namespace telhub::cloud {

std::array<uint8_t, kNtpRequestSize> build_ntp_request(std::time_t now) {
  std::array<uint8_t, kNtpRequestSize> request{};
  request[0] = 0x0B;
  // Truncated to 32 bits: Unix time 100 gives 2208988900, written as bytes 83 AA 7E E4.
  const auto seconds = static_cast<uint32_t>(static_cast<int64_t>(now) + kNtpEraOffset);
  for (int i = 0; i < 4; ++i) request[40 + i] = static_cast<uint8_t>(seconds >> (24 - 8 * i));
  return request;
}

NtpReply evaluate_ntp_reply(std::span<const uint8_t> reply) {
  if (reply.size() < kNtpHeaderSize) return {NtpVerdict::short_reply, 0};
  // Only modes 4 and 5 (server, broadcast) are accepted, so an echoed client-mode packet is
  // rejected.
  const int mode = reply[0] & 0x07;
  if (mode != 4 && mode != 5) return {NtpVerdict::bad_mode, 0};
  const uint32_t transmit = static_cast<uint32_t>(reply[40]) << 24 | static_cast<uint32_t>(reply[41]) << 16 |
                            static_cast<uint32_t>(reply[42]) << 8 | reply[43];
  // A server that has not synchronised yet sends 0: no time at all.
  if (transmit == 0) return {NtpVerdict::unsynchronised, 0};
  return {NtpVerdict::ok, transmit};
}

std::optional<std::time_t> clock_from_ntp(uint32_t transmit_seconds, int hour_offset) {
  // Transmit 2208988900 with offset 1 gives 100 + 3600 = 3700; a result before the Unix epoch
  // gives nothing.
  const int64_t seconds = static_cast<int64_t>(transmit_seconds) - kNtpEraOffset + 3600LL * hour_offset;
  if (seconds < 0 || seconds > static_cast<int64_t>(std::numeric_limits<std::time_t>::max())) return std::nullopt;
  return static_cast<std::time_t>(seconds);
}

bool sntp_pass(std::span<const char* const> servers) {
  for (const char* server : servers) {
    // Each server is tried with an hour offset of 0.
    if (sntp_start(server, 0) == 1) return true;
  }
  return false;
}

OfflineRecords::Next OfflineRecords::next() {
  // Cleared first, so record() is empty after any result other than record.
  length_ = 0;
  // Six bytes hold both the marker and either length form.
  const size_t head = read_(buffer_.data(), 6);
  if (head == 0) return Next::end;
  // The marker is checked before completeness, so a single stray trailing byte gives bad_head
  // unless it is 0x5E.
  if (buffer_[0] != 0x5E) return Next::bad_head;
  if (head < 6) return Next::short_read;
  // Byte 2 is the length unless it is 0xFF; then bytes 4-5 hold it big-endian, so 01 00 gives 256.
  const size_t length = buffer_[2] != 0xFF ? buffer_[2] : be16(&buffer_[4]);
  // These bounds keep length - 6 and length - 2 positive and the body inside buffer_.
  if (length < kMinRecord || length > kMaxRecord) return Next::bad_length;
  if (read_(buffer_.data() + 6, length - 6) != length - 6) return Next::short_read;
  const uint16_t crc = static_cast<uint16_t>(crc16_IBM(buffer_.data(), static_cast<unsigned>(length - 2)));
  if (be16(&buffer_[length - 2]) != crc) return Next::bad_crc;
  length_ = length;
  return Next::record;
}

}  // namespace telhub::cloud

extern "C" {

std::atomic<int> m_submit_offline{0};

int load_sntp(void) noexcept {
  try {
    std::thread(stnp_handle_loop).detach();
  } catch (const std::exception&) {
    std::printf("%d/%s thread start failed\n", __LINE__, __func__);
    return 0;
  }
  return 1;
}

int sntp_start(const char* server, int hour_offset) noexcept try {
  using namespace telhub::cloud;
  // Once the clock is set, every call returns 1 without touching the network, even with a null
  // server.
  if (server == nullptr || g_clock_set) return g_clock_set ? 1 : 0;
  std::string host = server;
  std::string port = kDefaultPort;
  // "host:port"; a bracketed IPv6 literal or a bare name keeps port 123.
  if (const size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  Socket socket;
  if (!connect_server(host, port, socket)) return 0;
  const auto request = build_ntp_request(telhub::platform::wall_now());
  if (::send(socket.fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return 0;

  std::array<uint8_t, kReplyBuffer> reply{};
  size_t got = 0;
  // Stops as soon as bytes arrive, or after three polls.
  for (int wait = 0; wait < kReplyWaits && got == 0; ++wait) got = wait_and_read(socket.fd, reply.data(), reply.size());
  if (got == 0) return 0;
  // One more read is appended to a reply shorter than the header before it is judged.
  if (got < kNtpHeaderSize) got += wait_and_read(socket.fd, reply.data() + got, reply.size() - got);
  const NtpReply verdict = evaluate_ntp_reply({reply.data(), got});
  if (verdict.verdict == NtpVerdict::bad_mode) {
    mlog(1, "%d:%s   host:%s mode error \n", __LINE__, __func__, server);
    dump_reply({reply.data(), got});
    return 0;
  }
  // Short and unsynchronised replies fail quietly; only a bad mode is logged along with its bytes.
  if (verdict.verdict != NtpVerdict::ok) return 0;
  const std::optional<std::time_t> seconds = clock_from_ntp(verdict.transmit_seconds, hour_offset);
  // A failed conversion or clock set leaves g_clock_set clear, so sntp_pass goes on to the next
  // server.
  if (!seconds || telhub::platform::set_system_clock(*seconds) != 0) {
    mlog(0, "%d:%s   host:%s settimeofday \n", __LINE__, __func__, server);
    return 0;
  }
  g_clock_set = true;
  mlog(1, "%d:%s   host:%s get time ok \n", __LINE__, __func__, server);
  return 1;
} catch (...) {
  return 0;
}

int save_offline_mqtt_data(const char*, int) noexcept { return 0; }

void offline_data_handle(void) noexcept {}

void check_offline_mqtt_data(void) noexcept try {
  using telhub::cloud::OfflineRecords;
  const std::string path = telhub::platform::path(kOfflineFile);
  // The 'e' in the mode asks glibc for close-on-exec.
  std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return;
  // Marks the replay as running; every exit after this point, exceptions included, clears it.
  m_submit_offline = 1;
  OfflineRecords records([file](uint8_t* into, size_t n) { return std::fread(into, 1, n, file); });
  bool keep_file = false;
  // Any other result ends the loop: the end of the file, a bad head, length or CRC, or a short
  // read.
  while (records.next() == OfflineRecords::Next::record) {
    const auto record = records.record();
    if (dev_mqtt_pub(reinterpret_cast<const char*>(record.data()), static_cast<int>(record.size())) != 1) {
      // The session went down: the rest waits for the next replay.
      keep_file = true;
      break;
    }
    telhub::platform::sleep_for(kReplayPause);
  }
  std::fclose(file);
  // The file is removed whenever no publish failed, so records after a malformed one are dropped
  // along with it.
  if (!keep_file) std::remove(path.c_str());
  m_submit_offline = 0;
} catch (...) {
  m_submit_offline = 0;
}

}  // extern "C"
