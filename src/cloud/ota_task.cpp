/*
 * Runs cloud OTA requests. start_ota checks a routed request and, for update targets, claims one
 * process-wide flag before handing an owned copy to a detached thread. run_ota picks a Task by the
 * target byte. run_task reads the reversed URL from the frame, parses it with parse_ota_url and
 * downloads with a bounded number of attempts. It then installs through the task's hook or records
 * the new library slot, and publishes the result with answer. A successful self-update waits for
 * the answer's acknowledgement and then reboots; the extern C entry points feed the same path from
 * a raw frame or the shared receive globals.
 */
#include "cloud/ota_task.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "cloud/cloud_frames.hpp"
#include "cloud/http_get.hpp"
#include "cloud/mqtt_handle.hpp"
#include "common/zavo_common.hpp"
#include "config/iot_config.hpp"
#include "core/dev_ops.hpp"
#include "core/tel_hub_main.hpp"
#include "fwupdate/torva_display.hpp"
#include "fwupdate/torva_ecu.hpp"
#include "fwupdate/torva_lock.hpp"
#include "modem/lte_handle.hpp"
#include "platform/clock.hpp"
#include "platform/device_layout.hpp"

namespace {

using namespace std::chrono_literals;
using telhub::cloud::CloudRequest;

// Frame layout read below: bytes 0-3 version (little-endian), byte 8 target, bytes 9-10 URL length
// (little-endian), and the URL from byte 11.
constexpr size_t kOtaHead = 11;  // version, message id, target, data length
constexpr size_t kMaxHost = 63;
constexpr size_t kMaxPath = 127;
// get_so_libiot writes up to 64 characters and a terminator.
constexpr size_t kMaxLibraryChoiceText = 65;
constexpr auto kStepWait = 1s;
// The answer of a self-update is given this long to reach the broker
// before the restart.
constexpr auto kAnswerWait = 5s;

// One update at a time; set by the router, cleared by the worker.
std::atomic<bool> g_update_running{false};

struct Task {
  const char* file;  // nullptr: the library slot not running
  // Download tries; an attempt also counts when the IMEI is unavailable or the URL does not parse.
  int attempts;
  // Flashes the downloaded file, and only a return of 1 counts as success; nullptr selects the
  // library-slot path, which records the file instead.
  int (*install)() noexcept;
  const char* end_log;
};
constexpr Task kMotorTask{"/iot/conf/M47.hex", 3, handle_ota_motor_task, "ota_motor_end = %d \r\n"};
constexpr Task kDisplayTask{"/iot/conf/HD62_CAN.hex", 3, handle_ota_diaplay_task, "ota_display_end = %d \r\n"};
constexpr Task kGd32Task{"/iot/conf/GD32.hex", 3, handle_ota_gd_task, "ota_gd_end = %d \r\n"};
// Self-update: the file is chosen on each attempt by self_update_file, and it gets more tries than
// the node tasks.
constexpr Task kLibraryTask{nullptr, 5, nullptr, nullptr};

// Exactly the targets run_ota gives a Task; only these take the one-update-at-a-time flag, so a
// BLE request (7) never does.
bool is_update_target(uint8_t target) { return target == 1 || target == 3 || target == 6 || target == 8; }

// Little-endian value of size bytes, size at most 4; bytes {0x2C, 0x01} give 300.
uint32_t le(const uint8_t* at, size_t size) {
  uint32_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(at[i]) << (8 * i);
  return value;
}

// Publishes the 11-byte answer with a result; 1 when handed to the session.
int answer(const CloudRequest& request, uint8_t result) {
  uint8_t frame[telhub::cloud::kOtaResponseSize];
  int length = 0;
  build_ota_response(request.frame.data(), result, frame, &length);
  mlog(1, "hex_len = %d\r\n", length);
  char imei[32] = {};
  // An IMEI shorter than 10 characters leaves no topic to publish on, so the answer is dropped and
  // 0 returned.
  if (get_imei(imei) < 10) {
    mlog(1, "IMEI get failed \r");
    return 0;
  }
  mlog(1, " id: %s \r\n", request.id.c_str());
  const std::string topic = std::string("tv/ebike/devices/") + imei + "/ota/response/" + request.id;
  mlog(1, " %d /%s : pub topic:%s\n", __LINE__, "build_ota_response", topic.c_str());
  // Each frame byte becomes two hex characters, plus room for the terminator.
  char text[2 * telhub::cloud::kOtaResponseSize + 1] = {};
  const int count = at_hex_to_chars(frame, length, text, sizeof text - 1);
  mlog(1, "str_len = %d\r\n", count);
  mlog(1, " send_buffer_str: %s \r\n", text);
  return dev_mqtt_post(topic.c_str(), text, count) == 1 ? 1 : 0;
}

int run_task(const CloudRequest& request, const Task& task) {
  const uint8_t* frame = request.frame.data();
  const size_t n = le(frame + 9, 2);
  mlog(1, "IoTVersion =%x \r\n", le(frame, 4));
  mlog(1, "TargetAddress =%d \r\n", frame[8]);
  mlog(1, "dataValidLength =%d \r\n", static_cast<int>(n));
  // A zero length returns before answer is called, so nothing is published for it.
  if (n == 0) {
    mlog(1, " ## body_len = 0 \r");
    return 0;
  }
  // The URL must lie inside what was decoded: nothing is read past it.
  if (request.length < static_cast<int>(kOtaHead) || n > static_cast<size_t>(request.length) - kOtaHead) {
    // Reached when, say, 40 bytes were decoded and n is over 29; the length test before the
    // subtraction keeps it from wrapping below zero.
    mlog(0, "%d/%s url of %zu bytes past the %d decoded: refused\n", __LINE__, __func__, n, request.length);
    return 0;
  }
  // The URL travels back to front; it is text up to its first NUL.
  std::string url(reinterpret_cast<const char*>(frame + kOtaHead), n);
  ReverseTab(reinterpret_cast<uint8_t*>(url.data()), static_cast<int>(url.size()));
  // Cut at the first NUL after the reversal, so padding that came first on the wire ends up
  // trailing and is dropped.
  url.resize(std::strlen(url.c_str()));
  mlog(1, "url_Info = %s \r\n", url.c_str());

  std::string file = task.file != nullptr ? task.file : "";
  bool downloaded = false;
  for (int attempt = 0; attempt < task.attempts && !downloaded; ++attempt) {
    char imei[32] = {};
    // Without an IMEI the attempt is used up at once, with no pause.
    if (get_imei(imei) < 10) continue;
    telhub::platform::sleep_for(kStepWait);
    if (const auto link = telhub::cloud::parse_ota_url(url)) {
      // Evaluated again on every attempt for the library task.
      if (task.file == nullptr) file = telhub::cloud::self_update_file();
      uint8_t digest[16] = {};
      // Only a return of 1 counts as a download; the digest is then logged as 32 hex characters.
      if (http_get(link->host.c_str(), link->port, link->path.c_str(), file.c_str(), digest) == 1) {
        char hex[33] = {};
        at_hex_to_chars(digest, sizeof digest, hex, sizeof hex - 1);
        mlog(1, "%d/%s %s saved, md5 %s\r\n", __LINE__, __func__, file.c_str(), hex);
        downloaded = true;
        break;
      }
      mlog(1, "## http_get failed \r");
    }
    // Pause after a failed try, on top of the one before it, so a failed try that had an IMEI
    // takes about two seconds.
    telhub::platform::sleep_for(kStepWait);
  }

  // Stays 0 when every attempt failed, and the answer is still published with that 0.
  uint8_t result = 0;
  if (downloaded && task.install != nullptr) {
    result = task.install() == 1 ? 1 : 0;
    mlog(1, task.end_log, result);
  } else if (downloaded) {
    // The launcher loads the named slot at the next start.
    result = set_so_libiot(file.c_str()) == 1 ? 1 : 0;
    if (result == 0) mlog(0, "%d/%s %s not recorded in libiot.ini: no restart\n", __LINE__, __func__, file.c_str());
  }
  const int published = answer(request, result);
  // Only a successful self-update restarts. The reboot follows even when the answer was not
  // published or its acknowledgement did not come within kAnswerWait.
  if (task.file == nullptr && result == 1) {
    // The answer leaves before the box restarts.
    if (published == 1 && !telhub::cloud::wait_last_publish(kAnswerWait))
      mlog(0, "%d/%s answer not confirmed within %lld s\n", __LINE__, __func__,
           static_cast<long long>(std::chrono::seconds(kAnswerWait).count()));
    mlog(1, "ready to restart \r");
    reboot_system_now();
  }
  return published;
}

// Copies the whole frame buffer and sets length to its full size, so the URL bound in run_task is
// that buffer, not a decoded length. A null id or frame, or a failed allocation, gives nothing.
std::optional<CloudRequest> whole_frame(const char* id, const uint8_t* frame) noexcept try {
  if (id == nullptr || frame == nullptr) return std::nullopt;
  CloudRequest request;
  request.id = id;
  request.length = static_cast<int>(request.frame.size());
  std::memcpy(request.frame.data(), frame, request.frame.size());
  return request;
} catch (...) {
  return std::nullopt;
}

// Runs one fixed task on a raw frame; returns 0 when the frame could not be copied.
int run_on(const char* id, const uint8_t* frame, const Task& task) noexcept try {
  const auto request = whole_frame(id, frame);
  return request ? run_task(*request, task) : 0;
} catch (...) {
  return 0;
}

// Characters the scan for ':' and '/' gives up at.
bool scan_stop(char c) {
  // Control characters, anything above 'z' (so '{', '|', '}' and '~') and '*' stop the scan.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u > 0x7A || c == '*';
}
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

namespace telhub::cloud {

std::optional<OtaUrl> parse_ota_url(std::string_view text) {
  const size_t pos = text.find("http://");
  if (pos == std::string_view::npos) {
    mlog(1, "!pos \r");
    return std::nullopt;
  }
  const std::string from(text.substr(pos));
  mlog(1, "pos :%s \r\n", from.c_str());
  std::string_view link = text.substr(pos + 7);
  link = link.substr(0, static_cast<size_t>(std::find_if(link.begin(), link.end(), blank) - link.begin()));
  if (link.empty()) {
    mlog(1, "!ret \r");
    return std::nullopt;
  }
  const std::string link_text(link);
  mlog(1, "url_link: %s\r\n", link_text.c_str());

  size_t colon = 0;
  while (colon < link.size() && link[colon] != ':' && !scan_stop(link[colon])) ++colon;
  // No ':' before the end or before a stop character means there is no port, so the URL is
  // refused.
  if (colon >= link.size() || link[colon] != ':') {
    mlog(1, "!port \r");
    return std::nullopt;
  }
  const std::string host(link.substr(0, colon));
  mlog(1, ":poxs1 %d\r\n", static_cast<int>(colon));
  mlog(1, "hostip: %s\r\n", host.c_str());
  // A '/' before the colon, as in "a/b:80/x", passes the scan but makes a host that is refused
  // here.
  if (host.empty() || host.size() > kMaxHost || host.find('/') != std::string::npos) {
    mlog(0, "%d/%s host of %zu characters refused\n", __LINE__, __func__, host.size());
    return std::nullopt;
  }
  size_t slash = colon + 1;
  while (slash < link.size() && link[slash] != '/' && !scan_stop(link[slash])) ++slash;
  if (slash >= link.size() || link[slash] != '/') {
    mlog(1, "pos =0\r");
    return std::nullopt;
  }
  mlog(1, "/poxs2 %d\r\n", static_cast<int>(slash));
  const std::string_view digits = link.substr(colon + 1, slash - colon - 1);
  uint32_t port = 0;
  // Digits accumulate until a non-digit appears or the value is already above 65535; either case
  // sets port to 0, which the check below refuses. "80" gives 80, while "8a" and "999999" give 0.
  for (char c : digits) {
    if (c < '0' || c > '9' || port > 65535) {
      port = 0;
      break;
    }
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  mlog(1, "port: %d\r\n", static_cast<int>(port));
  // Catches a final digit that lifts the value past 65535, as in "65536".
  if (digits.empty() || port == 0 || port > 65535) {
    mlog(0, "%d/%s port \"%.*s\" refused\n", __LINE__, __func__, static_cast<int>(digits.size()), digits.data());
    return std::nullopt;
  }
  const std::string path(link.substr(slash));
  // The path keeps its leading '/' and must be printable ASCII with no spaces.
  const bool printable = std::all_of(path.begin(), path.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F;
  });
  if (path.size() > kMaxPath || !printable) {
    mlog(0, "%d/%s path of %zu characters refused\n", __LINE__, __func__, path.size());
    return std::nullopt;
  }
  mlog(1, "querybuf: %s\r\n", path.c_str());
  return OtaUrl{host, static_cast<uint16_t>(port), path};
}

std::string self_update_file() {
  using telhub::platform::kMainLibrary;
  using telhub::platform::kSpareLibrary;
  // The slot the service runs from is never the one replaced; the record
  // of libiot.ini decides only when the running file is neither slot.
  bool spare = false;
  // Case 1 selects the spare slot and case 2 the main one; any other value falls back to the
  // recorded library choice.
  switch (get_lib_load_telhub_name_type()) {
    case 1:
      spare = true;
      break;
    case 2:
      spare = false;
      break;
    default: {
      char current[kMaxLibraryChoiceText] = {};
      if (get_so_libiot(current) != 1) {
        mlog(1, "get_so_libiot()=0  \r");
        current[0] = '\0';
      }
      // The spare slot is chosen only when the recorded choice begins with the main library's
      // name; otherwise the main slot is used.
      spare = std::strncmp(current, kMainLibrary.data(), kMainLibrary.size()) == 0;
      break;
    }
  }
  mlog(1, spare ? "savefile is libTelHubEx.so \r" : "savefile is libTelHub.so \r");
  return std::string(spare ? kSpareLibrary : kMainLibrary);
}

int run_ota(const CloudRequest& request) noexcept try {
  const uint8_t target = request.frame[8];
  switch (target) {
    case 1:
      mlog(1, " ## OTA_MC \r");
      return run_task(request, kMotorTask);
    case 3:
      mlog(1, " ## OTA_Display \r");
      return run_task(request, kDisplayTask);
    case 6:
      mlog(1, " ## OTA_OPENCPU \r");
      return run_task(request, kLibraryTask);
    // Target 7 is recognised but only logged: nothing is downloaded and no answer is published.
    case 7:
      mlog(1, " ## OTA_BLE \r");
      return 0;
    case 8:
      mlog(1, " ## OTA_GD32 \r");
      return run_task(request, kGd32Task);
    default:
      return 0;
  }
} catch (...) {
  return 0;
}

void start_ota(CloudRequest&& request) noexcept {
  // Shorter than the head, there is no target byte or URL length to read, so the request is
  // dropped without an answer.
  if (request.length < static_cast<int>(kOtaHead)) {
    mlog(0, "%d/%s request of %d bytes refused\n", __LINE__, __func__, request.length);
    return;
  }
  const bool update = is_update_target(request.frame[8]);
  // exchange both tests and claims the flag: the first update request sees false and runs, and any
  // later one sees true until the worker clears it.
  const bool busy = update && g_update_running.exchange(true);
  try {
    // A heap copy moved into the lambda, so the request outlives this call.
    auto owned = std::make_unique<CloudRequest>(std::move(request));
    std::thread([busy, update, owned = std::move(owned)] {
      pthread_setname_np(pthread_self(), "ota_handle");
      if (busy) {
        mlog(0, "%d/%s an update is running: target %d refused\n", __LINE__, "ota_handle_loop", owned->frame[8]);
        // A refused request still gets an answer with result 0, and leaves the flag to the running
        // worker.
        answer(*owned, 0);
        return;
      }
      run_ota(*owned);
      // Cleared only by the worker whose call claimed the flag.
      if (update) g_update_running = false;
    }).detach();
  } catch (...) {
    // Thread creation failed: the flag is released only if this call claimed it, so a running
    // update keeps it.
    if (update && !busy) g_update_running = false;
    mlog(0, "%d/%s ota_handle not started: request dropped\n", __LINE__, __func__);
  }
}

}  // namespace telhub::cloud

extern "C" {

int ota_handle_loop(void) noexcept try {
  CloudRequest request;
  // strnlen stops at the slot's end, so an id that fills the slot with no terminator is still read
  // only up to that end.
  request.id = std::string(cloud_recv_info.id, strnlen(cloud_recv_info.id, sizeof cloud_recv_info.id));
  request.length = cloud_recv_info.length;
  std::memcpy(request.frame.data(), recv_buffer_hex, request.frame.size());
  telhub::cloud::run_ota(request);
  return 0;
} catch (...) {
  return 0;
}

// The length argument is ignored, because whole_frame copies the full buffer.
int iot_ota_task_handle(const char* id, const uint8_t* request, int) noexcept try {
  const auto owned = whole_frame(id, request);
  return owned ? telhub::cloud::run_ota(*owned) : 0;
} catch (...) {
  return 0;
}

int handle_MC_ota_task(const char* id, const uint8_t* request) noexcept { return run_on(id, request, kMotorTask); }
int handle_Display_ota_task(const char* id, const uint8_t* request) noexcept {
  return run_on(id, request, kDisplayTask);
}
int handle_GD32_ota_task(const char* id, const uint8_t* request) noexcept { return run_on(id, request, kGd32Task); }
int handle_openCPU_ota_task(const char* id, const uint8_t* request) noexcept {
  return run_on(id, request, kLibraryTask);
}

// A null buffer or fewer than two bytes leaves the buffer as it is.
void ReverseTab(uint8_t* buffer, int n) noexcept {
  if (buffer == nullptr || n <= 1) return;
  std::reverse(buffer, buffer + n);
}

}  // extern "C"
