#pragma once
// The one serial port of the box: every UART (the lock controller, the MCU,
// the ECU port, the MCU's bootloader during a BLE update) is an instance of
// this class, configured by the caller's settings.
//
// The port is non-blocking underneath: reads wait with poll() and a time-out,
// writes go out whole (waiting for room when the driver's queue is full).
// A reader blocked in read_byte() leaves it at once when the port is closed
// or interrupted, so close() never pulls a descriptor from under a poll().
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace telhub::common {

struct SerialSettings {
  speed_t speed = B38400;
  // The bus links set the output speed only (the input speed is left as
  // read); the bootloader link of a BLE update sets both.
  bool set_input_speed = false;
};

// The termios speed for a rate in baud: 115200 for 115200, 38400 otherwise.
speed_t speed_for_baud(int32_t baud);
// Bits per second of a termios speed (0 for B0 or an unknown value).
int baud_of_speed(speed_t speed);

class SerialPort {
 public:
  SerialPort();
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens the device (a real path): read/write, no controlling terminal,
  // non-blocking, close-on-exec; raw 8N1 with modem lines ignored, VMIN 0,
  // VTIME 50; the input queue is flushed and the attributes applied at once.
  // An open port is closed first. 0 on success, else the errno of the failure.
  int open(const std::string& device, const SerialSettings& settings);
  // Closes the port (a no-op when closed). Readers waiting in read_byte()
  // return 0 first; a writer finishes its write.
  void close();
  bool is_open() const;

  // Waits up to timeout for one byte. 1 when a byte was read, 0 on time-out,
  // interruption or when the port is closed (a closed port waits the time-out
  // out, so a loop over it does not spin).
  int read_byte(uint8_t* out, std::chrono::milliseconds timeout);

  // Writes all bytes under the port's write mutex, waiting for room as long
  // as the line needs for them plus a second. Returns the bytes written:
  // length on success, less on a failure, 0 when the port is closed.
  int write_all(const uint8_t* data, size_t length);

  // Makes a waiting read_byte() return 0 now and every later one return 0 at
  // once, until clear_interrupt(): how a thread reading the port is stopped.
  void interrupt();
  void clear_interrupt();

  // The speed the port was opened with (bits per second).
  int baud() const { return baud_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex state_mutex_;
  std::condition_variable state_cv_;
  int fd_ = -1;
  bool closing_ = false;
  int wake_[2] = {-1, -1};
  std::atomic<int> baud_{0};
  std::mutex read_mutex_;  // one reader at a time (a second waits its turn); guards the read-ahead buffer
  std::mutex write_mutex_;  // one writer at a time
  // Bytes read ahead of the caller: one read() takes what the driver holds.
  uint8_t ahead_[256] = {};
  size_t ahead_begin_ = 0;
  size_t ahead_end_ = 0;
};

}  // namespace telhub::common
