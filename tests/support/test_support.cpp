/*
 * Provides the test fixtures: temporary device roots under the system temp directory, forked child
 * processes whose output goes to a file, polling helpers, a manual steady clock, a private
 * mosquitto broker driven through its command-line clients, and readers for the journal and /proc.
 * Every wait goes through eventually(), which polls a predicate every 20 ms against the real
 * steady clock, so time-outs stay wall-clock even while the manual clock is installed. Broker
 * keeps its config, log and captured output in its own TempRoot and runs the broker and subscriber
 * as Child objects. WorkingRoot changes process-wide state, the current directory and the platform
 * root, and its destructor puts both back.
 */
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/clock.hpp"
#include "platform/device_root.hpp"

namespace telhub::test {

TempRoot::TempRoot() {
  // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer receives the unique
  // name; root and scratch are then made as two siblings under it.
  std::string pattern = (fs::temp_directory_path() / "telhub-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = pattern;
  root_ = base_ / "root";
  scratch_ = base_ / "scratch";
  fs::create_directories(root_);
  fs::create_directories(scratch_);
}

TempRoot::~TempRoot() {
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(base_, ec);
}

fs::path TempRoot::path(const std::string& device_path) const {
  // relative_path() drops the leading slash; without that, joining an absolute device path would
  // discard root_. For example, /iot/lib/x.so maps to <root>/iot/lib/x.so, while ".." parts are
  // kept, not resolved.
  return root_ / fs::path(device_path).relative_path();
}

void TempRoot::write(const std::string& device_path, const std::string& content) const {
  const fs::path file = path(device_path);
  fs::create_directories(file.parent_path());
  // Parent directories are created first; an existing file is truncated and replaced with the
  // bytes as given.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::string TempRoot::read(const std::string& device_path) const { return read_file(path(device_path)); }

bool TempRoot::exists(const std::string& device_path) const { return fs::exists(path(device_path)); }

void TempRoot::install_library(const std::string& device_path) const {
  const fs::path target = path(device_path);
  fs::create_directories(target.parent_path());
  // TELHUB_LIBRARY is a path supplied by the build; an earlier copy at the target is overwritten.
  fs::copy_file(TELHUB_LIBRARY, target, fs::copy_options::overwrite_existing);
}

void TempRoot::install_fake_service(const std::string& device_path) const {
  const fs::path target = path(device_path);
  fs::create_directories(target.parent_path());
  fs::copy_file(TELHUB_FAKE_SERVICE, target, fs::copy_options::overwrite_existing);
}

std::vector<std::string> TempRoot::journal() const {
  std::vector<std::string> lines;
  // A missing journal reads as empty text and gives an empty vector; getline strips each newline.
  std::istringstream in(read("/sim/journal.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The previous directory and platform root are captured in the initializer list, before the body
// changes either.
WorkingRoot::WorkingRoot()
    : old_cwd_(fs::current_path()),
      old_root_(platform::root()),
      old_root_configured_(platform::root_configured()) {
  fs::current_path(root());
  platform::set_root(root().string());
}

WorkingRoot::~WorkingRoot() {
  std::error_code ec;
  fs::current_path(old_cwd_, ec);
  // A root that was configured but empty is restored as "/", so the empty string is passed only
  // when no root was configured before.
  platform::set_root(old_root_configured_ ? (old_root_.empty() ? "/" : old_root_) : "");
}

std::string read_file(const fs::path& file) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Child::Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
             fs::path output, fs::path workdir)
    : output_(std::move(output)) {
  // Both the child (setpgid(0, 0)) and the parent (setpgid(pid_, pid_)) put the child in its own
  // group, so the group exists whichever runs first, before any kill(-pid_).
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Child side only: stdout and stderr both go to the output file, truncated for each new child.
    const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
    // Exit codes 126 and 127 tell a failed chdir apart from a failed execv in the parent's wait
    // status.
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(126);
    ::unsetenv("TELHUB_ROOT");
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    // The pointers point into argv's strings, which stay alive until execv replaces the image;
    // args[0] must be a path because execv does not search PATH.
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), output_(std::move(other.output_)), reaped_(other.reaped_) {
  other.reaped_ = true;  // the moved-from object no longer owns the process
}

Child::~Child() {
  // A reaped or moved-from child is left alone; otherwise the group is killed, then the pid
  // itself, and waitpid blocks until the process is collected.
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string Child::output() const { return read_file(output_); }

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds timeout, int count) const {
  return eventually(
      [&] {
        const std::string out = output();
        int found = 0;
        // The search restarts one past each hit, so overlapping matches count: "aa" occurs twice
        // in "aaa". Text that never appears gives false even when count is 0.
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
          if (++found >= count) return true;
        }
        return false;
      },
      timeout);
}

int Child::wait(std::chrono::milliseconds timeout) {
  int status = -1;
  const bool done = eventually(
      [&] {
        // WNOHANG keeps each poll from blocking; status means something only once waitpid returns
        // pid_.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        return r == pid_;
      },
      timeout);
  if (!done) return -1;
  // Once reaped_ is set the destructor does nothing, so the group kill below is the only one this
  // child's group gets.
  reaped_ = true;
  // The launcher's own children may outlive it only by mistake: end them too.
  ::kill(-pid_, SIGKILL);
  return status;
}

// Only the process itself receives the signal, not its group.
void Child::signal(int sig) const { ::kill(pid_, sig); }

bool Child::running() {
  if (reaped_) return false;
  int status = 0;
  // A finished child is reaped here and its exit status is discarded.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

Child start_launcher(const TempRoot& root) {
  // No workdir is given, so the launcher inherits the test's current directory.
  return Child({TELHUB_LAUNCHER}, {{"TELHUB_ROOT", root.root().string()}}, root.scratch() / "launcher.out");
}

int run_in_child(const std::function<void()>& body, std::chrono::milliseconds timeout) {
  // Flushing before fork keeps unwritten stdio buffers from being written twice, once by each
  // process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    body();
    // _exit skips stdio flushing and the parent's exit handlers and static destructors, so the
    // child flushes by hand first.
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = -1;
  // On time-out the child is killed and reaped so no zombie remains, and -1 replaces its status.
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return status;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The predicate is tried before the deadline check, so a zero timeout still gets one try; a
    // 100 ms timeout gives about six tries, 20 ms apart.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

namespace {

// Milliseconds slept since the last ManualSteadyClock was built; atomic so every thread's hook
// calls share one count.
std::atomic<std::chrono::milliseconds::rep> g_manual_elapsed_ms{0};
// Fixed once at static initialisation; manual time is this instant plus the elapsed count.
const platform::SteadyTime g_manual_epoch = platform::SteadyClock::now();

platform::SteadyTime manual_now() { return g_manual_epoch + std::chrono::milliseconds(g_manual_elapsed_ms.load()); }
// A manual sleep returns at once and only advances the count.
void manual_sleep(std::chrono::milliseconds duration) { g_manual_elapsed_ms += duration.count(); }

constexpr platform::SteadyClockHooks kManualClock{manual_now, manual_sleep};

}  // namespace

ManualSteadyClock::ManualSteadyClock() {
  // All instances share the one counter, so building one restarts manual time at the epoch.
  g_manual_elapsed_ms = 0;
  platform::set_steady_clock(&kManualClock);
}

ManualSteadyClock::~ManualSteadyClock() { platform::set_steady_clock(nullptr); }

std::chrono::milliseconds ManualSteadyClock::elapsed() const { return std::chrono::milliseconds(g_manual_elapsed_ms.load()); }

// Same effect as the code under test sleeping for that long.
void ManualSteadyClock::advance(std::chrono::milliseconds by) const { manual_sleep(by); }

int free_loopback_port() {
  // SOCK_CLOEXEC keeps the socket out of programs that children forked meanwhile exec.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The zeroed sin_port asks the kernel for any free port; getsockname then reads back the one
  // chosen.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// dir_ is declared before port_ and the children, so it exists first and is removed only after
// broker_ and subscriber_ are destroyed.
Broker::Broker(int port) : port_(port != 0 ? port : free_loopback_port()) {
  const fs::path config = dir_.scratch() / "mosquitto.conf";
  // Started as root, mosquitto would drop to its own user, who may not write
  // here: it stays who we are.
  const passwd* self = ::getpwuid(::geteuid());
  std::ofstream(config) << "listener " << port_ << " 127.0.0.1\n"
                        << "user " << (self != nullptr ? self->pw_name : "root") << "\n"
                        << "allow_anonymous true\n"
                        << "log_dest file " << (dir_.scratch() / "mosquitto.log").string() << "\n"
                        << "log_type all\n"
                        << "persistence false\n";
  broker_ = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", config.string()},
                                    std::vector<std::pair<std::string, std::string>>{}, dir_.scratch() / "stdout");
  // The broker counts as up only once its log reports the listener on port_; otherwise the log and
  // captured stdout go into the exception.
  if (!wait_for_log("Opening ipv4 listen socket on port " + std::to_string(port_), 10s)) {
    throw std::runtime_error("mosquitto did not start: " + log() + broker_->output());
  }
}

Broker::~Broker() {
  thaw();
  // The subscriber is ended before the broker it is connected to.
  subscriber_.reset();
  broker_.reset();
}

bool Broker::wait_for_log(const std::string& text, std::chrono::milliseconds timeout, int count) const {
  return eventually(
      [&] {
        const std::string all = log();
        int n = 0;
        // Counts overlapping occurrences; unlike Child::wait_for_output, a count of 0 or less
        // holds at once.
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n >= count;
      },
      timeout);
}

void Broker::freeze() const {
  // After kill() broker_ is null, so freezing or thawing does nothing.
  if (broker_) broker_->signal(SIGSTOP);
}

void Broker::thaw() const {
  if (broker_) broker_->signal(SIGCONT);
}

void Broker::kill() {
  thaw();
  // Destroying the Child sends SIGKILL to its group and reaps it.
  broker_.reset();
}

void Broker::subscribe(const std::string& filter) {
  // Any earlier subscriber is replaced and so killed; -v prints each message as topic and payload,
  // received at QoS 1 under a fixed client id.
  subscriber_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-v", "-q",
                               "1", "-t", filter, "-i", "telhub-test-sub"},
      std::vector<std::pair<std::string, std::string>>{}, dir_.scratch() / "subscriber.txt");
  // Waits for the broker's log to show this client id with the filter; the result is not checked,
  // so subscribe returns after at most 10 s either way.
  wait_for_log("telhub-test-sub 1 " + filter, 10s);
}

std::string Broker::subscriber_output() const { return read_file(dir_.scratch() / "subscriber.txt"); }

void Broker::publish(const std::string& topic, const std::string& payload) const {
  // Each publish truncates publisher.txt; if mosquitto_pub has not exited within 10 s, pub's
  // destructor kills it.
  Child pub({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-q", "1", "-t", topic, "-m",
             payload},
            {}, dir_.scratch() / "publisher.txt");
  pub.wait(10s);
}

pid_t service_pid(const TempRoot& root) {
  static const std::regex oom(R"(^system echo '-17' > /proc/(\d+)/oom_adj$)");
  pid_t pid = -1;
  // Every line is checked and the last match wins, so the newest journaled pid is returned; with
  // no match -1 stays.
  for (const std::string& line : root.journal()) {
    std::smatch m;
    if (std::regex_match(line, m, oom)) pid = std::stoi(m[1]);
  }
  return pid;
}

double process_cpu_seconds(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself hold ')' or spaces, so fields are counted from the
  // last ')'; substr skips it and the space after. A missing process reads as empty text and gives
  // 0.
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long long utime = 0, stime = 0;
  // utime and stime are fields 14 and 15, in clock ticks: 150 plus 50 ticks at 100 ticks a second
  // gives 2.0 seconds.
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace telhub::test
