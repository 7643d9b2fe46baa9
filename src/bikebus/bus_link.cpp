#include "bikebus/bus_link.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/zavo_common.hpp"
#include "platform/clock.hpp"
#include "platform/device_root.hpp"

namespace telhub::bikebus {

void name_thread(const char* name) {
  char shortened[16] = {};
  std::strncpy(shortened, name, sizeof shortened - 1);
  ::pthread_setname_np(::pthread_self(), shortened);
}

// --- request slot ----------------------------------------------------------

int RequestSlot::exchange(const char* who, const uint8_t* request, int length, uint8_t* out, Writer write,
                          const Exchange& how) {
  std::lock_guard serial(request_mutex_);
  if (request == nullptr || out == nullptr || length <= 0) {
    mlog(1, "%d/%s data is NULL.\n", __LINE__, who);
    return 0;
  }
  std::unique_lock lock(cond_mutex_);
  // The flag goes up before the request leaves, so a reply that comes back
  // at once finds its requester waiting.
  tag_ = how.tag;
  waiting_ = true;
  rule_ = how.rule;
  delivered_ = 0;
  std::memset(awaited_, 0, sizeof awaited_);
  std::memcpy(awaited_, request, std::min<size_t>(static_cast<size_t>(length), sizeof awaited_));
  const auto finish = [&] {
    waiting_ = false;
    tag_ = how.tag_after;
  };

  lock.unlock();
  const int written = write(request, length);
  lock.lock();
  if (written < length) {
    mlog(1, "%d/%s write_com data .\n", __LINE__, who);
    finish();
    return 0;
  }
  const auto deadline = platform::steady_now() + how.timeout;
  if (!platform::wait_until(cond_, lock, deadline, [&] { return delivered_ > 0; })) {
    mlog(1, "----%d/%s---wait cond faild----\n", __LINE__, who);
    finish();
    return 0;
  }
  const size_t count = how.count_at_2 ? std::min<size_t>(response_[2], delivered_) : delivered_;
  std::memcpy(out, response_, count);
  finish();
  return static_cast<int>(count);
}

bool RequestSlot::matches(const uint8_t* reply, size_t length) const {
  switch (rule_) {
    case ReplyRule::bus_reply:
      return length > kFrameOverhead && reply[0] == kFrameStart && frame_data_length(reply) > 0 &&
             frame_key(reply) == frame_key(awaited_) && frame_src(reply) == frame_dst(awaited_) &&
             frame_dst(reply) == frame_src(awaited_);
    case ReplyRule::tag_at_3:
      return length >= 4 && reply[3] == tag_;
  }
  return false;
}

bool RequestSlot::hand_over(const uint8_t* reply, size_t length) {
  if (reply == nullptr || length == 0) return false;
  std::lock_guard lock(cond_mutex_);
  if (!waiting_ || delivered_ > 0 || !matches(reply, length)) return false;
  std::memset(response_, 0, sizeof response_);
  delivered_ = std::min(length, sizeof response_);
  std::memcpy(response_, reply, delivered_);
  cond_.notify_all();
  return true;
}

uint8_t RequestSlot::tag() const {
  std::lock_guard lock(cond_mutex_);
  return tag_;
}

bool RequestSlot::waiting() const {
  std::lock_guard lock(cond_mutex_);
  return waiting_;
}

// --- stoppable thread ------------------------------------------------------

bool StoppableThread::start(const char* name, std::function<void(StoppableThread&)> body) {
  if (thread_.joinable()) return false;
  stop_.store(false);
  try {
    thread_ = std::thread([this, name, body = std::move(body)] {
      name_thread(name);
      body(*this);
    });
  } catch (...) {
    return false;
  }
  return true;
}

void StoppableThread::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  cond_.notify_all();
  if (wake_) wake_();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool StoppableThread::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !platform::wait_until(cond_, lock, platform::steady_now() + duration, [&] { return stop_.load(); });
}

// --- bus-frame link --------------------------------------------------------

int FrameLink::open(const common::SerialSettings& settings) {
  return port_.open(platform::path(config_.device), settings);
}

