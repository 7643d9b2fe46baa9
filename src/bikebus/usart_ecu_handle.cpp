/*
 * Runs the factory-test text link on one serial port with two threads sharing a slot pool, a
 * request slot and a counter. The receiver feeds single bytes to the test-start hook while test
 * mode is off; once it is on, it assembles lines and either hands each to a blocked request
 * exchange or copies it into a pool slot and publishes it. The dispatcher takes published slots,
 * passes the text after the station prefix to factory_test_handle and releases the slot.
 * init_ecu_usart must open the port before either thread starts, and stop_ecu_link stops both
 * threads.
 */
#include "bikebus/usart_ecu_handle.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "bikebus/bus_link.hpp"
#include "common/zavo_common.hpp"
#include "factory/iot_factory_test.hpp"
#include "platform/device_root.hpp"

namespace telhub::bikebus {
namespace {

constexpr const char* kEcuDevice = "/dev/ttyHSL3";
constexpr auto kIdleRead = std::chrono::seconds(1);   // test mode off: start reading within a second
constexpr auto kLineRead = std::chrono::seconds(2);   // test mode on: a silent period
// A take that ends without a line returns a negative slot, so the dispatcher loop goes round and
// checks for stopping again.
constexpr auto kDispatchWait = std::chrono::seconds(10);
constexpr size_t kPrefix = 3;  // the station's prefix before the command word

Immortal<common::SerialPort> usart_ecu_port;
Immortal<EcuPool> ecu_buf_list;
Immortal<RequestSlot> request_ecu;
Immortal<StoppableThread> g_receiver;
Immortal<StoppableThread> g_dispatcher;
std::atomic<link_recv_handler_t> g_handler{nullptr};

std::mutex g_count_mutex;
// Lines published since the dispatcher last woke: -1 until its first wake, 0 after each wake,
// including a timeout.
int ecu_buf_cond_cnt = -1;

// Collects one line into a slot while test mode is on; the slot goes back to
// the pool when test mode ends or the thread is stopped first.
void collect_line(StoppableThread& self, LineAssembler& lines) {
  // Blocks until a slot is free or the thread is asked to stop; the lambda only logs.
  const int slot = ecu_buf_list->acquire(self.stop_flag(), [] { mlog(1, "%d/%s  ---- \r\n", __LINE__, "ecu_recv"); });
  if (slot < 0) return;
  while (!self.stopping() && get_test_mode() != 0) {
    uint8_t byte = 0;
    // Two silent seconds discard any partial line, so a line never spans a pause, and give the
    // test-timeout check a chance to run.
    if (usart_ecu_port->read_byte(&byte, kLineRead) != 1) {
      if (self.stopping()) break;
      check_test_timeout();
      lines.reset();
      continue;
    }
    if (lines.push(byte) != LineAssembler::Event::line) continue;
    mlog(2, "%d/%s--push-->%s\n", __LINE__, "ecu_recv", lines.line());
    const auto* text = reinterpret_cast<const uint8_t*>(lines.line());
    // A line claimed by a waiting request_ecu_data exchange goes to it, and this slot stays held
    // for the next line.
    if (request_ecu->hand_over(text, lines.length())) continue;
    // The terminator is copied too, so the dispatcher can log the slot with %s.
    std::memcpy(ecu_buf_list->data(slot), text, lines.length() + 1);
    ecu_buf_list->publish(slot, lines.length());
    inc_ecu_buf_cond_cnt();
    return;
  }
  // Reached only when stopping or when test mode ends, so an unused slot goes back to the pool.
  ecu_buf_list->release(slot);
}

void receive(StoppableThread& self) {
  LineAssembler lines;
  while (!self.stopping()) {
    if (get_test_mode() != 0) {
      collect_line(self, lines);
      continue;
    }
    // Leaving test mode throws away any half-assembled line.
    lines.reset();
    uint8_t byte = 0;
    // Outside test mode every byte goes to the hook, which decides when test mode starts.
    if (usart_ecu_port->read_byte(&byte, kIdleRead) == 1) test_mode_cmd_hook(byte, 1);
  }
}

void dispatch(StoppableThread& self) {
  while (!self.stopping()) {
    const int slot = ecu_buf_list->take(kDispatchWait, self.stop_flag());
    {
      std::lock_guard lock(g_count_mutex);
      ecu_buf_cond_cnt = 0;
    }
    if (slot < 0) continue;
    const char* line = reinterpret_cast<const char*>(ecu_buf_list->data(slot));
    const size_t length = ecu_buf_list->length(slot);
    mlog(2, "ecu_uart recv: ->\r");
    mlog(2, "%s\n", line);
    // The command word starts after the prefix; the dispatcher gets the
    // text's own length, so nothing reads past the line.
    factory_test_handle(line + kPrefix, static_cast<int>(length - kPrefix), 1);
    ecu_buf_list->release(slot);
  }
}

}  // namespace

EcuPool& ecu_pool() { return *ecu_buf_list; }
RequestSlot& ecu_request() { return *request_ecu; }
common::SerialPort& ecu_port() { return *usart_ecu_port; }

void stop_ecu_link() {
  g_receiver->stop();
  g_dispatcher->stop();
  // Undoes the interrupt the receiver's stop hook put on the port, after both threads have
  // stopped.
  usart_ecu_port->clear_interrupt();
}

}  // namespace telhub::bikebus

