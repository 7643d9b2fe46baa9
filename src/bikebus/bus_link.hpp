#pragma once
// What the three serial links share behind their C faces: the pool of frame
// slots between a link's receiver and its dispatcher, the request slot of the
// blocking exchange, a thread that stops on a flag, and the receiver and
// dispatcher of the two bus-frame links. Each link is an instance configured
// by its own table (device, waits, log texts).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <utility>
#include <thread>

#include "bikebus/bus_frame.hpp"
#include "common/zavo_uart.hpp"
#include "core/dev_ops.hpp"

namespace telhub::bikebus {

// A process-wide object that is never destroyed: the links' threads may still
// run while the process ends, and must not find their port or pool gone.
template <class T>
class Immortal {
 public:
  template <class... Args>
  explicit Immortal(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return &**this; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// A fixed pool of frame slots. A slot is free (0), being filled by the
// receiver (1) or holds a whole frame for the dispatcher (2). Ready slots are
// handed out in the order they were filled. Nothing is allocated: the slots
// are part of the pool.
template <size_t Slots, size_t SlotSize>
class FramePool {
 public:
  enum State : uint8_t { kFree = 0, kFilling = 1, kReady = 2 };
  static constexpr size_t kSlots = Slots;
  static constexpr size_t kSlotSize = SlotSize;

  // All slots free (a link's start).
  void reset() {
    std::lock_guard lock(mutex_);
    std::memset(state_, kFree, sizeof state_);
    head_ = count_ = 0;
  }

  // Takes a free slot (zeroed, state 1), waiting while every slot is taken;
  // on_wait runs once when it has to wait. -1 when stop is raised.
  template <class OnWait>
  int acquire(const std::atomic<bool>& stop, OnWait on_wait) {
    std::unique_lock lock(mutex_);
    bool waited = false;
    for (;;) {
      if (stop.load()) return -1;
      for (size_t i = 0; i < Slots; ++i) {
        if (state_[i] == kFree) {
          state_[i] = kFilling;
          std::memset(data_[i], 0, SlotSize);
          length_[i] = 0;
          return static_cast<int>(i);
        }
      }
      if (!waited) {
        waited = true;
        lock.unlock();
        on_wait();
        lock.lock();
        continue;
      }
      changed_.wait_for(lock, std::chrono::seconds(1));
    }
  }

  // A filled slot is ready for the dispatcher.
  void publish(int slot, size_t length) {
    std::lock_guard lock(mutex_);
    length_[slot] = length;
    state_[slot] = kReady;
    order_[(head_ + count_) % Slots] = static_cast<uint8_t>(slot);
    ++count_;
    changed_.notify_all();
  }

  // The oldest ready slot, waiting up to wait for one; -1 when none came or
  // stop was raised. The slot stays taken until release().
  int take(std::chrono::milliseconds wait, const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return count_ > 0 || stop.load(); });
    if (count_ == 0) return -1;
    const int slot = order_[head_];
    head_ = (head_ + 1) % Slots;
    --count_;
    return slot;
  }

  void release(int slot) {
    std::lock_guard lock(mutex_);
    state_[slot] = kFree;
    changed_.notify_all();
  }

  // Wakes every waiter (a link being stopped).
  void wake_all() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

  uint8_t* data(int slot) { return data_[slot]; }
  size_t length(int slot) const { return length_[slot]; }
  uint8_t state(int slot) const {
    std::lock_guard lock(mutex_);
    return state_[slot];
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint8_t data_[Slots][SlotSize] = {};
  size_t length_[Slots] = {};
  uint8_t state_[Slots] = {};
  uint8_t order_[Slots] = {};  // ready slots, oldest first, from head_
  size_t head_ = 0;
  size_t count_ = 0;
};

// How a waiting request recognises its reply.
enum class ReplyRule : uint8_t {
  // A bus frame with the request's key and some data, from the node the
  // request went to, addressed to the node that asked (a frame without data
  // asks; it answers nothing).
  bus_reply,
  // A frame or line whose fourth byte equals the waiting flag ('^' frames'
  // command byte, the ECU port's lines).
  tag_at_3,
};

// The request slot of one link: one requester at a time sends its request and
// waits until the link's dispatcher hands over the reply or the time runs out.
class RequestSlot {
 public:
  static constexpr size_t kSize = 256;
  using Writer = int (*)(const uint8_t* data, int length) noexcept;

  struct Exchange {
    std::chrono::milliseconds timeout;
    uint8_t tag = 1;        // the waiting flag while the request waits
    uint8_t tag_after = 0;  // the flag once it is over
    ReplyRule rule = ReplyRule::bus_reply;
    // The reply's length is its byte 2 ('^' frames) rather than the bytes
    // handed over.
    bool count_at_2 = false;
  };

