// Host platform: the location library replaying NMEA sentences.
//
// While a client's session runs, its own thread reads <root>/sim/gnss.nmea (a
// named pipe, created when missing) and delivers each line as an NMEA event
// (0x26, the text without its line end). The pipe is opened for reading and
// writing without blocking, so the open never waits for a writer and a
// writer that leaves does not wake the reader in a loop; a writer that comes
// back is read again.
//
// Knobs, section [Gnss] of <root>/sim/gnss.ini (read at each call; the
// position-report knob once a second while a session runs):
//   OpenFails=1           locClientOpen fails
//   StartRefused=1        the start request is refused
//   NullPositionReports=1 a position report (0x24) with no payload before
//                         each sentence
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/device_root.hpp"
#include "platform/host/modem_ini.hpp"
#include "platform/loc.hpp"

namespace {

namespace modem_ini = telhub::platform::modem_ini;
using telhub::platform::path;

constexpr std::string_view kKnobs = "/sim/gnss.ini";
constexpr std::string_view kFeed = "/sim/gnss.nmea";
// Longer lines are cut here (the service keeps 200 characters anyway).
constexpr size_t kLineCap = 4096;

bool knob(std::string_view key) {
  return modem_ini::load(kKnobs, "Gnss").number(key, 0, 1).value_or(0) == 1;
}

// The pipe, created (with its directory) when missing. -1 when it cannot be.
int open_feed() {
  const std::string file = path(kFeed);
  if (file.empty()) return -1;
  const std::string dir = file.substr(0, file.rfind('/'));
  ::mkdir(dir.c_str(), 0777);
  if (::mkfifo(file.c_str(), 0666) != 0 && errno != EEXIST) return -1;
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  return ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

// One session's reader; shared by the client and the reader thread, so a
// session ended from its own callback outlives its client safely.
struct Session {
  Session(locClientHandleType h, const locClientCallbacksType& cb, int w) : handle(h), callbacks(cb), wake(w) {}
  ~Session() { ::close(wake); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const locClientHandleType handle;
  const locClientCallbacksType callbacks;
  const int wake;  // an eventfd: written to end the session
  std::atomic<bool> stop{false};
};

void deliver(const Session& s, const std::string& line, bool null_report) {
  if (null_report) s.callbacks.eventIndCb(s.handle, LOC_EVENT_POSITION_REPORT_IND, nullptr);
  s.callbacks.eventIndCb(s.handle, LOC_EVENT_NMEA_IND, line.c_str());
}

void read_feed(const std::shared_ptr<Session>& s) {
  pthread_setname_np(pthread_self(), "loc_subst");
  const int feed = open_feed();
  std::string line;
  bool null_reports = knob("NullPositionReports");
  auto knob_read = std::chrono::steady_clock::now();
  char buffer[4096];
  while (!s->stop) {
    pollfd fds[2] = {{s->wake, POLLIN, 0}, {feed, POLLIN, 0}};
    if (::poll(fds, feed >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (s->stop || fds[0].revents != 0) break;
    const ssize_t n = ::read(feed, buffer, sizeof buffer);
    if (n <= 0) continue;
    if (std::chrono::steady_clock::now() - knob_read > std::chrono::seconds(1)) {
      null_reports = knob("NullPositionReports");
      knob_read = std::chrono::steady_clock::now();
    }
    for (ssize_t i = 0; i < n && !s->stop; ++i) {
      const char c = buffer[i];
      if (c != '\n') {
        if (line.size() < kLineCap) line.push_back(c);
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) deliver(*s, line, null_reports);
      line.clear();
    }
  }
  if (feed >= 0) ::close(feed);
}

class Client {
 public:
  Client(locClientHandleType handle, const locClientCallbacksType& callbacks)
      : handle_(handle), callbacks_(callbacks) {}
  ~Client() { end_session(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool start_session() {
    std::lock_guard lock(control_);
    if (thread_.joinable()) return true;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return false;
    try {
      session_ = std::make_shared<Session>(handle_, callbacks_, wake);
      thread_ = std::thread(read_feed, session_);
    } catch (...) {
      if (session_ == nullptr) ::close(wake);
      session_.reset();
      return false;
    }
    return true;
  }

  // No callback of this client runs once it returns, unless it is called from
  // that callback (the thread then ends after it).
  void end_session() {
    std::lock_guard lock(control_);
    if (!thread_.joinable()) return;
    session_->stop = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(session_->wake, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
    session_.reset();
  }

 private:
  const locClientHandleType handle_;
  const locClientCallbacksType callbacks_;
  std::mutex control_;
  std::thread thread_;
  std::shared_ptr<Session> session_;
};

struct Registry {
  std::mutex mutex;
  std::map<locClientHandleType, std::shared_ptr<Client>> clients;
  locClientHandleType next = 1;

  std::shared_ptr<Client> find(locClientHandleType handle) {
    std::lock_guard lock(mutex);
    const auto it = clients.find(handle);
    return it == clients.end() ? nullptr : it->second;
  }
};

Registry& registry() {
  static Registry* the_registry = new Registry;
  return *the_registry;
}

}  // namespace

extern "C" {

locClientStatusEnumType locClientOpen(locClientEventMaskType, const locClientCallbacksType* callbacks,
                                      locClientHandleType* handle, const void*) noexcept try {
  if (handle == nullptr) return eLOC_CLIENT_FAILURE_INVALID_PARAMETER;
  *handle = 0;
  if (callbacks == nullptr || callbacks->eventIndCb == nullptr) return eLOC_CLIENT_FAILURE_INVALID_PARAMETER;
  if (knob("OpenFails")) return eLOC_CLIENT_FAILURE_GENERAL;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const locClientHandleType id = r.next++;
  r.clients.emplace(id, std::make_shared<Client>(id, *callbacks));
  *handle = id;
  return eLOC_CLIENT_SUCCESS;
} catch (...) {
  return eLOC_CLIENT_FAILURE_GENERAL;
}

bool locClientRegisterEventMask(locClientHandleType handle, locClientEventMaskType) noexcept {
  return registry().find(handle) != nullptr;
}

locClientStatusEnumType locClientSendReq(locClientHandleType handle, uint32_t request_id,
                                         locClientReqUnionType request) noexcept {
  const std::shared_ptr<Client> client = registry().find(handle);
  if (client == nullptr) return eLOC_CLIENT_FAILURE_INVALID_HANDLE;
  switch (request_id) {
    case LOC_START_REQ:
      if (request.start == nullptr) return eLOC_CLIENT_FAILURE_INVALID_PARAMETER;
      if (knob("StartRefused")) return eLOC_CLIENT_FAILURE_ENGINE_BUSY;
      return client->start_session() ? eLOC_CLIENT_SUCCESS : eLOC_CLIENT_FAILURE_GENERAL;
    case LOC_STOP_REQ:
      if (request.stop == nullptr) return eLOC_CLIENT_FAILURE_INVALID_PARAMETER;
      client->end_session();
      return eLOC_CLIENT_SUCCESS;
    default:
      return eLOC_CLIENT_FAILURE_UNSUPPORTED;
  }
}

locClientStatusEnumType locClientClose(locClientHandleType* handle) noexcept {
  if (handle == nullptr) return eLOC_CLIENT_FAILURE_INVALID_PARAMETER;
  std::shared_ptr<Client> client;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.clients.find(*handle);
    if (it == r.clients.end()) return eLOC_CLIENT_FAILURE_INVALID_HANDLE;
    client = std::move(it->second);
    r.clients.erase(it);
  }
  client->end_session();
  *handle = 0;
  return eLOC_CLIENT_SUCCESS;
}

// The substitute has no synchronous requests to complete.
void loc_sync_process_ind(locClientHandleType, uint32_t, const void*) noexcept {}

}  // extern "C"
