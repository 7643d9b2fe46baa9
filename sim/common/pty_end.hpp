#pragma once
// The peer's end of a pseudo-terminal whose other end stands in the device
// root as a serial port (<root>/dev/ttyHSL1, <root>/dev/smd7, ...).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace telhub::sim {

class PtyEnd {
 public:
  // Opens a pseudo-terminal pair in raw mode and links `link` to its
  // terminal side (the parent directory is created). Throws on failure.
  explicit PtyEnd(const std::filesystem::path& link);
  ~PtyEnd();
  PtyEnd(const PtyEnd&) = delete;
  PtyEnd& operator=(const PtyEnd&) = delete;

  // The descriptor of the peer's side, for poll().
  int fd() const { return master_; }
  const std::filesystem::path& link() const { return link_; }
  // The terminal side's own name (/dev/pts/N).
  const std::string& terminal() const { return terminal_; }

  // Bytes that arrive within the time-out (at most max); empty when none.
  // Returns as soon as something has arrived.
  std::string read_some(std::chrono::milliseconds timeout, size_t max = 4096) const;
  // Writes all bytes; false when the terminal side refused them.
  bool write(std::string_view bytes) const;
  // Bytes written to the terminal side that its reader has not taken yet.
  size_t unread_by_terminal() const;

 private:
  int master_ = -1;
  // Held open so that the peer's side never sees a hang-up while the service
  // closes and reopens the port.
  int slave_keepalive_ = -1;
  std::filesystem::path link_;
  std::string terminal_;
};

}  // namespace telhub::sim
