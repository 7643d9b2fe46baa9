/*
 * Plays the power daemon's side of the box under a root directory. The constructor makes the
 * wakemsgid FIFO and holds it open read-write, writes the USB fixture files, turns each node in
 * kNodes into a FIFO watched by one inotify queue, and starts reader(). reader() reads one write
 * unit per IN_MODIFY event and, after 20 ms without events, drains what pipes still hold; both
 * paths go through record(), which appends to writes_ under mutex_, wakes wait_writes and logs.
 * set_node() swaps nodes under the same mutex; control() maps socket lines onto these methods.
 */
#include "power/power_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

namespace telhub::sim {
namespace {

// Parent directories are created first so fixture files can sit at any depth under the root; the
// content replaces the file whole.
void write_file(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

// The control nodes and where they live under the root.
struct NodePlace {
  const char* name;
  const char* path;
};
// node_path() looks names up here, so an unlisted name has no path and set_node() and the node
// command refuse it.
constexpr NodePlace kNodes[] = {
    {"wake_lock", "sys/power/wake_lock"},
    {"wake_unlock", "sys/power/wake_unlock"},
    {"autosleep", "sys/power/autosleep"},
    {"enable", "sys/devices/virtual/android_usb/android0/enable"},
    {"dusb", "sys/devices/virtual/android_usb/android0/dusb"},
};

// A pipe hands over bytes, not writes: what one read brings is cut back into
// the writes the node's writers make (24-byte wake-lock records, "mem"/"off",
// single digits).
std::vector<std::string> split_writes(const std::string& node, const std::string& bytes) {
  std::vector<std::string> out;
  auto chunks = [&](size_t size) {
    for (size_t at = 0; at < bytes.size(); at += size) out.push_back(bytes.substr(at, size));
  };
  // 48 bytes on wake_lock give two 24-byte records; 30 bytes are not a multiple of 24 and stay one
  // write.
  if ((node == "wake_lock" || node == "wake_unlock") && bytes.size() % 24 == 0) {
    chunks(24);
  } else if (node == "autosleep" && bytes.size() % 3 == 0 &&
             [&] {
               for (size_t at = 0; at < bytes.size(); at += 3) {
                 const std::string word = bytes.substr(at, 3);
                 if (word != "mem" && word != "off") return false;
               }
               return true;
             }()) {
    // Cut only when every 3-byte slice is mem or off: memoff gives two writes, while mem plus a
    // newline is four bytes and stays whole.
    chunks(3);
  } else if ((node == "enable" || node == "dusb") && bytes.find_first_not_of("01") == std::string::npos) {
    // Text made only of 0 and 1 is cut into single characters, so 10 gives 1 and 0; 1 plus a
    // newline stays one write.
    chunks(1);
  } else {
    out.push_back(bytes);
  }
  return out;
}

}  // namespace

// Trailing NULs are counted and dropped, printable ASCII is kept and anything else becomes \xNN:
// abc, a newline and two NULs on wake_lock show as wake_lock=abc\x0a+2\0.
std::string PowerPeer::show(const Write& write) {
  std::string bytes = write.bytes;
  size_t zeros = 0;
  while (!bytes.empty() && bytes.back() == '\0') {
    bytes.pop_back();
    ++zeros;
  }
  std::string text = write.node + "=";
  for (const char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      text += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      text += hex;
    }
  }
  if (zeros > 0) text += "+" + std::to_string(zeros) + "\\0";
  return text;
}

std::filesystem::path PowerPeer::node_path(std::string_view node) const {
  for (const NodePlace& place : kNodes) {
    if (node == place.name) return root_ / place.path;
  }
  return {};
}

// Caller holds mutex_.
void PowerPeer::open_node(const std::string& node) {
  // Whatever sits at the path, file, directory or old pipe, is removed before mkfifo; a failing
  // mkfifo, open or watch throws std::system_error.
  const std::filesystem::path file = node_path(node);
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::remove_all(file, ignored);
  if (::mkfifo(file.c_str(), 0666) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo " + file.string());
  // Read-write: the service's open never waits, and its writes wait here.
  const int fd = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  node_fds_[node] = fd;
  // Each write to the pipe queues one event on the one inotify queue, in the
  // order the writes came, whichever node they went to. The writers open the
  // node for each write: its close comes between two writes, so the queue
  // never merges two writes into one event.
  const int wd = ::inotify_add_watch(notify_, file.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
  if (wd < 0) throw std::system_error(errno, std::generic_category(), "inotify " + file.string());
  watches_[wd] = node;
}

// Caller holds mutex_. What the pipe still holds is recorded first.
void PowerPeer::close_node(const std::string& node) {
  const auto it = node_fds_.find(node);
  if (it == node_fds_.end()) return;
  char bytes[4096];
  ssize_t n;
  std::string rest;
  while ((n = ::read(it->second, bytes, sizeof bytes)) > 0) rest.append(bytes, static_cast<size_t>(n));
  ::close(it->second);
  node_fds_.erase(it);
  // Dropping the watch entries makes the reader skip events still queued for this descriptor,
  // since it finds no name for them.
  for (auto w = watches_.begin(); w != watches_.end();) {
    if (w->second == node) {
      ::inotify_rm_watch(notify_, w->first);
      w = watches_.erase(w);
    } else {
      ++w;
    }
  }
  // Leftover bytes go straight into writes_ because record() locks mutex_ itself; they are not
  // logged, do not update autosleep_ and do not notify changed_.
  if (!rest.empty()) {
    for (std::string& one : split_writes(node, rest)) {
      writes_.push_back({std::chrono::system_clock::now(), node, std::move(one)});
    }
  }
}

// Splitting happens before the lock and all pieces share one timestamp; autosleep_ ends up holding
// the last autosleep piece, and changed_ is notified after the lock is released.
void PowerPeer::record(const std::string& node, std::string bytes) {
  const auto now = std::chrono::system_clock::now();
  std::vector<Write> added;
  for (std::string& one : split_writes(node, bytes)) added.push_back({now, node, std::move(one)});
  {
    std::lock_guard lock(mutex_);
    for (const Write& w : added) {
      if (w.node == "autosleep") autosleep_ = w.bytes;
      writes_.push_back(w);
    }
  }
  changed_.notify_all();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::ofstream log(root_ / "sim" / "power-writes.log", std::ios::app);
  for (const Write& w : added) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
    log << stamp << " " << show(w) << "\n";
  }
}

// How many bytes one write of the node's writers carries: a read takes one
// write per event, so writes to different nodes keep their order.
static size_t write_unit(const std::string& node) {
  if (node == "wake_lock" || node == "wake_unlock") return 24;
  if (node == "autosleep") return 3;
  return 1;
}

void PowerPeer::reader() {
  pthread_setname_np(pthread_self(), "power_nodes");
  // Bytes one read got, by node, waiting to be recorded in event order.
  auto take = [this](const std::string& node, size_t max) {
    std::string bytes;
    // Reading under mutex_ keeps set_node() from closing the descriptor mid-read; a node not open,
    // or an empty pipe whose read fails with EAGAIN, yields an empty string.
    std::lock_guard lock(mutex_);
    const auto it = node_fds_.find(node);
    if (it == node_fds_.end()) return bytes;
    char chunk[4096];
    const ssize_t n = ::read(it->second, chunk, std::min(max, sizeof chunk));
    if (n > 0) bytes.assign(chunk, static_cast<size_t>(n));
    return bytes;
  };
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The destructor sets stop_ under mutex_ and then writes the wake pipe, so this check is
      // reached promptly.
      if (stop_) return;
    }
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {notify_, POLLIN, 0}};
    // Idle: whatever is left in a pipe (writes whose events merged) is taken.
    const int ready = ::poll(fds, 2, 20);
    if (ready < 0 && errno != EINTR) return;
    if (ready == 0) {
      // Names are copied first because take() locks mutex_ itself; each pipe is read until empty
      // and recorded as one chunk for split_writes() to cut.
      std::vector<std::string> nodes;
      {
        std::lock_guard lock(mutex_);
        for (const auto& [node, fd] : node_fds_) nodes.push_back(node);
      }
      for (const std::string& node : nodes) {
        std::string rest;
        for (std::string more; !(more = take(node, 4096)).empty();) rest += more;
        if (!rest.empty()) record(node, std::move(rest));
      }
      continue;
    }
    // The wake pipe only ends the poll so stop_ or a changed node set is seen; its bytes are
    // discarded.
    if ((fds[0].revents & POLLIN) != 0) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if ((fds[1].revents & POLLIN) == 0) continue;
    // Each event is the header plus len bytes of name, so at advances by both; the buffer is
    // aligned to read headers in place.
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(notify_, events, sizeof events);
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_MODIFY) == 0) continue;
      std::string node;
      {
        std::lock_guard lock(mutex_);
        const auto it = watches_.find(event->wd);
        // Events for a watch that close_node() removed are dropped here.
        if (it == watches_.end()) continue;
        node = it->second;
      }
      // An empty take means the idle sweep or autosleep() already read those bytes, so nothing is
      // recorded twice.
      std::string bytes = take(node, write_unit(node));
      if (!bytes.empty()) record(node, std::move(bytes));
    }
  }
}

