/*
 * Builds, checks and cuts bus frames, '^' frames and ECU text lines. A compile-time CRC table
 * backs frame_is_valid, seal_frame and check_torva_msg_valid, and build_frame ends in seal_frame.
 * Framer judges its candidate on every pushed byte and restarts after handing out a frame.
 * McuFramer only stores on push, judges in next(), and removes a handed-out frame on the following
 * call.
 */
#include "bikebus/bus_frame.hpp"

#include <array>
#include <cstring>

#include "common/zavo_common.hpp"
#include "common/zavo_string.hpp"

namespace telhub::bikebus {
namespace {

// Each entry is byte i in the high half after eight MSB-first steps of polynomial 0x1021, so crc16
// needs one lookup per byte.
constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

uint16_t crc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[i]) & 0xFF]);
  }
  return crc;
}

// The CRC is stored low byte first, just before the end byte: indices 9 and 10 of a 12-byte frame.
uint16_t stored_crc(const uint8_t* frame, size_t length) {
  return static_cast<uint16_t>(frame[length - 3] | (frame[length - 2] << 8));
}

bool is_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// The size check comes first so the length bytes and the CRC lie inside the span. With 2 data
// bytes the frame is 12 bytes, the CRC covers indices 1 to 8, and 0x03 sits at 11.
bool frame_is_valid(std::span<const uint8_t> f) {
  return f.size() >= kFrameOverhead && f[0] == kFrameStart && f.back() == kFrameEnd &&
         frame_data_length(f.data()) + kFrameOverhead == f.size() &&
         crc16(f.data() + 1, f.size() - 4) == stored_crc(f.data(), f.size());
}

// Trusts the length field, so bytes 5 and 6 must already be written and n + 10 bytes must be
// available.
size_t seal_frame(uint8_t* frame) {
  const size_t length = frame_data_length(frame) + kFrameOverhead;
  const uint16_t crc = crc16(frame + 1, length - 4);
  frame[length - 3] = static_cast<uint8_t>(crc & 0xFF);
  frame[length - 2] = static_cast<uint8_t>(crc >> 8);
  frame[length - 1] = kFrameEnd;
  return length;
}

size_t build_frame(std::span<uint8_t> out, uint8_t dst, uint8_t src, uint16_t key, std::span<const uint8_t> data) {
  if (data.size() > 0xFFFF || out.size() < data.size() + kFrameOverhead) return 0;
  uint8_t* f = out.data();
  f[0] = kFrameStart;
  f[1] = dst;
  f[2] = src;
  f[3] = static_cast<uint8_t>(key & 0xFF);
  f[4] = static_cast<uint8_t>(key >> 8);
  f[5] = static_cast<uint8_t>(data.size() & 0xFF);
  f[6] = static_cast<uint8_t>(data.size() >> 8);
  if (!data.empty()) std::memcpy(f + 7, data.data(), data.size());
  return seal_frame(f);
}

// Drops the candidate at the front and looks for the next 0x02 inside it.
void Framer::resync() {
  // Starting at 1 always drops the front 0x02; with no other start byte, length_ becomes 0.
  size_t next = 1;
  while (next < length_ && buffer_[next] != kFrameStart) ++next;
  length_ -= next;
  std::memmove(buffer_, buffer_ + next, length_);
}

// Judges the candidate at the front once its length is known; true when it
// is a whole valid frame.
bool Framer::settle(Event& event) {
  // Loops because the bytes left after a resync may already hold another candidate's length, or
  // all of it.
  while (length_ >= 7) {
    const size_t expected = frame_data_length(buffer_) + kFrameOverhead;
    // Even with the high byte 0, 247 or more data bytes exceed 256, since 247 + 10 = 257.
    if (buffer_[6] != 0 || expected > kCapacity) {
      event = Event::bad;
      resync();
      continue;
    }
    if (length_ < expected) return false;
    // A candidate that turned out longer than the bytes collected after it
    // (possible only after a resync) ended earlier and was judged then.
    if (length_ == expected && check_torva_msg_valid(buffer_, static_cast<int>(length_)) == 1) return true;
    event = Event::bad;
    resync();
  }
  return false;
}

Framer::Event Framer::push(uint8_t byte) {
  // The last frame stayed readable through frame() until this push, which starts a new candidate.
  if (emitted_) {
    length_ = 0;
    emitted_ = false;
  }
  if (length_ == 0 && byte != kFrameStart) return Event::none;
  buffer_[length_++] = byte;
  Event event = Event::none;
  if (settle(event)) {
    emitted_ = true;
    return Event::frame;
  }
  // A valid frame that ends here inside a longer candidate: the candidate
  // was garbage that began with 0x02.
  if (byte == kFrameEnd && length_ > kFrameOverhead) {
    // Tries each later start that leaves at least 10 bytes. Example: a candidate claiming 20 data
    // bytes holds an empty frame at indices 5 to 14; when that frame's 0x03 arrives, start 5 gives
    // size 10.
    for (size_t start = 1; start + kFrameOverhead <= length_; ++start) {
      const size_t size = length_ - start;
      if (buffer_[start] != kFrameStart || buffer_[start + 6] != 0 ||
          frame_data_length(buffer_ + start) + kFrameOverhead != size ||
          !frame_is_valid({buffer_ + start, size})) {
        continue;
      }
      std::memmove(buffer_, buffer_ + start, size);
      length_ = size;
      emitted_ = true;
      return Event::frame;
    }
  }
  return event;
}

