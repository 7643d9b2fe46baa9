#include "bikebus/bt_handle.hpp"

#include <algorithm>
#include <cstring>

#include "bikebus/bus_link.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "common/zavo_common.hpp"
#include "core/iotsdk_main.hpp"
#include "platform/clock.hpp"

namespace telhub::bikebus {
namespace {

enum : uint8_t { kSlotFree = 0, kSlotReady = 2 };

constexpr uint8_t kCmdForward = 0x09;
constexpr uint8_t kCmdMac = 0x0A;
constexpr uint8_t kCmdDisconnect = 0xA2;
constexpr uint8_t kCmdReboot = 0x54;
constexpr int kMacTries = 3;
constexpr auto kMacWait = std::chrono::seconds(1);
constexpr auto kQueueWait = std::chrono::seconds(2);

// The message queue: slots, their lengths and states, and the order they
// were filled in (a message's number), under one mutex.
struct BtQueue {
  std::mutex g_bt_buf_mutex;
  std::condition_variable g_bt_buf_cond;
  uint8_t bt_buf_list[kBtSlots][kBtSlotSize] = {};
  size_t bt_buf_list_len[kBtSlots] = {};
  uint8_t bt_buf_list_status[kBtSlots] = {};
  uint64_t number[kBtSlots] = {};
  uint64_t next_number = 0;
};

// The MAC record and the condition its readers wait on. Both exist from
// load, so a reader before mcu_bt_init (or without the MCU port) waits and
// times out cleanly.
struct MacRecord {
  std::mutex mutex;
  std::condition_variable g_mac_info_cond;
  uint8_t g_bt_mac_info[6] = {};
  // Raised by mcu_bt_deinit: waiting readers give up.
  bool closing = false;
  bool known() const { return g_bt_mac_info[0] != 0 || g_bt_mac_info[1] != 0 || g_bt_mac_info[2] != 0; }
};

Immortal<BtQueue> g_queue;
Immortal<MacRecord> g_mac;
Immortal<StoppableThread> bt_handle_thread;

int send_mcu(uint8_t command, std::span<const uint8_t> payload) {
  uint8_t frame[kBtMaxForward + 6];
  const size_t length = build_mcu_frame(frame, command, payload);
  if (length == 0) return 0;
  return write_data_to_mcu(frame, static_cast<int>(length));
}

}  // namespace

void stop_bt_thread() {
  g_queue->g_bt_buf_cond.notify_all();
  bt_handle_thread->stop();
}

}  // namespace telhub::bikebus

using namespace telhub::bikebus;