  // Sends request with write and waits for its reply; copies the reply into
  // out (which holds 256 bytes) and returns its length, or 0 (missing
  // buffers, short write, time-out). Every way out clears the flag and lets
  // the next requester in. who names the caller in the log lines.
  int exchange(const char* who, const uint8_t* request, int length, uint8_t* out, Writer write,
               const Exchange& how);

  // The one hand-over: when a request waits and reply is its answer, the
  // reply is copied into the response buffer and the requester woken. True
  // when the reply was taken.
  bool hand_over(const uint8_t* reply, size_t length);

  // The waiting flag (0 when idle).
  uint8_t tag() const;
  // True while a requester waits for its reply.
  bool waiting() const;

 private:
  bool matches(const uint8_t* reply, size_t length) const;

  std::mutex request_mutex_;  // one requester at a time
  mutable std::mutex cond_mutex_;
  std::condition_variable cond_;
  uint8_t tag_ = 0;
  bool waiting_ = false;
  ReplyRule rule_ = ReplyRule::bus_reply;
  uint8_t awaited_[7] = {};  // the request's header
  size_t delivered_ = 0;
  uint8_t response_[kSize] = {};
};

// A thread with a stop flag: the body runs until stop() is called, and its
// pauses end early when it is.
class StoppableThread {
 public:
  StoppableThread() = default;
  ~StoppableThread() { stop(); }
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;

  // Starts body on a thread named name (at most 15 characters); false when it
  // already runs or cannot be started.
  bool start(const char* name, std::function<void(StoppableThread&)> body);
  // Raises the flag, wakes the thread and joins it.
  void stop();
  bool running() const { return thread_.joinable(); }
  bool stopping() const { return stop_.load(); }
  const std::atomic<bool>& stop_flag() const { return stop_; }
  // Waits for the duration on the steady clock; false when stop() came first.
  bool pause(std::chrono::milliseconds duration);
  // Called by stop() after the flag is raised, to wake the body from waits
  // this class does not see (a port read, a pool wait).
  void on_stop(std::function<void()> wake) { wake_ = std::move(wake); }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cond_;
  std::function<void()> wake_;
};

// Names the calling thread (at most 15 characters are kept).
void name_thread(const char* name);

// A link carrying bus frames: the port, its pool and request slot, the
// receiver that cuts frames into the pool and the dispatcher that gives them
// to the registered handler in arrival order.
struct FrameLinkConfig {
  const char* device;                         // device path of the port
  std::chrono::milliseconds dispatch_wait;    // the dispatcher's wait on the pool
  const char* no_slot_text;                   // logged when every slot is taken
  const char* receiver_thread;
  const char* dispatcher_thread;
  bool traces;                                // the MCU link's extra lines
  // The MCU link's '^' frames: with a route, the receiver also cuts them
  // (McuFramer) and gives each to the route on its own thread.
  void (*caret_route)(const uint8_t* frame, size_t length) = nullptr;
};

using BusPool = FramePool<10, kMaxFrame>;

class FrameLink {
 public:
  FrameLink(const FrameLinkConfig& config, common::SerialPort& port, BusPool& pool, RequestSlot& request)
      : config_(config), port_(port), pool_(pool), request_(request) {}

  // Opens the port beneath the device root; 0 or the errno of the failure.
  int open(const common::SerialSettings& settings);
  // Starts the receiver and the dispatcher (a no-op while they run).
  void start();
  // Stops both threads (the port stays as it is).
  void stop();

  // One pass of each thread, as the threads run them.
  void receive_one(const std::atomic<bool>& stop);
  void dispatch_one(const std::atomic<bool>& stop);
  // True while the receiver and the dispatcher run.
  bool running() const { return receiver_.running() || dispatcher_.running(); }

  std::atomic<link_recv_handler_t> handler{nullptr};
  common::SerialPort& port() { return port_; }
  BusPool& pool() { return pool_; }
  RequestSlot& request() { return request_; }
  const FrameLinkConfig& config() const { return config_; }

 private:
  const FrameLinkConfig& config_;
  common::SerialPort& port_;
  BusPool& pool_;
  RequestSlot& request_;
  void receive_mcu(int slot, const std::atomic<bool>& stop);

  Framer framer_;
  McuFramer mcu_framer_;
  StoppableThread receiver_;
  StoppableThread dispatcher_;
};

// The links, for the message handlers of other modules (their hand-overs)
// and for tests.
FrameLink& lock_link();
FrameLink& mcu_link();
// The lock link's poller thread (its body asks it for its pauses).
StoppableThread& lock_poller();

// The ECU port's parts.
using EcuPool = FramePool<5, LineAssembler::kMaxLine + 1>;
EcuPool& ecu_pool();
RequestSlot& ecu_request();
common::SerialPort& ecu_port();
// Stops the ECU port's threads (tests).
void stop_ecu_link();

}  // namespace telhub::bikebus