using namespace telhub::bikebus;

extern "C" {

int init_ecu_usart(void) noexcept try {
  // The pool and the counter are reset before the port is opened, so a restart begins with no
  // stale lines.
  ecu_buf_list->reset();
  {
    std::lock_guard lock(g_count_mutex);
    ecu_buf_cond_cnt = -1;
  }
  const int error = usart_ecu_port->open(telhub::platform::path(kEcuDevice), {});
  if (error != 0) {
    mlog(0, "start open com usart_ecu_fd[%d][%s]---------------------- .\n", error, std::strerror(error));
    mlog(0, "%d/%s open_com_failed.\n", __LINE__, __func__);
    return 0;
  }
  mlog(1, "open com success :%s.\n", kEcuDevice);
  // Both stop hooks wake every waiter in the pool, so a thread blocked in take or acquire can see
  // its stop flag.
  g_dispatcher->on_stop([] { ecu_buf_list->wake_all(); });
  g_dispatcher->start("ecu_dispatch", dispatch);
  g_receiver->on_stop([] {
    usart_ecu_port->interrupt();
    ecu_buf_list->wake_all();
  });
  g_receiver->start("ecu_recv", receive);
  return 1;
} catch (...) {
  return 0;
}

int ecu_write_com(const uint8_t* data, int length) noexcept {
  if (data == nullptr || length <= 0) return 0;
  return usart_ecu_port->write_all(data, static_cast<size_t>(length));
}

int write_data_to_ecu(const uint8_t* data, int length) noexcept {
  dhex("write_data_to_ECU:", data, length);
  return ecu_write_com(data, length);
}

int ecu_usart_CloseCom(void) noexcept {
  usart_ecu_port->close();
  return 1;
}

int request_ecu_data(const uint8_t* request, int length, int seconds, uint8_t* out) noexcept {
  // A negative timeout is treated as 0 seconds.
  return request_ecu->exchange(__func__, request, length, out, ecu_write_com,
                               {std::chrono::seconds(std::max(seconds, 0)), 1, 0, ReplyRule::tag_at_3});
}

int request_ecu_ms_data(const uint8_t* request, int length, int, uint8_t* out) noexcept {
  // The ms argument is ignored; the wait is always 100 ms.
  return request_ecu->exchange(__func__, request, length, out, ecu_write_com,
                               {std::chrono::milliseconds(100), 1, 0, ReplyRule::tag_at_3});
}

int opencpu_ECU_recv_register(link_recv_handler_t handler) noexcept {
  g_handler.store(handler);
  return 0;
}

void inc_ecu_buf_cond_cnt(void) noexcept {
  std::lock_guard lock(g_count_mutex);
  ++ecu_buf_cond_cnt;
}

int get_ecu_buf_cond_cnt(void) noexcept {
  std::lock_guard lock(g_count_mutex);
  return ecu_buf_cond_cnt;
}

}  // extern "C"
