#pragma once
// A download server for the box on a loopback TCP port. It serves the files
// of one folder (the request target is the path below it), keeps the raw
// bytes of every request it received, and misbehaves per path as its knobs
// say: error statuses, wrong or missing lengths, a header written in pieces,
// LF-only lines, short or long bodies, resets, stalls, trickles, silence.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace telhub::sim {

class HttpPeer {
 public:
  struct Knobs {
    int status = 200;
    std::optional<size_t> body;       // a generated body of this size instead of the file
    enum class Length { actual, none, fixed } length = Length::actual;
    size_t announced = 0;             // with Length::fixed
    std::vector<size_t> cuts;         // the header is written in pieces at these offsets
    bool lf_only = false;             // header lines end in LF alone
    std::optional<size_t> send;       // body bytes sent (fewer or more than the body: padded)
    enum class End { close, silent, reset } end = End::close;  // after the last byte
    int stall_ms = 0;                 // pause after the header, before the body
    size_t trickle = 0;               // body written this many bytes at a time ...
    int trickle_ms = 0;               // ... this far apart
    bool never_answer = false;        // reads the request, sends nothing, keeps the connection
  };

  // Serves folder on 127.0.0.1:port (0: a free port); every request is also
  // appended to request_log when one is given.
  explicit HttpPeer(std::filesystem::path folder, uint16_t port = 0, std::filesystem::path request_log = {});
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  uint16_t port() const { return port_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Knobs for one request target ("/fw/a.bin"); clear() forgets all of them.
  void set(const std::string& path, const Knobs& knobs);
  void clear();
  // The header the peer would write for a path (to choose cuts).
  std::string header(const std::string& path) const;

  // Raw bytes of the requests received so far, and how many connections
  // were accepted.
  std::vector<std::string> requests() const;
  int connections() const { return connections_; }

  // One control line, one answer line:
  //   PATH status N | body N | length actual|none|N | cut N[,N...] | lf on|off
  //   PATH send N | end close|silent|reset | stall MS | trickle BYTES MS
  //   PATH silent on|off | clear | requests | state
  std::string command(std::string_view line);

 private:
  void serve();
  void answer(int fd);
  Knobs knobs_for(const std::string& path) const;
  std::string header_for(const std::string& path, const Knobs& knobs, size_t body_size) const;

  std::filesystem::path folder_;
  std::filesystem::path request_log_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Knobs> knobs_;
  std::vector<std::string> requests_;
  std::vector<int> open_;  // connections still held (silent ends), closed on destruction
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// The generated body of a knob: a fixed pattern that holds LF pairs and CR LF
// pairs, so that a client that looks for the header's end in the body is caught.
std::string pattern_body(size_t size);

}  // namespace telhub::sim
