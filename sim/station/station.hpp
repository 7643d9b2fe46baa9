#pragma once
// The production line's test station: owns the pseudo-terminal behind
// <root>/dev/ttyHSL3 (the box's ECU port), sends command lines and reads the
// box's replies. Usable from tests as a library; telhub-station runs a
// dialogue for the demo and prints it.
//
// A command line is the station's prefix ("AT+" unless told otherwise), the
// command and a line end; the start word "teststart" goes out bare.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pty_end.hpp"

namespace telhub::sim {

struct StationFaults {
  std::string line_end = "\r\n";  // "\r", "\n" or "\r\n"
  std::string prefix = "AT+";     // "" sends no prefix
};

class TestStation {
 public:
  explicit TestStation(const std::filesystem::path& root);

  void set_faults(const StationFaults& faults) { faults_ = faults; }

  // Sends the start word and waits for "teststart=OK\r\n".
  bool start_test(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends one command (prefix, command, line end).
  bool send(std::string_view command);
  // Sends bytes as they are (binary, NUL, several lines at once).
  bool send_raw(std::string_view bytes);
  // Sends a command in two pieces with a pause between them.
  bool send_split(std::string_view command, size_t at, std::chrono::milliseconds pause);
  // The reply up to and including its final "OK" (or "OK\r\n" for the
  // bare replies of the start and end words), or what arrived before the
  // time-out (nothing when nothing did).
  std::optional<std::string> reply(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends a command and returns its reply.
  std::optional<std::string> ask(std::string_view command,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Everything that arrives within the time-out.
  std::string drain(std::chrono::milliseconds timeout);

  const PtyEnd& port() const { return port_; }

 private:
  PtyEnd port_;
  StationFaults faults_;
  std::string pending_;
};

// The dialogue the demo shows: start, switch test mode on, the queries, off.
std::vector<std::string> standard_dialogue();

}  // namespace telhub::sim
