#pragma once
// BLE module services over the MCU link: data from the cloud side to the
// module, the module's MAC address, dropping the connection, restarting the
// module, and the queue of BLE messages for the application's callback.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

extern "C" {

// Starts the message queue's thread and asks the module for its MAC; 1.
int mcu_bt_init(void) noexcept;
// Wakes every reader waiting for the MAC (they see no answer); 1.
int mcu_bt_deinit(void) noexcept;
// Sends n bytes (at most 200) to the module in a 0x09 frame; 1 when the
// whole frame was written, 0 for no data, too much or a failed write.
int forward_date_lte2bt(const uint8_t* data, int n) noexcept;
int sent2bt(const uint8_t* data, int n) noexcept;
// Sends the MAC query; the write's result.
int get_bt_mac_info_cmd(void) noexcept;
// The module's MAC in mac (6 bytes): 1 when known or answered within three
// queries of 1 s each, else 0.
int get_bt_mac_info(uint8_t* mac) noexcept;
// The module's MAC answer (a whole 0x0A frame of at least 13 bytes): bytes
// 5..10 become the MAC; waiting readers wake. 1, 0 for no frame.
int handle_bt_mac_info(const uint8_t* frame) noexcept;
// Drop the phone's connection / restart the module; the write's result.
int disconnect_bt_device(void) noexcept;
void reboot_bt_device(void) noexcept;
int get_bt_name_info(void) noexcept;
// Queues a BLE message for the application's callback (at most 47 bytes are
// kept; a full queue drops it); 1.
int bt_msg_arrived_handle(const uint8_t* data, int n) noexcept;
int bt_push_to_empty_buf(const uint8_t* data, int n) noexcept;
// The queue thread's body: waits up to 2 s, then hands every queued message
// to cb_bt_msg in arrival order; returns when the thread is stopped.
void bt_handle_date_thread(void) noexcept;
int bt_token_ctl(const uint8_t* token) noexcept;

}  // extern "C"

namespace telhub::bikebus {

inline constexpr size_t kBtSlots = 4;
inline constexpr size_t kBtSlotSize = 47;
inline constexpr size_t kBtMaxForward = 200;

// Stops the queue thread (tests); mcu_bt_init starts it again.
void stop_bt_thread();

}  // namespace telhub::bikebus
