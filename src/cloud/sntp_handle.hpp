#pragma once
// Time sync from NTP, once per start, and the offline store of the cloud link.
#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>

extern "C" {

// Starts the time-sync thread; 1, or 0 when it could not be started.
int load_sntp(void) noexcept;
// One attempt against a server ("host" or "host:port", 123 by default): 1
// when the clock was set to the server's time plus hour_offset hours.
int sntp_start(const char* server, int hour_offset) noexcept;

// The offline store: posts made while the session is down go here (and are
// discarded: 0); the hook runs after each successful subscription.
int save_offline_mqtt_data(const char* data, int length) noexcept;
void offline_data_handle(void) noexcept;
// Replays the records of /iot/conf/mqtt_offline.bin on the reply topic.
void check_offline_mqtt_data(void) noexcept;
// 1 while a replay runs.
extern std::atomic<int> m_submit_offline;

}  // extern "C"

namespace telhub::cloud {

// Seconds from 1900 (NTP) to 1970 (Unix).
inline constexpr int64_t kNtpEraOffset = 2208988800;
inline constexpr size_t kNtpRequestSize = 68;
inline constexpr size_t kNtpHeaderSize = 48;

// The client request: 0x0B (version 1, client mode), the transmit seconds
// at 40 (big-endian), every other byte 0.
std::array<uint8_t, kNtpRequestSize> build_ntp_request(std::time_t now);

// What a reply says: the server's transmit seconds, or why it is not used.
enum class NtpVerdict { ok, short_reply, bad_mode, unsynchronised };
struct NtpReply {
  NtpVerdict verdict;
  uint32_t transmit_seconds;
};
NtpReply evaluate_ntp_reply(std::span<const uint8_t> reply);

// The Unix time to set from a transmit time and an hour offset; nothing when
// it does not fit this machine's time_t.
std::optional<std::time_t> clock_from_ntp(uint32_t transmit_seconds, int hour_offset);

// One pass over a server list: the first server that sets the clock ends it.
// True when one did.
bool sntp_pass(std::span<const char* const> servers);

// The records of an offline replay file, read through `read` (which fills
// up to n bytes and returns how many it gave). A record: 0x5E, a byte, the
// length L (or 0xFF and L big-endian at 4-5), ..., CRC-16/ARC big-endian over
// all bytes before it.
class OfflineRecords {
 public:
  static constexpr size_t kMaxRecord = 516;
  static constexpr size_t kMinRecord = 8;
  enum class Next { record, end, bad_head, short_read, bad_length, bad_crc };

  using Reader = std::function<size_t(uint8_t* into, size_t n)>;
  explicit OfflineRecords(Reader read) : read_(std::move(read)) {}

  // The next record in record() (valid until the next call), or why the
  // replay stops.
  Next next();
  std::span<const uint8_t> record() const { return {buffer_.data(), length_}; }

 private:
  Reader read_;
  std::array<uint8_t, kMaxRecord> buffer_{};
  size_t length_ = 0;
};

}  // namespace telhub::cloud