extern "C" {

int mcu_bt_init(void) noexcept {
  {
    std::lock_guard lock(g_queue->g_bt_buf_mutex);
    std::memset(g_queue->bt_buf_list, 0, sizeof g_queue->bt_buf_list);
    std::fill(std::begin(g_queue->bt_buf_list_len), std::end(g_queue->bt_buf_list_len), 0);
    std::memset(g_queue->bt_buf_list_status, kSlotFree, sizeof g_queue->bt_buf_list_status);
  }
  // The record is cleared before the query leaves, so its answer is kept.
  {
    std::lock_guard lock(g_mac->mutex);
    std::memset(g_mac->g_bt_mac_info, 0, sizeof g_mac->g_bt_mac_info);
    g_mac->closing = false;
  }
  bt_handle_thread->on_stop([] {
    std::lock_guard lock(g_queue->g_bt_buf_mutex);
    g_queue->g_bt_buf_cond.notify_all();
  });
  bt_handle_thread->start("bt_handle", [](StoppableThread&) { bt_handle_date_thread(); });
  get_bt_mac_info_cmd();
  return 1;
}

int mcu_bt_deinit(void) noexcept {
  std::lock_guard lock(g_mac->mutex);
  g_mac->closing = true;
  g_mac->g_mac_info_cond.notify_all();
  return 1;
}

int forward_date_lte2bt(const uint8_t* data, int n) noexcept {
  if (data == nullptr || n <= 0 || n > static_cast<int>(kBtMaxForward)) return 0;
  return send_mcu(kCmdForward, {data, static_cast<size_t>(n)});
}

int sent2bt(const uint8_t* data, int n) noexcept { return forward_date_lte2bt(data, n); }

int get_bt_mac_info_cmd(void) noexcept {
  static constexpr uint8_t kZeros[7] = {};
  return send_mcu(kCmdMac, kZeros);
}

int get_bt_mac_info(uint8_t* mac) noexcept {
  if (mac == nullptr) return 0;
  MacRecord& record = *g_mac;
  std::unique_lock lock(record.mutex);
  for (int attempt = 0; !record.known() && attempt < kMacTries && !record.closing; ++attempt) {
    lock.unlock();
    get_bt_mac_info_cmd();
    lock.lock();
    // An answer that came before the wait began is already in the record.
    const auto deadline = telhub::platform::steady_now() + kMacWait;
    if (!telhub::platform::wait_until(record.g_mac_info_cond, lock, deadline,
                                      [&] { return record.known() || record.closing; })) {
      mlog(1, "-%d/%s-----wait for cond failed-----\n", __LINE__, __func__);
    }
  }
  if (!record.known()) return 0;
  std::memcpy(mac, record.g_bt_mac_info, sizeof record.g_bt_mac_info);
  return 1;
}

int handle_bt_mac_info(const uint8_t* frame) noexcept {
  if (frame == nullptr) return 0;
  std::lock_guard lock(g_mac->mutex);
  // The first address the module reports is kept.
  if (!g_mac->known()) std::memcpy(g_mac->g_bt_mac_info, frame + 5, sizeof g_mac->g_bt_mac_info);
  g_mac->g_mac_info_cond.notify_all();
  return 1;
}

int disconnect_bt_device(void) noexcept {
  static constexpr uint8_t kPayload[1] = {0x01};
  return send_mcu(kCmdDisconnect, kPayload);
}

void reboot_bt_device(void) noexcept {
  static constexpr uint8_t kPayload[1] = {0x02};
  if (send_mcu(kCmdReboot, kPayload) == 1) mlog(1, "%d/%s --------ok\n", __LINE__, __func__);
}

int get_bt_name_info(void) noexcept { return 1; }

int bt_msg_arrived_handle(const uint8_t* data, int n) noexcept {
  bt_push_to_empty_buf(data, n);
  return 1;
}

int bt_push_to_empty_buf(const uint8_t* data, int n) noexcept {
  BtQueue& q = *g_queue;
  std::lock_guard lock(q.g_bt_buf_mutex);
  if (data != nullptr && n > 0) {
    for (size_t i = 0; i < kBtSlots; ++i) {
      if (q.bt_buf_list_status[i] != kSlotFree) continue;
      const size_t count = std::min(static_cast<size_t>(n), kBtSlotSize);
      std::memset(q.bt_buf_list[i], 0, kBtSlotSize);
      std::memcpy(q.bt_buf_list[i], data, count);
      q.bt_buf_list_len[i] = count;
      q.bt_buf_list_status[i] = kSlotReady;
      q.number[i] = q.next_number++;
      break;
    }
  }
  q.g_bt_buf_cond.notify_all();
  return 1;
}

void bt_handle_date_thread(void) noexcept {
  BtQueue& q = *g_queue;
  const auto oldest = [&]() -> int {
    int found = -1;
    for (size_t i = 0; i < kBtSlots; ++i) {
      if (q.bt_buf_list_status[i] == kSlotReady && (found < 0 || q.number[i] < q.number[found])) {
        found = static_cast<int>(i);
      }
    }
    return found;
  };
  std::unique_lock lock(q.g_bt_buf_mutex);
  while (!bt_handle_thread->stopping()) {
    telhub::platform::wait_until(q.g_bt_buf_cond, lock, telhub::platform::steady_now() + kQueueWait,
                                 [&] { return oldest() >= 0 || bt_handle_thread->stopping(); });
    // Every message that is ready, oldest first; the callback runs with the
    // queue open, so new messages land while it works.
    for (int slot = oldest(); slot >= 0 && !bt_handle_thread->stopping(); slot = oldest()) {
      uint8_t message[kBtSlotSize];
      const size_t length = q.bt_buf_list_len[slot];
      std::memcpy(message, q.bt_buf_list[slot], length);
      std::memset(q.bt_buf_list[slot], 0, kBtSlotSize);
      q.bt_buf_list_len[slot] = 0;
      q.bt_buf_list_status[slot] = kSlotFree;
      lock.unlock();
      cb_bt_msg(message, static_cast<int>(length));
      lock.lock();
    }
  }
}

// The BLE authorisation token is kept by the persisted-authorisation code.
int bt_token_ctl(const uint8_t*) noexcept { return 0; }

}  // extern "C"
