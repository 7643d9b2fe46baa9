#pragma once
// The bike's bus frame, shared by the lock controller link and the MCU link:
//
//   02 | dst | src | id | group | n (uint16 LE) | n data bytes | CRC (LE) | 03
//
// The CRC is CRC-16/CCITT-FALSE over dst .. the last data byte. The message
// key is group * 256 + id. A frame is n + 10 bytes; the box keeps at most 256.
//
// The ECU port carries text lines instead; their assembler lives here too, so
// that the receivers, the tests and the fuzz target cut input the same way.
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" {

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection, no
// final XOR), table-driven. "123456789" gives 0x29B1.
uint16_t crc16_ccitt(const uint8_t* data, int length) noexcept;

// 1 when frame holds one whole valid frame of length bytes: start 0x02, end
// 0x03, length = data length + 10, and the CRC matches; otherwise 0, with the
// reason logged.
int check_torva_msg_valid(const uint8_t* frame, int length) noexcept;

}  // extern "C"

namespace telhub::bikebus {

inline constexpr uint8_t kFrameStart = 0x02;
inline constexpr uint8_t kFrameEnd = 0x03;
inline constexpr size_t kFrameOverhead = 10;
inline constexpr size_t kMaxFrame = 256;

// Node addresses.
inline constexpr uint8_t kNodeMotor = 0x01;
inline constexpr uint8_t kNodeBoxControl = 0x02;
inline constexpr uint8_t kNodeDisplay = 0x03;
inline constexpr uint8_t kNodeApp = 0x04;
inline constexpr uint8_t kNodeBattery = 0x05;
inline constexpr uint8_t kNodeBox = 0x06;
inline constexpr uint8_t kNodeMcu = 0x07;
inline constexpr uint8_t kNodeLock = 0x08;
inline constexpr uint8_t kNodeBootHost = 0xAA;
inline constexpr uint8_t kNodeBroadcast = 0xFF;

// Field readers of a frame of at least 7 bytes.
inline uint8_t frame_dst(const uint8_t* f) { return f[1]; }
inline uint8_t frame_src(const uint8_t* f) { return f[2]; }
inline uint16_t frame_key(const uint8_t* f) { return static_cast<uint16_t>(f[3] | (f[4] << 8)); }
inline size_t frame_data_length(const uint8_t* f) { return static_cast<size_t>(f[5] | (f[6] << 8)); }

// The check of check_torva_msg_valid without its log lines.
bool frame_is_valid(std::span<const uint8_t> frame);

// Writes CRC and end byte behind the header and data already in frame (whose
// data length field says n); returns n + 10. frame must hold n + 10 bytes.
size_t seal_frame(uint8_t* frame);

// Builds a whole frame into out; its length, or 0 when it does not fit.
size_t build_frame(std::span<uint8_t> out, uint8_t dst, uint8_t src, uint16_t key, std::span<const uint8_t> data);

// Cuts bus frames out of a byte stream, one byte at a time.
//
// Bytes before a 0x02 are skipped. A candidate whose data length's high byte
// is not 0, or that would be longer than 256 bytes, is dropped as soon as its
// length is known; one that is complete but invalid is dropped too. A dropped
// candidate is searched again from its second byte, and a valid frame that
// ends inside a longer candidate is taken as soon as its end byte arrives, so
// garbage that happens to start with 0x02 never swallows the frame after it.
// The frame never grows past 256 bytes.
class Framer {
 public:
  static constexpr size_t kCapacity = kMaxFrame;
  enum class Event { none, frame, bad };

  // frame: frame() holds a valid frame until the next push. bad: a candidate
  // was dropped (the receiver logs it).
  Event push(uint8_t byte);
  // Forgets a partial frame (a silence on the line).
  void drop() { length_ = 0; }
  std::span<const uint8_t> frame() const { return {buffer_, length_}; }
  // Bytes of the frame being collected.
  size_t pending() const { return emitted_ ? 0 : length_; }

 private:
  bool settle(Event& event);
  void resync();

  uint8_t buffer_[kCapacity] = {};
  size_t length_ = 0;
  bool emitted_ = false;
};

// Cuts the ECU port's text lines: a line starts with a letter, runs to CR or
// LF and holds at most 46 characters; a longer one is dropped whole, and one
// of fewer than 4 characters (nothing after the 3-character prefix) is never
// handed on.
class LineAssembler {
 public:
  static constexpr size_t kMaxLine = 46;
  static constexpr size_t kMinLine = 4;
  enum class Event { none, line };

  Event push(uint8_t byte);
  void reset() { state_ = State::idle; length_ = 0; }
  // After Event::line: the line without its end, NUL-terminated.
  const char* line() const { return line_; }
  size_t length() const { return length_; }

 private:
  enum class State { idle, collecting, discarding };
  char line_[kMaxLine + 1] = {};
  size_t length_ = 0;
  State state_ = State::idle;
};


// Cuts the MCU link's input: bus frames (from 0x02) and the MCU's '^' frames
//
//   5E | 00 | L | command | L - 6 payload bytes | CRC-16/ARC (high byte first)
//
// with the CRC over the first L - 2 bytes and L at least 6. Bytes that start
// neither are skipped. A candidate that turns out bad (a bus frame's rules as
// Framer has them, a '^' frame without its 0x00, with L < 6 or a wrong CRC)
// or that timed out is dropped, and the bytes after its start are searched
// again, so a frame inside garbage is still found.
class McuFramer {
 public:
  static constexpr size_t kCapacity = kMaxFrame;
  static constexpr uint8_t kCaretStart = 0x5E;
  static constexpr size_t kCaretMin = 6;
  enum class Event { none, bus, caret, bad };

  // Adds a byte; next() tells what it completed.
  void push(uint8_t byte);
  // Judges what is collected: a whole frame at the front (bus or caret;
  // frame() holds it until the next push or next()), a dropped candidate
  // (bad; call again), or none when more bytes are needed.
  Event next();
  // A silence on the line: the candidate at the front is dropped; next()
  // searches the bytes after its start.
  void expire();
  std::span<const uint8_t> frame() const { return {buffer_, emitted_}; }
  size_t pending() const { return emitted_ ? 0 : length_; }

 private:
  void consume_emitted();
  void drop_front();

  uint8_t buffer_[kCapacity] = {};
  size_t length_ = 0;
  size_t emitted_ = 0;  // bytes of the frame handed out at the front
};

// CRC-16/ARC of a '^' frame's first length - 2 bytes matches its last two
// (high byte first); length is the frame's own L.
bool caret_frame_valid(std::span<const uint8_t> frame);

}  // namespace telhub::bikebus
