/*
 * Acts as the bootloader's end of a serial DFU session. on_bytes gathers SLIP bytes and unescapes
 * each frame when its C0 arrives. handle then tracks the open object (type 1 is the init packet,
 * type 2 is image data), stores the written bytes and replies with 60, the opcode and a result
 * byte. enter starts a session, and leave ends it from inside handle. While inactive, on_bytes
 * drops its input. The public methods take mutex_ and call handle, answer and leave under it.
 * Knobs change the replies, and each executed data object rewrites the image file.
 */
#include "dfu_target.hpp"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace telhub::sim::bike {
namespace {

// SLIP framing: C0 ends a frame, and inside a frame C0 travels as DB DC and DB as DB DD.
constexpr uint8_t kEnd = 0xC0, kEsc = 0xDB, kEscEnd = 0xDC, kEscEsc = 0xDD;
// The largest init-packet object, reported by select and enforced by create.
constexpr uint32_t kCommandMax = 512;

uint8_t at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Reads four bytes little-endian starting at i. create calls it only after checking for exactly
// five argument bytes.
uint32_t le32(std::string_view s, size_t i) {
  return at(s, i) | at(s, i + 1) << 8 | at(s, i + 2) << 16 | static_cast<uint32_t>(at(s, i + 3)) << 24;
}

// Appends v little-endian: 4096 gives 00 10 00 00.
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

std::string encode(std::string_view frame) {
  std::string out;
  for (char c : frame) {
    const auto b = static_cast<uint8_t>(c);
    if (b == kEnd) out += {static_cast<char>(kEsc), static_cast<char>(kEscEnd)};
    else if (b == kEsc) out += {static_cast<char>(kEsc), static_cast<char>(kEscEsc)};
    else out += c;
  }
  out += static_cast<char>(kEnd);
  return out;
}

uint32_t crc_of(std::string_view data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The longer names are tried first, because "softdevice_bootloader" also starts with "softdevice"
// and "bootloader".
std::string kind_of(std::string_view init_packet) {
  for (const char* kind : {"softdevice_bootloader", "softdevice", "bootloader", "application"}) {
    if (init_packet.substr(0, std::string_view(kind).size()) == kind) return kind;
  }
  return "image";
}

// Takes exactly one word, on or off. Anything else throws, and knob passes the exception on to its
// caller.
bool on_off(const std::vector<std::string>& w, bool& flag) {
  if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) throw std::invalid_argument(w[0] + " on|off");
  flag = w[1] == "on";
  return true;
}

}  // namespace

DfuTarget::DfuTarget(std::filesystem::path root) : root_(std::move(root)) {}

// Knob settings, violations, events, images and the last kind survive. Only the session counters,
// the objects and the pending bytes start over.
void DfuTarget::enter() {
  std::lock_guard lock(mutex_);
  active_ = true;
  pending_.clear();
  requests_ = pings_ = 0;
  object_type_ = 0;
  object_size_ = object_received_ = 0;
  command_.clear();
  image_.clear();
  image_committed_ = 0;
  events_.push_back("enter");
}

bool DfuTarget::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void DfuTarget::leave() {
  active_ = false;
  pending_.clear();
  events_.push_back("leave");
}

std::vector<std::string> DfuTarget::on_bytes(std::string_view bytes) {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (char c : bytes) {
    if (!active_) break;
    // Bytes pile up raw, and escapes are undone only at C0, so a frame split across calls is
    // joined in pending_.
    if (static_cast<uint8_t>(c) != kEnd) {
      pending_ += c;
      continue;
    }
    // One frame complete: undo the escapes.
    std::string request;
    bool escaped = false, bad = false;
    for (char r : pending_) {
      const auto b = static_cast<uint8_t>(r);
      if (escaped) {
        escaped = false;
        if (b == kEscEnd) request += static_cast<char>(kEnd);
        else if (b == kEscEsc) request += static_cast<char>(kEsc);
        else bad = true;
      } else if (b == kEsc) {
        escaped = true;
      } else {
        request += r;
      }
    }
    pending_.clear();
    // An unknown escape, a trailing DB or an empty frame (such as two C0 in a row) counts as a
    // violation and gets no answer.
    if (bad || escaped || request.empty()) {
      ++violations_;
      events_.push_back("bad-frame");
      continue;
    }
    // handle returns nothing for writes, for 0x0C, when silent, and for pings that are not yet
    // answered.
    if (auto reply = handle(request)) out.push_back(encode(*reply));
  }
  return out;
}

