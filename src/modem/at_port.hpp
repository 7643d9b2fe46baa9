#pragma once
// The modem's AT port ("/dev/smd7") and its one lock, at_smd7_mutex. Every
// exchange on the port, the service's (exec_at, exec_at_timeout) and the
// module SDK's own, opens a session: the lock is held from the open to the
// close, so no two exchanges ever interleave their commands and answers.
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace telhub::modem {

class AtPort {
 public:
  // A port at a device path (resolved beneath the device root when opened).
  explicit AtPort(std::string device_path);
  AtPort(const AtPort&) = delete;
  AtPort& operator=(const AtPort&) = delete;

  // The modem's AT port, "/dev/smd7".
  static AtPort& smd7();

  const std::string& device_path() const { return device_path_; }
  // The port's lock; sessions take it. Exposed for the few callers that must
  // hold it across more than one session.
  std::mutex& at_smd7_mutex() { return at_smd7_mutex_; }

  enum class Wait { Readable, TimedOut, Failed };
  static constexpr std::chrono::milliseconds kReplacedClockWatch{200};

  // One exchange: the lock taken, the port opened anew (read-write, no
  // controlling terminal, non-blocking, close-on-exec); closed and unlocked
  // when the session ends.
  class Session {
   public:
    ~Session();
    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;
    Session(const Session&) = delete;

    // False when the port could not be opened (error() tells why).
    bool is_open() const { return fd_ >= 0; }
    int error() const { return error_; }
    int fd() const { return fd_; }

    // Discards what is pending on the port (a late answer to an earlier
    // command); the count discarded.
    size_t drain();
    // One write of all bytes; the count written or -1.
    ssize_t write_once(std::string_view bytes);
    // Waits until the port is readable, on the platform's steady clock; an
    // interrupted wait goes on. While a test has replaced that clock the
    // port is watched for real for at most kReplacedClockWatch and the rest
    // of the wait is slept on the replaced clock.
    Wait wait_readable(std::chrono::milliseconds timeout);
    // Reads at most max bytes without waiting; the count, 0 when nothing was
    // there, -1 on error.
    ssize_t read_some(char* buffer, size_t max);

   private:
    friend class AtPort;
    Session(std::unique_lock<std::mutex> lock, int fd, int error);
    std::unique_lock<std::mutex> lock_;
    int fd_ = -1;
    int error_ = 0;
  };

  Session open();

 private:
  std::string device_path_;
  std::mutex at_smd7_mutex_;
};

}  // namespace telhub::modem
