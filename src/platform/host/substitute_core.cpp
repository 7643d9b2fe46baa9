// The host substitutes' own thread: it delivers their events in order, with
// none of their locks held, and looks at modem.ini every 200 ms so that a
// rewrite takes effect within a second.
#include "platform/host/substitute_core.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "common/small_file.hpp"
#include "platform/device_root.hpp"

namespace telhub::platform::substitute {
namespace {

using namespace std::chrono_literals;
constexpr auto kPollPeriod = 200ms;

// What identifies one version of the file: a rewrite changes at least one.
struct Signature {
  bool exists = false;
  ino_t inode = 0;
  long long mtime_ns = 0;
  off_t size = 0;
  std::string content;
  bool operator==(const Signature&) const = default;
};

Signature current_signature() {
  Signature s;
  const std::string file = path(modem_ini::kDevicePath);
  struct stat st {};
  // A missing root or a failed stat gives the default signature (exists false), so a vanished file
  // differs from any present one and listeners then get a default State.
  if (file.empty() || ::stat(file.c_str(), &st) != 0) return s;
  s.exists = true;
  s.inode = st.st_ino;
  // Seconds and nanoseconds are folded into one count, so two rewrites within one second still
  // differ: 5 s and 7 ns give 5000000007.
  s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.size = st.st_size;
  // A failed read leaves the content empty, and the inode, mtime and size still tell versions
  // apart.
  s.content = common::read_capped(file, 16 * 1024).value_or("");
  return s;
}

// Created once and never destroyed: the thread runs for the life of the
// process and must never meet a destroyed member at exit.
struct Core {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  // wait_idle and check_file_now treat delivered == posted as all events run. delivered is raised
  // only after each event returns, so equality means the last event finished.
  size_t posted = 0;
  size_t delivered = 0;
  std::condition_variable idle;
  // checks_asked hands out tickets. The thread copies it when it takes a request and stores that
  // copy in checks_done once the check has run.
  bool check_requested = false;
  size_t checks_asked = 0;
  size_t checks_done = 0;
  std::vector<std::function<void(const modem_ini::State&)>> listeners;

  // requests and dsi_calls are kept apart from the event machinery: log_mutex guards requests, and
  // mutex is never taken for them.
  std::mutex log_mutex;
  std::vector<modem_substitute::Request> requests;
  std::atomic<int> dsi_calls{0};

  Core() {
    // The detached thread keeps this pointer, which holds because core() never deletes the Core.
    std::thread([this] { run(); }).detach();
  }