LineAssembler::Event LineAssembler::push(uint8_t byte) {
  const bool line_end = byte == '\r' || byte == '\n';
  switch (state_) {
    case State::idle:
      if (!is_letter(byte)) return Event::none;
      line_[0] = static_cast<char>(byte);
      length_ = 1;
      state_ = State::collecting;
      return Event::none;
    case State::collecting:
      if (line_end) {
        state_ = State::idle;
        // The state is already back to idle; a line of up to 3 characters is dropped.
        if (length_ < kMinLine) return Event::none;
        line_[length_] = '\0';
        return Event::line;
      }
      // A 47th character switches to discarding, so the whole line is skipped up to its CR or LF.
      if (length_ == kMaxLine) {
        state_ = State::discarding;
        return Event::none;
      }
      line_[length_++] = static_cast<char>(byte);
      return Event::none;
    case State::discarding:
      if (line_end) state_ = State::idle;
      return Event::none;
  }
  return Event::none;
}


// Byte 2 must equal the span's size, and crc16_ibm over all but the last two bytes must match
// them, high byte first.
bool caret_frame_valid(std::span<const uint8_t> f) {
  if (f.size() < McuFramer::kCaretMin || f[0] != McuFramer::kCaretStart || f[1] != 0x00 || f[2] != f.size()) {
    return false;
  }
  const auto crc = static_cast<uint16_t>(crc16_ibm(f.data(), static_cast<unsigned>(f.size() - 2)));
  return f[f.size() - 2] == (crc >> 8) && f[f.size() - 1] == (crc & 0xFF);
}

// Removes the frame handed out by the last next() but keeps any bytes push stored behind it.
void McuFramer::consume_emitted() {
  if (emitted_ == 0) return;
  length_ -= emitted_;
  std::memmove(buffer_, buffer_ + emitted_, length_);
  emitted_ = 0;
}

// Drops the byte at the front; the search goes on from the next one.
void McuFramer::drop_front() {
  length_ -= 1;
  std::memmove(buffer_, buffer_ + 1, length_);
}

// Only stores the byte; an empty buffer accepts just a start byte, and judging waits for next().
void McuFramer::push(uint8_t byte) {
  consume_emitted();
  if (length_ == 0 && byte != kFrameStart && byte != kCaretStart) return;
  // A candidate is judged as soon as it is whole, and none is longer than
  // the buffer, so there is always room; the guard only keeps a misuse safe.
  if (length_ == kCapacity) drop_front();
  buffer_[length_++] = byte;
}

void McuFramer::expire() {
  consume_emitted();
  if (length_ > 0) drop_front();
}

McuFramer::Event McuFramer::next() {
  consume_emitted();
  while (length_ > 0 && buffer_[0] != kFrameStart && buffer_[0] != kCaretStart) drop_front();
  if (length_ == 0) return Event::none;
  if (buffer_[0] == kFrameStart) {
    // Seven bytes are needed before the data length in bytes 5 and 6 can be read.
    if (length_ < 7) return Event::none;
    const size_t expected = frame_data_length(buffer_) + kFrameOverhead;
    if (buffer_[6] != 0 || expected > kCapacity) {
      drop_front();
      return Event::bad;
    }
    if (length_ < expected) return Event::none;
    if (!frame_is_valid({buffer_, expected})) {
      drop_front();
      return Event::bad;
    }
    // The frame stays at the front for frame() and is removed by the next push, expire or next.
    emitted_ = expected;
    return Event::bus;
  }
  // Before L arrives, a second byte other than 0x00 already rules the candidate out.
  if (length_ < 3) {
    if (length_ == 2 && buffer_[1] != 0x00) {
      drop_front();
      return Event::bad;
    }
    return Event::none;
  }
  const size_t expected = buffer_[2];
  if (buffer_[1] != 0x00 || expected < kCaretMin) {
    drop_front();
    return Event::bad;
  }
  if (length_ < expected) return Event::none;
  if (!caret_frame_valid({buffer_, expected})) {
    drop_front();
    return Event::bad;
  }
  emitted_ = expected;
  return Event::caret;
}

}  // namespace telhub::bikebus

extern "C" {

// Null or empty input returns 0xFFFF, the value crc16 starts from.
uint16_t crc16_ccitt(const uint8_t* data, int length) noexcept {
  if (data == nullptr || length <= 0) return 0xFFFF;
  return telhub::bikebus::crc16(data, static_cast<size_t>(length));
}

int check_torva_msg_valid(const uint8_t* frame, int length) noexcept {
  using namespace telhub::bikebus;
  if (frame == nullptr) return 0;
  // Too short to hold a frame, or a length that is not the frame's own: the
  // CRC position would lie outside the bytes given.
  if (length < static_cast<int>(kFrameOverhead)) {
    mlog(1, "%d/%s length %d error\n", __LINE__, __func__, length);
    return 0;
  }
  if (frame[0] != kFrameStart) {
    mlog(1, "%d/%s start byte %02x error\n", __LINE__, __func__, frame[0]);
    return 0;
  }
  if (frame[length - 1] != kFrameEnd) {
    mlog(1, "%d/%s end byte %02x error\n", __LINE__, __func__, frame[length - 1]);
    return 0;
  }
  if (frame_data_length(frame) + kFrameOverhead != static_cast<size_t>(length)) {
    mlog(1, "%d/%s length %d error\n", __LINE__, __func__, length);
    return 0;
  }
  // Repeats the earlier checks and adds the CRC; a failure logs the frame in hex.
  if (!frame_is_valid({frame, static_cast<size_t>(length)})) {
    dhex("check_torva_msg_valid crc_error ", frame, length);
    return 0;
  }
  return 1;
}

}  // extern "C"