std::vector<PowerPeer::Write> PowerPeer::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<PowerPeer::Write> PowerPeer::writes_from(size_t first) const {
  std::lock_guard lock(mutex_);
  if (first >= writes_.size()) return {};
  return {writes_.begin() + static_cast<long>(first), writes_.end()};
}

size_t PowerPeer::write_count() const {
  std::lock_guard lock(mutex_);
  return writes_.size();
}

// True once at least count writes exist, false if the timeout passes first; record() wakes it
// through changed_.
bool PowerPeer::wait_writes(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return writes_.size() >= count; });
}

// Unknown names throw std::invalid_argument. Under mutex_ the current pipe is closed with its
// leftover bytes kept, the path is cleared, then a pipe or directory is made; missing leaves it
// absent.
void PowerPeer::set_node(std::string_view node, NodeForm form) {
  const std::filesystem::path file = node_path(node);
  if (file.empty()) throw std::invalid_argument("no such node: " + std::string(node));
  {
    std::lock_guard lock(mutex_);
    close_node(std::string(node));
    std::error_code ignored;
    std::filesystem::remove_all(file, ignored);
    if (form == NodeForm::pipe) open_node(std::string(node));
    if (form == NodeForm::directory) std::filesystem::create_directories(file);
  }
  const char c = 'n';
  // The byte ends the reader's poll early so its next turn sees the new node set.
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
}