  void run() {
    pthread_setname_np(pthread_self(), "modem_subst");
    // The starting signature is taken before the loop, so a file present at start-up is not
    // reported. Listeners hear only of later changes.
    Signature seen = current_signature();
    auto next_poll = std::chrono::steady_clock::now() + kPollPeriod;
    for (;;) {
      std::deque<std::function<void()>> batch;
      bool check = false;
      size_t asked = 0;
      {
        std::unique_lock lock(mutex);
        // The wait ends on a post, on a check request, or at the poll deadline.
        wake.wait_until(lock, next_poll, [&] { return !queue.empty() || check_requested; });
        // Swapping out the whole queue lets the batch run with mutex released. Events posted by
        // these events land in the next batch.
        batch.swap(queue);
        check = check_requested;
        check_requested = false;
        asked = checks_asked;
      }
      for (auto& event : batch) {
        event();
        std::lock_guard lock(mutex);
        ++delivered;
        idle.notify_all();
      }
      // The deadline is reset before the file is read, so an asked-for check also pushes the next
      // poll back by 200 ms.
      if (check || std::chrono::steady_clock::now() >= next_poll) {
        next_poll = std::chrono::steady_clock::now() + kPollPeriod;
        Signature now = current_signature();
        // Listeners run only on a changed signature. A check that finds no change still records
        // checks_done below.
        if (!(now == seen)) {
          seen = std::move(now);
          const modem_ini::State state =
              seen.exists ? modem_ini::State::parse(seen.content) : modem_ini::State{};
          // Listeners are copied under mutex and called without it, so a listener may register
          // another listener or post events.
          std::vector<std::function<void(const modem_ini::State&)>> copy;
          {
            std::lock_guard lock(mutex);
            copy = listeners;
          }
          for (const auto& listener : copy) listener(state);
        }
        std::lock_guard lock(mutex);
        if (check) checks_done = asked;
        idle.notify_all();
      }
    }
  }
};

Core& core() {
  // The function-local static gives one-time construction. The first call of any entry point
  // starts the thread.
  static Core* the_core = new Core;
  return *the_core;
}

}  // namespace

void post(std::function<void()> event) {
  Core& c = core();
  std::lock_guard lock(c.mutex);
  c.queue.push_back(std::move(event));
  ++c.posted;
  c.wake.notify_all();
}

void on_file_changed(const std::function<void(const modem_ini::State&)>& listener) {
  Core& c = core();
  std::lock_guard lock(c.mutex);
  c.listeners.push_back(listener);
}

void note_request(int service, unsigned msg_id, unsigned timeout_ms, int profile_index) {
  Core& c = core();
  std::lock_guard lock(c.log_mutex);
  c.requests.push_back({service, msg_id, timeout_ms, profile_index});
}

void note_dsi_call() { core().dsi_calls.fetch_add(1); }

}  // namespace telhub::platform::substitute

namespace telhub::platform::modem_substitute {

using namespace substitute;

// Clears only the request log, the DSI call count and the QMI state. The queue, the listeners and
// the file watch stay as they are.
void reset() {
  Core& c = core();
  {
    std::lock_guard lock(c.log_mutex);
    c.requests.clear();
  }
  c.dsi_calls.store(0);
  qmi_reset();
}

void reset_profiles() { qmi_reset_profiles(); }

std::vector<Request> requests() {
  Core& c = core();
  std::lock_guard lock(c.log_mutex);
  return c.requests;
}

int dsi_calls() { return core().dsi_calls.load(); }
int client_inits(int service) { return qmi_client_inits(service); }
void fail_next_client_inits(int service, int count) { qmi_fail_next_inits(service, count); }
void raise_client_error(int service, qmi_client_error_type error) { qmi_raise_error(service, error); }
void deliver_indication(int service, unsigned msg_id, std::vector<unsigned char> bytes) {
  qmi_deliver_indication(service, msg_id, std::move(bytes));
}
void deliver_dsi_event(dsi_hndl_t handle, dsi_net_evt_t event, std::optional<dsi_evt_payload_t> payload) {
  dsi_deliver_event(handle, event, payload);
}
dsi_hndl_t data_handle(int profile) { return dsi_handle_of_profile(profile); }
void set_profile(int index, std::optional<int> pdp_context) { qmi_set_profile(index, pdp_context); }
std::optional<wds_profile_settings_v01> profile(int index) { return qmi_profile(index); }

void check_file_now() {
  Core& c = core();
  std::unique_lock lock(c.mutex);
  // If two checks were asked before, this caller holds ticket 3 and waits until the thread stores
  // checks_done = 3.
  const size_t ticket = ++c.checks_asked;
  c.check_requested = true;
  c.wake.notify_all();
  // Done when the check ran and what it posted was delivered.
  c.idle.wait_for(lock, 5s, [&] { return c.checks_done >= ticket && c.queue.empty() && c.delivered == c.posted; });
}

void wait_idle() {
  Core& c = core();
  std::unique_lock lock(c.mutex);
  // Unlike check_file_now, this waits only for posted events, not for a file check.
  c.idle.wait_for(lock, 5s, [&] { return c.queue.empty() && c.delivered == c.posted; });
}

}  // namespace telhub::platform::modem_substitute
