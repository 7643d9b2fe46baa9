#pragma once
// A peer's control socket: a Unix stream socket under <root>/sim/ taking one
// text command a line and giving exactly one answer line for each.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace telhub::sim {

class ControlServer {
 public:
  using Handler = std::function<std::string(std::string_view command)>;

  // Listens on path (replacing a stale socket) and answers each line with
  // handler's answer on a thread of its own. Throws when it cannot listen.
  ControlServer(std::filesystem::path path, Handler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void serve();
  void serve_client(int fd);

  std::filesystem::path path_;
  Handler handler_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// Sends one command and returns the answer line (without its line end), or
// nothing when the peer cannot be reached or does not answer in time.
std::optional<std::string> control_request(const std::filesystem::path& socket, std::string_view command,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace telhub::sim
