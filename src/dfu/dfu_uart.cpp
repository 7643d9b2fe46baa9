/*
 * Gives the DFU port a receive thread and a request/answer exchange. OpenDfuCom opens the port and
 * starts dfu_uart_recv_loop. That loop appends each byte to dfu_recvbuf, and after a second with
 * no byte it marks the burst ended and wakes any waiters. request_dfu_data clears the buffer,
 * writes the request and waits for that mark, so an answer is whatever arrived before the line
 * went quiet. CloseDfuCom closes the port, which ends the loop, then joins the thread.
 * Shared::mutex guards the buffer, its length and burst_ended.
 */
#include "dfu/dfu_uart.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/zavo_common.hpp"
#include "common/zavo_uart.hpp"
#include "platform/clock.hpp"
#include "platform/device_root.hpp"

int32_t hDfuCom = 0;
uint8_t dfu_recvbuf[64] = {};
int32_t dfu_recvbuf_len = 0;

namespace {

constexpr const char* kDevice = "/dev/ttyHSL2";

// The answer's bytes and the end of a burst, shared by the receive thread
// and the requester; alive for the process.
struct Shared {
  std::mutex mutex;
  std::condition_variable request_dfu_cond;
  bool burst_ended = false;
  telhub::common::SerialPort port;
  std::mutex thread_mutex;  // opening and closing
  std::thread receiver;
};

Shared& shared() {
  // Built on first use and never deleted.
  static Shared* state = new Shared;
  return *state;
}

}  // namespace

extern "C" {

void dfu_uart_recv_loop(void) noexcept {
  Shared& s = shared();
  if (!s.port.is_open()) {
    zavoe_log(1, "%d/%s  ---- \r\n", __LINE__, __func__);
    return;
  }
  {
    std::lock_guard lock(s.mutex);
    dfu_recvbuf_len = 0;
  }
  while (s.port.is_open()) {
    uint8_t byte = 0;
    // The one-second timeout is also the quiet time that ends a burst.
    if (s.port.read_byte(&byte, std::chrono::seconds(1)) == 1) {
      std::lock_guard lock(s.mutex);
      // The answer's first 64 bytes are kept; what runs past them is dropped.
      if (dfu_recvbuf_len < static_cast<int32_t>(sizeof dfu_recvbuf)) dfu_recvbuf[dfu_recvbuf_len++] = byte;
      s.burst_ended = false;
      continue;
    }
    std::lock_guard lock(s.mutex);
    // burst_ended stays set until the next byte arrives, so waiters are woken once per burst.
    if (dfu_recvbuf_len > 0 && !s.burst_ended) {
      zavoe_log(2, "%d/%s dfu_recvbuf_len %d.\n", __LINE__, __func__, dfu_recvbuf_len);
      s.burst_ended = true;
      s.request_dfu_cond.notify_all();
    }
  }
  zavoe_log(1, "%d/%s  break exit ... \r\n", __LINE__, __func__);
}

int OpenDfuCom(int32_t baud) noexcept try {
  Shared& s = shared();
  std::lock_guard guard(s.thread_mutex);
  // Closing the port first makes the old loop see it closed and end, so the join returns.
  if (s.receiver.joinable()) {
    s.port.close();
    s.receiver.join();
  }
  const int error = s.port.open(telhub::platform::path(kDevice), {telhub::common::speed_for_baud(baud), false});
  if (error != 0) {
    zavoe_log(0, "start open com hCom[%d][%s]------ .\n", error, std::strerror(error));
    return 0;
  }
  {
    std::lock_guard lock(s.mutex);
    dfu_recvbuf_len = 0;
    s.burst_ended = false;
  }
  __atomic_store_n(&hDfuCom, 1, __ATOMIC_RELAXED);
  s.receiver = std::thread([] {
    pthread_setname_np(pthread_self(), "dfu_recv");
    dfu_uart_recv_loop();
  });
  zavoe_log(1, "%s open com success :%s.\n", __func__, kDevice);
  return 1;
} catch (...) {
  // Reached, for example, when starting the thread throws. The port is closed and hDfuCom cleared
  // so the port is not reported as held.
  shared().port.close();
  __atomic_store_n(&hDfuCom, 0, __ATOMIC_RELAXED);
  return 0;
}

int CloseDfuCom(void) noexcept {
  Shared& s = shared();
  std::lock_guard guard(s.thread_mutex);
  s.port.close();
  if (s.receiver.joinable()) s.receiver.join();
  __atomic_store_n(&hDfuCom, 0, __ATOMIC_RELAXED);
  return 1;
}

int write_dfucom(const uint8_t* data, int length) noexcept {
  if (data == nullptr || length <= 0) return 0;
  return shared().port.write_all(data, static_cast<size_t>(length));
}

int read_dfu_byte(uint8_t* buffer, int seconds) noexcept {
  return shared().port.read_byte(buffer, std::chrono::seconds(std::max(seconds, 0)));
}

int request_dfu_data(const uint8_t* data, int length, uint8_t* destination) noexcept {
  zavoe_log(2, "%d/%s send data:\n", __LINE__, __func__);
  if (data == nullptr || destination == nullptr || length <= 0) {
    zavoe_log(0, "%d/%s data is NULL.\n", __LINE__, __func__);
    return 0;
  }
  zavoe_logHex(2, reinterpret_cast<const char*>(data), length);
  Shared& s = shared();
  {
    // Whatever came before this request is not its answer.
    std::lock_guard lock(s.mutex);
    dfu_recvbuf_len = 0;
    s.burst_ended = false;
  }
  // A short write counts as failure; write_dfucom also returns 0 for bad arguments.
  if (write_dfucom(data, length) != length) {
    zavoe_log(0, "%d/%s write_com data .\n", __LINE__, __func__);
    return 0;
  }
  std::unique_lock lock(s.mutex);
  // The receiver's second of quiet counts against this 2 s deadline, so the answer has to end
  // within about a second of the request.
  if (!telhub::platform::wait_until(s.request_dfu_cond, lock, telhub::platform::steady_now() + std::chrono::seconds(2),
                                    [&] { return s.burst_ended; })) {
    zavoe_log(0, "----%d/%s---wait cond faild----\n", __LINE__, __func__);
    return 0;
  }
  // destination needs room for 64 bytes. The copy is made under the lock so the receiver cannot
  // change the buffer mid-copy.
  const int n = std::min<int32_t>(dfu_recvbuf_len, static_cast<int32_t>(sizeof dfu_recvbuf));
  std::memcpy(destination, dfu_recvbuf, static_cast<size_t>(n));
  lock.unlock();
  zavoe_log(2, "%d/%s recv data:\n", __LINE__, __func__);
  zavoe_logHex(2, reinterpret_cast<const char*>(destination), n);
  return n;
}

}  // extern "C"
