/*
 * Holds the one device-operations table in use and forwards each dev_* call to the matching slot
 * of that table. dev_opencpu_register installs a table only while none is installed. Until then,
 * and for any empty slot, every wrapper answers 0 and does nothing. dev_opencpu is the service's
 * own table and can be registered like any other. dev_opencpu_unregister runs the table's deinit
 * and then clears it, so a new table can be registered afterwards.
 */
#include "core/dev_ops.hpp"

#include <atomic>

#include "bikebus/usart_ecu_handle.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "cloud/mqtt_handle.hpp"
#include "core/iotsdk_main.hpp"
#include "core/tel_hub_main.hpp"

namespace {

// Written once by the entry thread before any user starts; read everywhere.
std::atomic<const dev_opencpu_t*> m_dev{nullptr};

// Calls one slot of the registered table; 0 when there is no table or no operation.
template <auto Slot, typename... Args>
int forward(Args... args) {
  // Acquire pairs with the acq_rel exchange in dev_opencpu_register, so a table filled in before
  // it was registered is seen complete here.
  const dev_opencpu_t* table = m_dev.load(std::memory_order_acquire);
  // An empty slot answers 0, which callers cannot tell apart from an operation that itself
  // answered 0.
  if (table == nullptr || table->*Slot == nullptr) return 0;
  return (table->*Slot)(args...);
}

}  // namespace

extern "C" {

// Aggregate initialisation is positional, so this order must follow the slot order of
// dev_opencpu_t; swapping two lines would route calls to the wrong operation.
const dev_opencpu_t dev_opencpu = {
    opencpu_init,
    opencpu_deinit,
    opencpu_mqtt_connect,
    opencpu_mqtt_disconnect,
    opencpu_mqtt_pub,
    opencpu_mqtt_post,
    opencpu_mqtt_recv_register,
    write_data_to_bluetooth,
    write_data_to_GD,
    write_data_to_ecu,
    opencpu_bluetooth_recv_register,
    opencpu_GD32_recv_register,
    opencpu_ECU_recv_register,
    opencpu_get_gsensor_info,
    opencpu_get_gyroscope_info,
};

int opencpu_init(void) noexcept { return all_init(); }

// Does nothing and answers 0.
int opencpu_deinit(void) noexcept { return 0; }

// Only the first registration succeeds. The exchange replaces only nullptr, so a second call
// answers 0 and keeps the first table, even when it passes the same table again.
int dev_opencpu_register(const dev_opencpu_t* table) noexcept {
  const dev_opencpu_t* none = nullptr;
  return m_dev.compare_exchange_strong(none, table, std::memory_order_acq_rel) ? 1 : 0;
}

// With no table this answers 1 and does nothing. Otherwise the table's own deinit runs before the
// pointer is cleared, and its result is ignored.
int dev_opencpu_unregister(void) noexcept {
  const dev_opencpu_t* table = m_dev.load(std::memory_order_acquire);
  if (table == nullptr) return 1;
  if (table->deinit != nullptr) table->deinit();
  m_dev.store(nullptr, std::memory_order_release);
  return 1;
}

// dev_opencpu_deinit only calls the slot and leaves the table registered; dev_opencpu_unregister
// both calls deinit and clears the table.
int dev_opencpu_init(void) noexcept { return forward<&dev_opencpu_t::init>(); }
int dev_opencpu_deinit(void) noexcept { return forward<&dev_opencpu_t::deinit>(); }
int dev_mqtt_connect(mqtt_info_t* s) noexcept { return forward<&dev_opencpu_t::mqtt_connect>(s); }
int dev_mqtt_disconnect(void) noexcept { return forward<&dev_opencpu_t::mqtt_disconnect>(); }
int dev_mqtt_pub(const char* d, int n) noexcept { return forward<&dev_opencpu_t::mqtt_pub>(d, n); }
int dev_mqtt_post(const char* t, const char* d, int n) noexcept { return forward<&dev_opencpu_t::mqtt_post>(t, d, n); }
int dev_mqtt_recv_register(yun_recv_handler_t h) noexcept { return forward<&dev_opencpu_t::mqtt_recv_register>(h); }
int dev_send_to_bluetooth(const uint8_t* d, int n) noexcept { return forward<&dev_opencpu_t::send_to_bluetooth>(d, n); }
int dev_send_to_GD32(const uint8_t* d, int n) noexcept { return forward<&dev_opencpu_t::send_to_GD32>(d, n); }
int dev_send_to_ECU(const uint8_t* d, int n) noexcept { return forward<&dev_opencpu_t::send_to_ECU>(d, n); }
int dev_bluetooth_recv_register(link_recv_handler_t h) noexcept { return forward<&dev_opencpu_t::bluetooth_recv_register>(h); }
int dev_GD32_recv_register(link_recv_handler_t h) noexcept { return forward<&dev_opencpu_t::GD32_recv_register>(h); }
int dev_ECU_recv_register(link_recv_handler_t h) noexcept { return forward<&dev_opencpu_t::ECU_recv_register>(h); }
int dev_get_gsensor_info(gsensor_info_t* i) noexcept { return forward<&dev_opencpu_t::get_gsensor_info>(i); }
int dev_get_gyroscope_info(gyroscope_info_t* i) noexcept { return forward<&dev_opencpu_t::get_gyroscope_info>(i); }

}  // extern "C"