// Only the three sys/power nodes change; enable and dusb are left as they are, and removal also
// deletes the sys/power directory itself.
void PowerPeer::set_power_dir(bool present) {
  if (present) {
    for (const char* node : {"wake_lock", "wake_unlock", "autosleep"}) set_node(node, NodeForm::pipe);
    return;
  }
  for (const char* node : {"wake_lock", "wake_unlock", "autosleep"}) set_node(node, NodeForm::missing);
  std::error_code ignored;
  std::filesystem::remove_all(root_ / "sys" / "power", ignored);
}

// The millivolts are kept only while on backup, 0 otherwise; set_backup(true, 3700) writes
// [Power], BackupMv=3700 and OnBackup=1 on three lines.
void PowerPeer::set_backup(bool on_backup, int millivolts) {
  on_backup_ = on_backup;
  backup_mv_ = on_backup ? millivolts : 0;
  // Replaced whole: a reader never sees half a file.
  const std::filesystem::path file = root_ / "sim" / "power.ini";
  const std::filesystem::path next = root_ / "sim" / "power.ini.new";
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out << "[Power]\nBackupMv=" << backup_mv_ << "\nOnBackup=" << (on_backup ? 1 : 0) << "\n";
  }
  std::filesystem::rename(next, file);
}

PowerPeer::PowerPeer(std::filesystem::path root, bool control)
    : root_(std::move(root)), fifo_(root_ / "tmp" / "wakemsgid_fifo") {
  std::filesystem::create_directories(fifo_.parent_path());
  struct stat st {};
  // Anything already at the FIFO path is reused as it is; a new FIFO is made only when stat fails.
  if (::stat(fifo_.c_str(), &st) != 0 && ::mkfifo(fifo_.c_str(), 0777) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + fifo_.string());
  }
  // Read-write: writing never waits for a reader, and what is written waits
  // in the pipe until the SDK reads it.
  fd_ = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + fifo_.string());
  set_usb_online(true);
  set_usb_wakelock(0);
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_ < 0) throw std::system_error(errno, std::generic_category(), "inotify");
  {
    std::lock_guard lock(mutex_);
    for (const NodePlace& place : kNodes) open_node(place.name);
  }
  reader_ = std::thread(&PowerPeer::reader, this);
  if (control) {
    control_ = std::make_unique<ControlServer>(root_ / "sim" / "power.sock",
                                               [this](std::string_view command) { return this->control(command); });
  }
}

PowerPeer::~PowerPeer() {
  // The control server goes first so no control() call runs while the reader and descriptors are
  // torn down.
  control_.reset();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  const char c = 's';
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
  if (reader_.joinable()) reader_.join();
  for (const auto& [node, fd] : node_fds_) ::close(fd);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::close(notify_);
  if (fd_ >= 0) ::close(fd_);
}

bool PowerPeer::wake(int event) { return write_raw(std::to_string(event) + "\n"); }

