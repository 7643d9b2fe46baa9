#pragma once
// A time server for the box on a loopback UDP port. It answers every request
// with a 48-byte reply in server mode carrying the current time, unless a
// knob says otherwise, and keeps every request it received.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace telhub::sim {

class NtpPeer {
 public:
  struct Knobs {
    int mode = 4;                       // the low three bits of byte 0
    std::optional<uint32_t> transmit;   // transmit seconds (NTP era); none: now
    size_t length = 48;                 // reply length (47: too short)
    bool silent = false;                // no reply at all
    bool garbage = false;               // random bytes instead of a reply
    bool spoof = false;                 // the reply comes from another port
    bool twice = false;                 // every reply is sent two times
  };

  // Listens on 127.0.0.1:port (0: a free port).
  explicit NtpPeer(uint16_t port = 0);
  ~NtpPeer();
  NtpPeer(const NtpPeer&) = delete;
  NtpPeer& operator=(const NtpPeer&) = delete;

  uint16_t port() const { return port_; }
  void set(const Knobs& knobs);
  Knobs knobs() const;
  std::vector<std::vector<uint8_t>> requests() const;

  // One control line ("mode 3", "transmit 3913056000", "transmit now",
  // "length 47", "silent on", "garbage off", "spoof on", "twice on",
  // "clear", "requests", "state"); one answer line.
  std::string command(std::string_view line);

 private:
  void serve();

  int socket_ = -1;
  int spoof_socket_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  Knobs knobs_;
  std::vector<std::vector<uint8_t>> requests_;
  std::thread thread_;
};

}  // namespace telhub::sim