std::string DfuTarget::answer(uint8_t opcode, std::string_view data) {
  std::string reply{static_cast<char>(0x60), static_cast<char>(opcode)};
  // requests_ already counts the current request, so with dfu-result 3 the third counted request
  // gets the set code bytes in place of 01 and its data. A result_at_ of 0 never matches.
  if (result_at_ != 0 && requests_ == result_at_) {
    reply += result_code_;
  } else {
    reply += '\x01';
    reply += data;
  }
  // dfu-big pads the reply with 55 bytes up to 200.
  if (big_) reply.resize(200, '\x55');
  return reply;
}

std::optional<std::string> DfuTarget::handle(const std::string& request) {
  const uint8_t op = at(request, 0);
  const std::string_view args = std::string_view(request).substr(1);
  if (op == 0x08) {
    // Data: no answer, but nothing beyond the created size is taken.
    events_.push_back("write " + std::to_string(args.size()));
    // A write with no open object, or one that would pass the created size, is refused whole. For
    // example, with size 100 and 90 received, a 20-byte write is dropped and the 90 bytes stay.
    if (object_type_ == 0 || object_received_ + args.size() > object_size_) {
      ++violations_;
      events_.push_back("write-beyond-object");
      return std::nullopt;
    }
    object_received_ += static_cast<uint32_t>(args.size());
    if (object_type_ == 1) command_ += args;
    else image_ += args;
    // image_ holds the committed bytes plus the open object's. So with a limit of 5000 and
    // 4096-byte objects, the reset comes during the second object.
    if (object_type_ == 2 && reset_after_ && image_.size() >= *reset_after_) {
      events_.push_back("reset");
      leave();
    }
    return std::nullopt;
  }
  if (op == 0x0C) {
    events_.push_back("to-application");
    leave();
    return std::nullopt;
  }
  // Writes and 0x0C never reach this point, so dfu-result counts only the other requests.
  ++requests_;
  // When silent, requests still change the session; only the reply is held back.
  const bool answer_it = !silent_;
  std::string data;
  switch (op) {
    case 0x09: {
      ++pings_;
      events_.push_back("ping " + std::to_string(args.empty() ? 0 : at(args, 0)));
      // Pings before the ping_from_-th get no reply. An answered ping echoes its first argument
      // byte, or nothing if it has none.
      if (pings_ < ping_from_) return std::nullopt;
      data = std::string(args.substr(0, 1));
      break;
    }
    case 0x02:
      // The receipt-notification value is only logged, and -1 marks a request shorter than two
      // bytes.
      events_.push_back("prn " + std::to_string(args.size() >= 2 ? at(args, 0) | at(args, 1) << 8 : -1));
      break;
    case 0x07:
      events_.push_back("mtu");
      // The MTU goes back little-endian: 131 gives 83 00.
      data = {static_cast<char>(mtu_ & 0xFF), static_cast<char>(mtu_ >> 8)};
      break;
    case 0x06: {
      const int type = args.empty() ? 0 : at(args, 0);
      events_.push_back("select " + std::to_string(type));
      // Reports the maximum size for the selected type, with 0 as the offset and 0 as the CRC.
      put32(data, type == 1 ? kCommandMax : max_size_);
      put32(data, 0);
      put32(data, 0);
      break;
    }
    case 0x01: {
      if (args.size() != 5) return answer_it ? std::optional(answer(op, "")) : std::nullopt;
      const int type = at(args, 0);
      const uint32_t size = le32(args, 1);
      events_.push_back("create " + std::to_string(type) + " " + std::to_string(size));
      // A size that is too large, or a type other than 1 or 2, answers 04 without opening an
      // object.
      if (size > (type == 1 ? kCommandMax : max_size_) || (type != 1 && type != 2)) {
        std::string reply{'\x60', '\x01', '\x04'};
        return answer_it ? std::optional(reply) : std::nullopt;
      }
      // A new init packet starts a whole new image. Creating a data object again cuts image_ back
      // to the committed length: with 4096 committed and 1000 written since, it returns to 4096.
      if (type == 1) {
        command_.clear();
        image_.clear();
        image_committed_ = 0;
      } else {
        image_.resize(image_committed_);  // an object created again starts over
      }
      object_type_ = type;
      object_size_ = size;
      object_received_ = 0;
      break;
    }
    case 0x03: {
      const std::string_view stream = object_type_ == 1 ? std::string_view(command_) : std::string_view(image_);
      events_.push_back("crc");
      // The offset and the CRC cover the whole stream so far, meaning all committed objects plus
      // the open one. badoffset adds 1 to the offset, and badcrc flips the CRC's lowest bit.
      put32(data, static_cast<uint32_t>(stream.size()) + (badoffset_ ? 1 : 0));
      put32(data, crc_of(stream) ^ (badcrc_ ? 1u : 0u));
      break;
    }
    case 0x04: {
      events_.push_back("execute " + std::to_string(object_type_));
      // With no object open, or with fewer bytes received than created, the reply is 08 and the
      // object stays open.
      if (object_type_ == 0 || object_received_ != object_size_) {
        ++violations_;
        events_.push_back("execute-incomplete");
        std::string reply{'\x60', '\x04', '\x08'};
        return answer_it ? std::optional(reply) : std::nullopt;
      }
      if (object_type_ == 1) {
        kind_ = kind_of(command_);
      } else {
        // Each executed data object rewrites <kind>.bin with all image bytes so far and adds one
        // entry to images_. The last write therefore holds the full image, and a failure to create
        // the directory is ignored.
        image_committed_ = image_.size();
        std::error_code ec;
        std::filesystem::create_directories(root_ / "sim/ble", ec);
        std::ofstream(root_ / "sim/ble" / (kind_ + ".bin"), std::ios::binary | std::ios::trunc) << image_;
        events_.push_back("image " + kind_ + " " + std::to_string(image_.size()));
        images_.emplace_back(kind_, std::chrono::steady_clock::now());
      }
      // After an execute no object is open, so a write counts as a violation until the next
      // create.
      object_type_ = 0;
      break;
    }
    default: {
      events_.push_back("unknown " + std::to_string(op));
      std::string reply{'\x60', static_cast<char>(op), '\x02'};
      return answer_it ? std::optional(reply) : std::nullopt;
    }
  }
  if (!answer_it) return std::nullopt;
  return answer(op, data);
}

