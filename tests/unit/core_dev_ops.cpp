// The device-operations registry and its fifteen wrappers.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "bikebus/usart_ecu_handle.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "cloud/mqtt_handle.hpp"
#include "core/dev_ops.hpp"
#include "core/iotsdk_main.hpp"

namespace {

// A table whose every slot records the call and answers its slot number + 100.
std::array<int, 15> g_calls{};

// Each Slot gives its own function; the unnamed parameter pack lets one template match the
// signature of every table member. The result 100 + Slot shows which slot answered, e.g. slot 3
// answers 103.
template <int Slot, typename... Args>
int record(Args...) {
  ++g_calls[Slot];
  return 100 + Slot;
}

// Aggregate initialisation is positional, so the entries follow dev_opencpu_t's member order; the
// slot numbers here must match the ones in wrappers().
const dev_opencpu_t kFake = {
    record<0>, record<1>, record<2, mqtt_info_t*>, record<3>,
    record<4, const char*, int>, record<5, const char*, const char*, int>,
    record<6, yun_recv_handler_t>, record<7, const uint8_t*, int>, record<8, const uint8_t*, int>,
    record<9, const uint8_t*, int>, record<10, link_recv_handler_t>, record<11, link_recv_handler_t>,
    record<12, link_recv_handler_t>, record<13, gsensor_info_t*>, record<14, gyroscope_info_t*>,
};

// A second table at another address with the same contents, so a refused registration cannot be
// told apart by what the slots do.
const dev_opencpu_t kOther = kFake;

// Each wrapper with its slot, called with harmless arguments.
struct Wrapper {
  const char* name;
  int slot;
  std::function<int()> call;
};

// The arguments are function-local statics, so the pointers the capture-free lambdas pass stay
// valid after this returns.
std::array<Wrapper, 15> wrappers() {
  static mqtt_info_t settings{};
  static gsensor_info_t accel{};
  static gyroscope_info_t rate{};
  static const uint8_t bytes[2] = {1, 2};
  return {{
      {"dev_opencpu_init", 0, [] { return dev_opencpu_init(); }},
      {"dev_opencpu_deinit", 1, [] { return dev_opencpu_deinit(); }},
      {"dev_mqtt_connect", 2, [] { return dev_mqtt_connect(&settings); }},
      {"dev_mqtt_disconnect", 3, [] { return dev_mqtt_disconnect(); }},
      {"dev_mqtt_pub", 4, [] { return dev_mqtt_pub("00", 2); }},
      {"dev_mqtt_post", 5, [] { return dev_mqtt_post("t", "00", 2); }},
      {"dev_mqtt_recv_register", 6, [] { return dev_mqtt_recv_register(nullptr); }},
      {"dev_send_to_bluetooth", 7, [] { return dev_send_to_bluetooth(bytes, 2); }},
      {"dev_send_to_GD32", 8, [] { return dev_send_to_GD32(bytes, 2); }},
      {"dev_send_to_ECU", 9, [] { return dev_send_to_ECU(bytes, 2); }},
      {"dev_bluetooth_recv_register", 10, [] { return dev_bluetooth_recv_register(nullptr); }},
      {"dev_GD32_recv_register", 11, [] { return dev_GD32_recv_register(nullptr); }},
      {"dev_ECU_recv_register", 12, [] { return dev_ECU_recv_register(nullptr); }},
      {"dev_get_gsensor_info", 13, [] { return dev_get_gsensor_info(&accel); }},
      {"dev_get_gyroscope_info", 14, [] { return dev_get_gyroscope_info(&rate); }},
  }};
}

// The registry is process-wide; unregistering after each test keeps one test's table from
// answering in the next.
class DevOps : public ::testing::Test {
 protected:
  void SetUp() override { g_calls.fill(0); }
  void TearDown() override { dev_opencpu_unregister(); }
};

// With nothing registered, every wrapper answers 0 and no slot is reached.
TEST_F(DevOps, WrappersBeforeRegistrationReturnZeroAndCallNothing) {
  for (const Wrapper& w : wrappers()) EXPECT_EQ(w.call(), 0) << w.name;
  EXPECT_EQ(g_calls, (std::array<int, 15>{}));
}

// The counters are cleared before each wrapper, so the expected array has a single 1, at that
// wrapper's own slot.
TEST_F(DevOps, EachWrapperReachesItsOwnSlot) {
  ASSERT_EQ(dev_opencpu_register(&kFake), 1);
  for (const Wrapper& w : wrappers()) {
    g_calls.fill(0);
    EXPECT_EQ(w.call(), 100 + w.slot) << w.name;
    std::array<int, 15> expected{};
    expected[w.slot] = 1;
    EXPECT_EQ(g_calls, expected) << w.name;
  }
}

// Both another table and the same table are refused; dev_mqtt_disconnect still answers 103, the
// first table's slot 3.
TEST_F(DevOps, SecondRegistrationIsRefusedAndFirstStays) {
  ASSERT_EQ(dev_opencpu_register(&kFake), 1);
  EXPECT_EQ(dev_opencpu_register(&kOther), 0);
  EXPECT_EQ(dev_opencpu_register(&kFake), 0);
  EXPECT_EQ(dev_mqtt_disconnect(), 103);
}

// A zero-initialised table with only mqtt_pub set: the null slots answer 0 instead of being
// called.
TEST_F(DevOps, EmptySlotAnswersZero) {
  dev_opencpu_t partial{};
  partial.mqtt_pub = record<4, const char*, int>;
  ASSERT_EQ(dev_opencpu_register(&partial), 1);
  EXPECT_EQ(dev_mqtt_pub("00", 2), 104);
  EXPECT_EQ(dev_mqtt_post("t", "00", 2), 0);
  EXPECT_EQ(dev_opencpu_unregister(), 1);  // no deinit in the table: still fine
}

// Unregistering calls slot 1 (deinit) once; a second unregister with nothing registered still
// returns 1 and calls nothing, and after it a new table is accepted.
TEST_F(DevOps, UnregisterCallsDeinitAndSilencesEveryWrapper) {
  ASSERT_EQ(dev_opencpu_register(&kFake), 1);
  EXPECT_EQ(dev_opencpu_unregister(), 1);
  EXPECT_EQ(g_calls[1], 1);
  g_calls.fill(0);
  for (const Wrapper& w : wrappers()) EXPECT_EQ(w.call(), 0) << w.name;
  EXPECT_EQ(g_calls, (std::array<int, 15>{}));
  EXPECT_EQ(dev_opencpu_unregister(), 1);  // nothing registered: still 1, no deinit
  EXPECT_EQ(g_calls[1], 0);
  EXPECT_EQ(dev_opencpu_register(&kOther), 1);  // the registry is free again
}

// Checks that each member of the dev_opencpu service table holds the address of the named
// implementation, in slot order.
TEST_F(DevOps, ServiceTableHoldsItsImplementationsInSlotOrder) {
  EXPECT_EQ(dev_opencpu.init, &opencpu_init);
  EXPECT_EQ(dev_opencpu.deinit, &opencpu_deinit);
  EXPECT_EQ(dev_opencpu.mqtt_connect, &opencpu_mqtt_connect);
  EXPECT_EQ(dev_opencpu.mqtt_disconnect, &opencpu_mqtt_disconnect);
  EXPECT_EQ(dev_opencpu.mqtt_pub, &opencpu_mqtt_pub);
  EXPECT_EQ(dev_opencpu.mqtt_post, &opencpu_mqtt_post);
  EXPECT_EQ(dev_opencpu.mqtt_recv_register, &opencpu_mqtt_recv_register);
  EXPECT_EQ(dev_opencpu.send_to_bluetooth, &write_data_to_bluetooth);
  EXPECT_EQ(dev_opencpu.send_to_GD32, &write_data_to_GD);
  EXPECT_EQ(dev_opencpu.send_to_ECU, &write_data_to_ecu);
  EXPECT_EQ(dev_opencpu.bluetooth_recv_register, &opencpu_bluetooth_recv_register);
  EXPECT_EQ(dev_opencpu.GD32_recv_register, &opencpu_GD32_recv_register);
  EXPECT_EQ(dev_opencpu.ECU_recv_register, &opencpu_ECU_recv_register);
  EXPECT_EQ(dev_opencpu.get_gsensor_info, &opencpu_get_gsensor_info);
  EXPECT_EQ(dev_opencpu.get_gyroscope_info, &opencpu_get_gyroscope_info);
}

}  // namespace
