#pragma once
// Fixtures for the tests: a temporary device root, a child process with its
// output captured, and readers for the files the service leaves behind.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace telhub::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory tree: root() is the device root, scratch() lies beside it
// for captured output. Everything is removed on destruction.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const fs::path& root() const { return root_; }
  const fs::path& scratch() const { return scratch_; }
  // The real path of a device path inside this root.
  fs::path path(const std::string& device_path) const;

  void write(const std::string& device_path, const std::string& content) const;
  std::string read(const std::string& device_path) const;
  bool exists(const std::string& device_path) const;
  // Copies the service library into the root under this device path.
  void install_library(const std::string& device_path = "/iot/lib/libTelHub.so") const;
  // Copies the stand-in service (see integration/fake_service) instead.
  void install_fake_service(const std::string& device_path = "/iot/lib/libTelHub.so") const;
  // Lines of <root>/sim/journal.log.
  std::vector<std::string> journal() const;

 private:
  fs::path base_;
  fs::path root_;
  fs::path scratch_;
};

// A temporary device root that the library is pointed at and that is the
// working directory, as the launcher leaves them, for the life of the object.
class WorkingRoot : public TempRoot {
 public:
  WorkingRoot();
  ~WorkingRoot();

 private:
  fs::path old_cwd_;
  std::string old_root_;
  bool old_root_configured_;
};

std::string read_file(const fs::path& file);

// A program started in its own process group with stdout and stderr captured
// in a file; killed with its group on destruction.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
        fs::path output, fs::path workdir = {});
  ~Child();
  Child(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const;
  // Waits until the output holds text (at least `count` times); false on time-out.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout, int count = 1) const;
  // Waits for the exit; the raw wait status, or -1 on time-out.
  int wait(std::chrono::milliseconds timeout);
  void signal(int sig) const;
  bool running();

 private:
  pid_t pid_ = -1;
  fs::path output_;
  bool reaped_ = false;
};

// A private mosquitto broker on a free loopback port, logging everything
// (log_type all) to a file, for the life of the object.
class Broker {
 public:
  // On a free port, or on a given one (a broker started again).
  explicit Broker(int port = 0);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  std::string log() const { return read_file(dir_.scratch() / "mosquitto.log"); }
  // Waits until the log holds text (at least `count` times).
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout, int count = 1) const;
  // SIGSTOP / SIGCONT: a broker that keeps its connections but answers nothing.
  void freeze() const;
  void thaw() const;
  // Ends the broker at once (its connections drop).
  void kill();
  // Subscribes a client (mosquitto_sub -v) to a topic filter; its output is
  // "topic payload" lines, read with subscriber_output().
  void subscribe(const std::string& filter);
  std::string subscriber_output() const;
  // Publishes one message with mosquitto_pub.
  void publish(const std::string& topic, const std::string& payload) const;

 private:
  TempRoot dir_;
  int port_ = 0;
  std::unique_ptr<Child> broker_;
  std::unique_ptr<Child> subscriber_;
};

// A free TCP port on the loopback interface (bound and released).
int free_loopback_port();

// User plus system CPU seconds a process has used.
double process_cpu_seconds(pid_t pid);

// The running service's pid, read from the out-of-memory exemption it
// journals at the end of its start-up; -1 before that.
pid_t service_pid(const TempRoot& root);

// Runs the launcher in a device root with TELHUB_ROOT set.
Child start_launcher(const TempRoot& root);

// Runs body in a forked child and returns its raw wait status (the child
// ends with status 0 when body returns).
int run_in_child(const std::function<void()>& body, std::chrono::milliseconds timeout = 30s);

// A steady clock that moves only when the code under test sleeps, installed
// for the life of the object: hours of passes run in an instant.
class ManualSteadyClock {
 public:
  ManualSteadyClock();
  ~ManualSteadyClock();
  ManualSteadyClock(const ManualSteadyClock&) = delete;
  ManualSteadyClock& operator=(const ManualSteadyClock&) = delete;

  // Time slept since the clock was installed.
  std::chrono::milliseconds elapsed() const;
  void advance(std::chrono::milliseconds by) const;
};

// Polls until pred holds; false on time-out.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

}  // namespace telhub::test