std::string DfuTarget::knob(const std::vector<std::string>& w) {
  std::lock_guard lock(mutex_);
  // stol with base 0 accepts 4096, 0x1000 or a leading-zero octal number.
  const auto number = [&](size_t i) { return static_cast<long>(std::stol(w.at(i), nullptr, 0)); };
  const std::string& k = w.at(0);
  if (k == "dfu-mtu" && w.size() == 2) mtu_ = static_cast<uint16_t>(number(1));
  else if (k == "dfu-max" && w.size() == 2) max_size_ = static_cast<uint32_t>(number(1));
  else if (k == "dfu-ping-from" && w.size() == 2) ping_from_ = static_cast<int>(number(1));
  else if (k == "dfu-badcrc") on_off(w, badcrc_);
  else if (k == "dfu-badoffset") on_off(w, badoffset_);
  else if (k == "dfu-silent") on_off(w, silent_);
  else if (k == "dfu-big") on_off(w, big_);
  else if (k == "dfu-reset-after" && w.size() == 2) {
    if (w[1] == "off") reset_after_.reset();
    else reset_after_ = static_cast<size_t>(number(1));
  } else if (k == "dfu-result" && w.size() == 2 && w[1] == "off") {
    result_at_ = 0;
  } else if (k == "dfu-result" && w.size() == 3) {
    result_at_ = static_cast<int>(number(1));
    result_code_.clear();
    const std::string& hex = w[2];
    // The code is two or four hex digits, such as "05" or "0A03", and each pair becomes one byte.
    if (hex.empty() || hex.size() > 4 || hex.size() % 2 != 0) throw std::invalid_argument("dfu-result <n> <hex>");
    for (size_t i = 0; i < hex.size(); i += 2) result_code_ += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  } else {
    throw std::invalid_argument("unknown dfu knob " + k);
  }
  return "ok";
}

std::string DfuTarget::state() const {
  std::lock_guard lock(mutex_);
  return "dfu.boot=" + std::string(active_ ? "on" : "off") + " dfu.images=" + std::to_string(images_.size()) +
         " dfu.violations=" + std::to_string(violations_) + " dfu.mtu=" + std::to_string(mtu_) +
         " dfu.max=" + std::to_string(max_size_);
}

std::vector<std::string> DfuTarget::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> DfuTarget::images() const {
  std::lock_guard lock(mutex_);
  return images_;
}

size_t DfuTarget::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

}  // namespace telhub::sim::bike