void FrameLink::start() {
  if (!receiver_.running()) {
    receiver_.on_stop([this] {
      port_.interrupt();
      pool_.wake_all();
    });
    receiver_.start(config_.receiver_thread, [this](StoppableThread& self) {
      while (!self.stopping()) receive_one(self.stop_flag());
    });
  }
  if (!dispatcher_.running()) {
    dispatcher_.on_stop([this] { pool_.wake_all(); });
    dispatcher_.start(config_.dispatcher_thread, [this](StoppableThread& self) {
      while (!self.stopping()) dispatch_one(self.stop_flag());
    });
  }
}

void FrameLink::stop() {
  receiver_.stop();
  dispatcher_.stop();
  port_.clear_interrupt();
  framer_.drop();
  mcu_framer_ = McuFramer{};
}

// Fills one slot with the next valid frame. A silence of 2 s drops a partial
// frame; with every slot taken it waits for the dispatcher to free one.
void FrameLink::receive_one(const std::atomic<bool>& stop) {
  const int slot = pool_.acquire(stop, [&] { mlog(1, "%s", config_.no_slot_text); });
  if (slot < 0) return;
  if (config_.caret_route != nullptr) {
    receive_mcu(slot, stop);
    return;
  }
  while (!stop.load()) {
    uint8_t byte = 0;
    if (port_.read_byte(&byte, std::chrono::seconds(2)) != 1) {
      framer_.drop();
      continue;
    }
    const Framer::Event event = framer_.push(byte);
    if (config_.traces && framer_.pending() == 6) {
      mlog(2, "pkg_len = %d\r\n", byte + static_cast<int>(kFrameOverhead));
    }
    if (event == Framer::Event::bad) {
      mlog(2, "%d/%s check_error \n", __LINE__, __func__);
      continue;
    }
    if (event != Framer::Event::frame) continue;
    const auto frame = framer_.frame();
    std::memcpy(pool_.data(slot), frame.data(), frame.size());
    if (config_.traces) {
      mlog(2, " recv 1 frame ");
      dhex("--->>> recv ble <<<---", frame.data(), static_cast<int>(frame.size()));
    }
    pool_.publish(slot, frame.size());
    mlog(2, "%d/%s  -push ok--- \r\n", __LINE__, __func__);
    return;
  }
  pool_.release(slot);
}

// The MCU link's receiver: bus frames into the slot as above, '^' frames to
// their route at once. A silence drops the candidate at the front and
// searches what came after its start.
void FrameLink::receive_mcu(int slot, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    // Whatever the bytes so far complete, a frame left over from a rescan
    // included, goes out before the next byte is waited for.
    for (;;) {
      const McuFramer::Event event = mcu_framer_.next();
      if (event == McuFramer::Event::none) break;
      if (event == McuFramer::Event::bad) {
        mlog(2, "%d/%s check_error \n", __LINE__, __func__);
        continue;
      }
      const auto frame = mcu_framer_.frame();
      if (event == McuFramer::Event::caret) {
        dhex("--->>> recv mcu <<<---", frame.data(), static_cast<int>(frame.size()));
        config_.caret_route(frame.data(), frame.size());
        continue;
      }
      mlog(2, "pkg_len = %d\r\n", static_cast<int>(frame.size()));
      std::memcpy(pool_.data(slot), frame.data(), frame.size());
      mlog(2, " recv 1 frame ");
      dhex("--->>> recv ble <<<---", frame.data(), static_cast<int>(frame.size()));
      pool_.publish(slot, frame.size());
      mlog(2, "%d/%s  -push ok--- \r\n", __LINE__, __func__);
      return;
    }
    uint8_t byte = 0;
    if (port_.read_byte(&byte, std::chrono::seconds(2)) == 1) {
      mcu_framer_.push(byte);
    } else if (mcu_framer_.pending() > 0) {
      // A silence: the candidate at the front is dropped and the bytes after
      // its start are searched again (they waited the silence out too, so a
      // partial one among them goes the same way on the next pass).
      mcu_framer_.expire();
    }
  }
  pool_.release(slot);
}

// Gives the oldest ready frame to the registered handler, outside the pool's
// lock, then frees its slot.
void FrameLink::dispatch_one(const std::atomic<bool>& stop) {
  const int slot = pool_.take(config_.dispatch_wait, stop);
  if (slot < 0) return;
  const int length = static_cast<int>(pool_.length(slot));
  if (config_.traces) mlog(2, "recv_len = %d", length);
  if (const link_recv_handler_t handle = handler.load(); handle != nullptr) handle(pool_.data(slot), length);
  pool_.release(slot);
}

}  // namespace telhub::bikebus