bool PowerPeer::write_raw(std::string_view bytes) {
  // The FIFO is nonblocking, so a full pipe or partial write returns false, which control()
  // reports as pipe full.
  return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void PowerPeer::set_usb_online(bool online) {
  usb_online_ = online;
  write_file(root_ / "sys" / "devices" / "78d9000.usb" / "power_supply" / "usb" / "online", online ? "1\n" : "0\n");
}

// The value lands in the active_since column of the msm_otg row; the eventpoll row never changes.
void PowerPeer::set_usb_wakelock(int value) {
  usb_wakelock_ = value;
  std::ostringstream text;
  text << "name\t\tactive_count\tevent_count\twakeup_count\texpire_count\tactive_since\ttotal_time\n"
       << "eventpoll\t\t10\t10\t0\t0\t0\t3\n"
       << "msm_otg\t\t1\t1\t0\t0\t" << value << "\t1000\n";
  write_file(root_ / "sys" / "kernel" / "debug" / "wakeup_sources", text.str());
}

std::string PowerPeer::autosleep() {
  // What the pipe holds now counts: a caller asks right after a write.
  std::string pending;
  {
    std::lock_guard lock(mutex_);
    const auto it = node_fds_.find("autosleep");
    char chunk[256];
    ssize_t n;
    while (it != node_fds_.end() && (n = ::read(it->second, chunk, sizeof chunk)) > 0) {
      pending.append(chunk, static_cast<size_t>(n));
    }
  }
  // record() is called after the lock is dropped because it takes mutex_ itself.
  if (!pending.empty()) record("autosleep", std::move(pending));
  std::lock_guard lock(mutex_);
  return autosleep_;
}

std::string PowerPeer::control(std::string_view command) {
  std::istringstream in{std::string(command)};
  std::string verb;
  in >> verb;
  if (verb == "wake") {
    int event = 0;
    if (!(in >> event)) return "error usage: wake N";
    return wake(event) ? "ok" : "error pipe full";
  }
  if (verb == "raw") {
    std::string rest;
    std::getline(in, rest);
    // One leading space is dropped; the two characters backslash and n become a newline and any
    // other backslash is kept, so raw 7\n writes 7 and a newline.
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    std::string bytes;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == 'n') {
        bytes += '\n';
        ++i;
      } else {
        bytes += rest[i];
      }
    }
    return write_raw(bytes) ? "ok" : "error pipe full";
  }
  if (verb == "usb") {
    std::string what;
    int value = 0;
    if (!(in >> what >> value)) return "error usage: usb online 0|1, usb lock N";
    if (what == "online") set_usb_online(value != 0);
    else if (what == "lock") set_usb_wakelock(value);
    else return "error usage: usb online 0|1, usb lock N";
    return "ok";
  }
  if (verb == "state") {
    // autosleep() first takes what the pipe holds, so a value written just before shows; trailing
    // CR and LF are trimmed and - stands for none.
    std::string sleep = autosleep();
    while (!sleep.empty() && (sleep.back() == '\n' || sleep.back() == '\r')) sleep.pop_back();
    return "usb_online=" + std::to_string(usb_online_) + " usb_lock=" + std::to_string(usb_wakelock_) +
           " autosleep=" + (sleep.empty() ? "-" : sleep);
  }
  if (verb == "backup") {
    std::string what;
    // Without a number after on, 3900 mV is used; values outside 1..65535 are refused and nothing
    // is written.
    int mv = 3900;
    in >> what;
    if (what == "on") {
      in >> mv;
      if (mv <= 0 || mv > 65535) return "error usage: backup on [mV 1..65535]";
      set_backup(true, mv);
      return "ok";
    }
    if (what == "off") {
      set_backup(false);
      return "ok";
    }
    return "error usage: backup on [mV], backup off";
  }
  if (verb == "node") {
    std::string name, form;
    if (!(in >> name >> form) || node_path(name).empty()) {
      return "error usage: node wake_lock|wake_unlock|autosleep|enable|dusb pipe|missing|dir";
    }
    if (form == "pipe") set_node(name, NodeForm::pipe);
    else if (form == "missing") set_node(name, NodeForm::missing);
    else if (form == "dir") set_node(name, NodeForm::directory);
    else return "error usage: node NAME pipe|missing|dir";
    return "ok";
  }
  if (verb == "writes") {
    // The count and the last write, one line.
    const auto all = writes();
    // An answer reads like count=3 last=autosleep=mem.
    return "count=" + std::to_string(all.size()) + (all.empty() ? "" : " last=" + show(all.back()));
  }
  return "error unknown command: " + std::string(command);
}

}  // namespace telhub::sim
