#pragma once
// The bike's control socket from C++: what tests use against a running
// telhub-bike (an in-process Bike answers the same lines through command()).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace telhub::sim::bike {

class BikeClient {
 public:
  // The bike of a device root: <root>/sim/bike.sock.
  explicit BikeClient(const std::filesystem::path& root) : socket_(root / "sim/bike.sock") {}

  // One command, its answer line; nothing when the bike cannot be reached.
  std::optional<std::string> command(std::string_view line,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // True when the bike answers.
  bool ready() const;

  bool send(std::string_view port, std::string_view hex) const;
  bool answer(int node, unsigned key, std::string_view hex_or_silent) const;
  bool fault(std::string_view port, std::string_view fault_words) const;
  // The unit that arrived (hex), or nothing on time-out.
  std::optional<std::string> wait(std::string_view port, std::string_view prefix,
                                  std::chrono::milliseconds timeout) const;
  // The log file's path.
  std::optional<std::string> log(std::string_view port) const;
  std::optional<std::string> state() const;

 private:
  bool ok(const std::optional<std::string>& answer) const {
    return answer && answer->compare(0, 2, "ok") == 0;
  }
  std::filesystem::path socket_;
};

}  // namespace telhub::sim::bike
