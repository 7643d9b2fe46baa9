/*
 * Simulates a bike's two serial lines, ttyHSL1 for the lock bus and ttyHSL2 for the MCU, on
 * pseudo-terminals, pacing every byte at the line's baud rate. Each Line has a reader thread and a
 * writer thread that share its mutex. The reader cuts incoming bytes into units (bus frames, BLE
 * packages, '^' MCU frames and garbage) and passes each to a consumer. Bike routes lock-bus frames
 * to its nodes and MCU-line units to Mcu, and their replies go back through the writer queue,
 * where faults can delay, split, corrupt, reorder or duplicate them. Node readings come from a
 * ride model driven by time spent on and unlocked, and Bike::command turns text verbs into changes
 * to lines, nodes and faults.
 */
#include "bike/bike.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace telhub::sim::bike {
namespace {

// When the log is full, the oldest tenth (2000 lines) is dropped in one erase, so trimming does
// not happen on every new line.
constexpr size_t kLogLines = 20000;
// Only the newest 10000 received units are kept, so wait can match nothing older than these.
constexpr size_t kKeptUnits = 10000;
// While a partial unit is pending, the reader polls with this timeout; 100 ms of silence flushes
// the partial bytes as garbage.
constexpr auto kGarbageGap = std::chrono::milliseconds(100);
// Under the reorder fault, a held frame that no second frame follows goes out alone once it is 1 s
// past its ready time.
constexpr auto kReorderHold = std::chrono::seconds(1);

// Reads through uint8_t because plain char may be signed, and comparisons with 0x80 and above
// would then fail.
uint8_t at(std::string_view bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }

// Any whitespace separates words and runs of it give no empty words, so a blank line gives an
// empty vector, which command reports as an empty command.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Rejects trailing junk through the used count ("12x" fails) and any value above max; for example
// "100" in base 16 is 256 and fails against 0xFF. Conversion errors from stoul become
// invalid_argument, which command turns into an error reply.
unsigned long parse_number(const std::string& text, int base, unsigned long max) {
  size_t used = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(text, &used, base);
  } catch (const std::exception&) {
    throw std::invalid_argument("not a number: " + text);
  }
  if (used != text.size() || value > max) throw std::invalid_argument("out of range: " + text);
  return value;
}

// Capped at one hour, so the value always fits an int.
int parse_ms(const std::string& text) { return static_cast<int>(parse_number(text, 10, 3'600'000)); }

// Only these termios speeds map to a number; any other gives 0, which byte_time treats as no wire
// time at all.
int baud_of(speed_t speed) {
  switch (speed) {
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
  }
}

// How the bike's log shows a unit.
std::string decode(std::string_view u) {
  // Every result is built into this 128-byte buffer; snprintf truncates anything longer.
  char text[128];
  // Bus frame layout: 0x02, dst, src, key low/high, length low/high, data, CRC low/high, 0x03. The
  // length field is shown as sent, and the CRC result comes from frame_valid, so malformed frames
  // are still shown.
  if (u.size() >= 10 && at(u, 0) == 0x02 && at(u, u.size() - 1) == 0x03) {
    std::snprintf(text, sizeof text, "bus dst=%02X src=%02X key=%04X n=%u crc=%s", at(u, 1), at(u, 2),
                  at(u, 3) | (at(u, 4) << 8), at(u, 5) | (at(u, 6) << 8), frame_valid(u) ? "ok" : "bad");
    return text;
  }
  // A BLE package is "AT>", then byte 5 holding the inner length, then the inner unit from byte 6,
  // then two trailing bytes (CR LF as cut_units requires). The inner bytes are decoded
  // recursively.
  if (u.size() >= 8 && u.substr(0, 3) == "AT>") {
    std::snprintf(text, sizeof text, "ble n=%u [", at(u, 5));
    return text + decode(u.substr(6, u.size() - 8)) + "]";
  }
  // An MCU frame starts 0x5E 0x00, with byte 2 the whole frame's length and byte 3 the command.
  if (u.size() >= 6 && at(u, 0) == 0x5E && at(u, 1) == 0x00) {
    std::snprintf(text, sizeof text, "mcu cmd=%02X len=%u", at(u, 3), at(u, 2));
    return text;
  }
  // Anything else is shown only by its size.
  std::snprintf(text, sizeof text, "garbage %zu bytes", u.size());
  return text;
}

}  // namespace

// --- frames ------------------------------------------------------------------

uint16_t crc16_ccitt(std::string_view bytes) {
  // CRC-16 with initial value 0xFFFF and polynomial 0x1021, MSB first, with no final XOR.
  uint16_t crc = 0xFFFF;
  for (const char c : bytes) {
    crc ^= static_cast<uint16_t>(static_cast<uint8_t>(c) << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// Builds a frame with 10 bytes of overhead around the data, so empty data gives a 10-byte frame
// and 4 data bytes give 14. Key, length and CRC are little-endian.
Bytes make_frame(uint8_t dst, uint8_t src, uint16_t key, std::string_view data) {
  Bytes f;
  f += '\x02';
  f += static_cast<char>(dst);
  f += static_cast<char>(src);
  f += static_cast<char>(key & 0xFF);
  f += static_cast<char>(key >> 8);
  f += static_cast<char>(data.size() & 0xFF);
  f += static_cast<char>((data.size() >> 8) & 0xFF);
  f += data;
  // The CRC covers dst through the last data byte and excludes the leading 0x02.
  const uint16_t crc = crc16_ccitt(std::string_view(f).substr(1));
  f += static_cast<char>(crc & 0xFF);
  f += static_cast<char>(crc >> 8);
  f += '\x03';
  return f;
}

// A frame is valid only if its delimiters are in place, its length field plus 10 equals its size,
// and the CRC over bytes 1 to size-4 matches.
bool frame_valid(std::string_view f) {
  if (f.size() < 10 || at(f, 0) != 0x02 || at(f, f.size() - 1) != 0x03) return false;
  // For example, a length field of 4 requires exactly 14 bytes; a frame with its 0x03 cut off
  // fails here.
  if (static_cast<size_t>(at(f, 5) | (at(f, 6) << 8)) + 10 != f.size()) return false;
  const uint16_t crc = crc16_ccitt(f.substr(1, f.size() - 4));
  return at(f, f.size() - 3) == (crc & 0xFF) && at(f, f.size() - 2) == (crc >> 8);
}

// Uppercase pairs separated by single spaces, with no trailing space: the bytes 0A FF give "0A
// FF".
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ' ';
    text += kDigits[at(bytes, i) >> 4];
    text += kDigits[at(bytes, i) & 0x0F];
  }
  return text;
}

// Spaces and colons are skipped anywhere, so "C8:2E" and "C82E" parse the same, and digits pair
// across separators ("0 1" is one byte, 0x01). Any other character throws with the whole text.
Bytes from_hex(std::string_view text) {
  Bytes bytes;
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == ':') continue;
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else throw std::invalid_argument("not hex: " + std::string(text));
    // The first digit of a pair is held as the high nibble until its partner arrives.
    if (high < 0) {
      high = digit;
    } else {
      bytes += static_cast<char>(high << 4 | digit);
      high = -1;
    }
  }
  // A leftover high nibble means an odd digit count, which is an error rather than a padded byte.
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return bytes;
}

// Lists the set faults comma-separated in a fixed order, with their numbers where they take any. A
// stall shows only when its time is above zero, and "none" means no fault is set.
std::string Faults::describe() const {
  std::string out;
  const auto add = [&](const std::string& item) { out += (out.empty() ? "" : ",") + item; };
  if (stall_ms > 0) add("stall:" + std::to_string(stall_after) + ":" + std::to_string(stall_ms));
  if (badcrc) add("badcrc");
  if (noend) add("noend");
  if (biglen) add("biglen");
  if (delay_ms > 0) add("delay:" + std::to_string(delay_ms));
  if (late_ms > 0) add("late:" + std::to_string(late_ms));
  if (reorder) add("reorder");
  if (duplicate) add("duplicate");
  if (split_ms > 0) add("split:" + std::to_string(split_ms));
  return out.empty() ? "none" : out;
}

// --- a line ------------------------------------------------------------------

Line::Line(std::string name, const std::filesystem::path& link, Clock::time_point epoch)
    : name_(std::move(name)), pty_(link), epoch_(epoch) {
  // The self-pipe lets stop wake the reader's poll and the writer's wait for room. It is
  // non-blocking so stop's single write never blocks.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  // The pty side is made non-blocking so reads return EAGAIN instead of hanging and a full buffer
  // does not block the writer.
  const int flags = ::fcntl(pty_.fd(), F_GETFL);
  ::fcntl(pty_.fd(), F_SETFL, flags | O_NONBLOCK);
}

// stop joins both threads before the pipe is closed, because both threads poll its read end.
Line::~Line() {
  stop();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Sets stopping_ under the lock so every wait predicate sees it, wakes condition waits with the
// notify, and wakes the reader's poll with a pipe byte. A second call finds the threads no longer
// joinable and only writes one more byte to the pipe.
void Line::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

// The consumer is stored before the threads start, so the reader never sees it unset. Calling
// start again while the threads run would assign to a joinable std::thread, which terminates the
// process.
void Line::start(Consumer consumer) {
  consumer_ = std::move(consumer);
  reader_ = std::thread([this] { read_loop(); });
  writer_ = std::thread([this] { write_loop(); });
}

// Ten bits per byte (start, eight data, stop): 10^10 ns divided by the baud. At 38400 that is
// 260416 ns, about 0.26 ms per byte.
Clock::duration Line::byte_time() const {
  const int baud = effective_baud();
  if (baud <= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL / baud));
}

// baud_ below zero means follow the speed the box set on its port; zero or more is an override,
// where 0 means no wire time. The override is read under the lock and the termios query is made
// outside it, and a failed query gives 0.
int Line::effective_baud() const {
  int baud;
  {
    std::lock_guard lock(mutex_);
    baud = baud_;
  }
  if (baud >= 0) return baud;
  termios tio{};
  if (::tcgetattr(pty_.fd(), &tio) != 0) return 0;
  return baud_of(::cfgetospeed(&tio));
}

void Line::set_baud(int baud) {
  std::lock_guard lock(mutex_);
  baud_ = baud;
}

void Line::set_faults(const Faults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

Faults Line::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

size_t Line::units_in() const {
  std::lock_guard lock(mutex_);
  return units_in_;
}

size_t Line::bytes_in() const {
  std::lock_guard lock(mutex_);
  return bytes_in_;
}

size_t Line::bytes_out() const {
  std::lock_guard lock(mutex_);
  return bytes_out_;
}

size_t Line::units_out() const {
  std::lock_guard lock(mutex_);
  return units_out_;
}

// The stamp is seconds since the bike's epoch with microsecond digits. Units over 64 bytes show
// their first 64 and "...". Formatting is done before the lock is taken.
void Line::log(const char* direction, const Bytes& bytes, Clock::time_point at_time) {
  const double seconds = std::chrono::duration<double>(at_time - epoch_).count();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%.6f", seconds);
  std::string shown = bytes.size() > 64 ? to_hex(std::string_view(bytes).substr(0, 64)) + " ..." : to_hex(bytes);
  std::lock_guard lock(mutex_);
  // Trimming makes room for the new line without ever letting the log grow past kLogLines.
  if (log_.size() >= kLogLines) log_.erase(log_.begin(), log_.begin() + static_cast<long>(kLogLines / 10));
  log_.push_back(std::string(stamp) + " " + direction + " " + shown + " | " + decode(bytes));
}

// Copies the log under the lock and writes the file without it, so the reader and writer threads
// are not held up by disk I/O. The file is truncated first, and a failed stream throws.
void Line::write_log(const std::filesystem::path& path) const {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    lines = log_;
  }
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  out << "# bike line " << name_ << ": seconds since the bike started, box> from the box, bike> to it\n";
  for (const auto& line : lines) out << line << '\n';
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Splits the bytes from the box into units: bus frames, BLE packages, '^'
// frames and the garbage between them. With flush, a partial unit is garbage.
void Line::cut_units(Clock::time_point now, bool flush) {
  // Each unit carries the index in p just past its last byte; the arrival time is derived from
  // that index below.
  std::vector<std::pair<Bytes, size_t>> units;  // with the index after their last byte
  Bytes garbage;
  size_t pos = 0;
  // p views pending_, which stays unchanged until the erase after the scan, so the view is valid
  // for the whole scan.
  const std::string_view p(pending_);
  while (pos < p.size()) {
    const std::string_view rest = p.substr(pos);
    size_t total = 0;
    bool known = false;  // rest starts like a unit whose end we can judge
    // A 0x02 counts as a bus frame start at once, but its size is known only after 7 bytes. If the
    // byte at the declared end is not 0x03, the 0x02 becomes one byte of garbage and the scan
    // resumes at the next byte.
    if (at(rest, 0) == 0x02) {
      known = true;
      // For example, length bytes 04 00 give total 14.
      if (rest.size() >= 7) total = (at(rest, 5) | (at(rest, 6) << 8)) + 10u;
      if (total > 0 && rest.size() >= total && at(rest, total - 1) != 0x03) known = false;
    } else if (at(rest, 0) == 'A') {
      // An 'A' stays known only while the bytes so far match "AT>": with fewer than 3 bytes, the
      // prefix is compared, so "A" or "AT" waits for more.
      known = rest.size() < 3 ? std::string_view("AT>").substr(0, rest.size()) == rest : rest.substr(0, 3) == "AT>";
      // total is byte 5 plus 8: the 6-byte head and the CR LF at the end.
      if (known && rest.size() >= 6) total = at(rest, 5) + 8u;
      if (total > 0 && rest.size() >= total && (at(rest, total - 2) != 0x0D || at(rest, total - 1) != 0x0A)) known = false;
    } else if (at(rest, 0) == 0x5E) {
      // A 0x5E needs 0x00 next, and byte 2 is the whole frame's length; a length below 6 cannot
      // hold a frame, so the 0x5E becomes garbage.
      known = rest.size() < 2 || at(rest, 1) == 0x00;
      if (known && rest.size() >= 3) {
        total = at(rest, 2);
        if (total < 6) known = false;
      }
    }
    // An unknown byte is moved into garbage one at a time, so a unit start inside garbage is still
    // found.
    if (!known) {
      garbage += rest[0];
      ++pos;
      continue;
    }
    // A unit not yet complete stops the scan to wait for more bytes, unless this is a flush after
    // the gap, in which case the rest becomes garbage.
    if (total == 0 || rest.size() < total) {
      if (!flush) break;
      garbage += rest;
      pos = p.size();
      break;
    }
    // Garbage before a unit is delivered first, ending where the unit starts.
    if (!garbage.empty()) units.emplace_back(std::exchange(garbage, {}), pos);
    units.emplace_back(rest.substr(0, total), pos + total);
    pos += total;
  }
  // Garbage at the end waits for a gap: more of it may follow.
  if (!garbage.empty() && (flush || pos < p.size())) {
    const size_t end = pos < p.size() ? pos : p.size();
    units.emplace_back(std::exchange(garbage, {}), end);
  }
  // A unit is in when its last byte is: the bytes after it are still on the line.
  std::vector<Clock::time_point> times;
  // pending_last_ is when the last pending byte finished arriving; each byte after a unit moves
  // its time back one byte time. For example, at 38400 with 4 bytes after the unit, it arrived
  // about 1.04 ms earlier.
  for (const auto& unit : units) times.push_back(pending_last_ - in_byte_time_ * (p.size() - unit.second));
  // Only delivered bytes are erased; undelivered trailing garbage (still in garbage) stays at the
  // front of pending_ with any partial unit.
  pending_.erase(0, pos - garbage.size());
  for (size_t i = 0; i < units.size(); ++i) {
    // Called with mutex_ held. The lock is released while sleeping and delivering, because
    // deliver, log and the consumer's replies through send_frame all take mutex_. It is held again
    // on return.
    mutex_.unlock();
    std::this_thread::sleep_until(times[i]);
    // The max keeps a unit from being stamped earlier than the read that brought it in.
    deliver(units[i].first, std::max(times[i], now));
    mutex_.lock();
  }
}

// Logs the unit, counts it, keeps it for wait and wakes waiters before handing it to the consumer.
// The consumer runs without the lock, so it can send replies on this or the other line.
void Line::deliver(const Bytes& unit, Clock::time_point at_time) {
  log("box>", unit, at_time);
  {
    std::lock_guard lock(mutex_);
    ++units_in_;
    received_.push_back(unit);
    if (received_.size() > kKeptUnits) received_.pop_front();
  }
  changed_.notify_all();
  if (consumer_) consumer_(unit);
}

// A timer slack of 1 ns makes polls and sleeps wake close to their deadlines, which the byte
// timing relies on.
void Line::read_loop() {
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  char chunk[4096];
  for (;;) {
    bool partial;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      partial = !pending_.empty();
    }
    pollfd fds[2] = {{pty_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // With nothing pending, the poll waits without limit; a partial unit gets the 100 ms garbage
    // gap.
    const int ready = ::poll(fds, 2, partial ? static_cast<int>(kGarbageGap.count()) : -1);
    if (ready < 0 && errno == EINTR) continue;
    // A readable wake pipe means stop was called.
    if (fds[1].revents != 0) return;
    std::unique_lock lock(mutex_);
    // A poll timeout means the gap passed with no new byte, so the partial bytes are flushed as
    // garbage.
    if (ready == 0) {
      cut_units(Clock::now(), true);
      continue;
    }
    lock.unlock();
    const ssize_t n = ::read(pty_.fd(), chunk, sizeof chunk);
    const Clock::time_point now = Clock::now();
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // The terminal side is held open, so this is not a hang-up; back off.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // byte_time is taken before locking because effective_baud locks mutex_ itself, and the mutex
    // is not recursive.
    const Clock::duration per_byte = byte_time();
    lock.lock();
    in_byte_time_ = per_byte;
    bytes_in_ += static_cast<size_t>(n);
    // Each byte takes its bit times on the line after the one before it.
    Clock::time_point arrival = std::max(now, line_in_free_);
    // Chunks read back to back queue up behind each other through line_in_free_. For example, 10
    // bytes read at t at 38400 finish arriving at about t+2.6 ms.
    arrival += per_byte * n;
    line_in_free_ = arrival;
    pending_last_ = arrival;
    // In raw mode (the bootloader), chunks skip unit cutting and are not kept for wait or counted
    // as units. The callback is copied under the lock, so it can clear raw_ from inside itself
    // without destroying the running function.
    if (raw_) {
      const Consumer raw = raw_;
      const Bytes bytes(chunk, static_cast<size_t>(n));
      lock.unlock();
      std::this_thread::sleep_until(arrival);
      log("box>", bytes, arrival);
      raw(bytes);
      continue;
    }
    // New bytes join any partial unit and are cut without flushing; incomplete units wait for more
    // bytes or for the gap.
    pending_.append(chunk, static_cast<size_t>(n));
    cut_units(now, false);
  }
}

// The caller holds mutex_. The sequence number keeps items with equal ready times in the order
// they were queued.
void Line::enqueue(Outgoing item) {
  item.sequence = sequence_++;
  queue_.push_back(std::move(item));
  changed_.notify_all();
}

// Frame faults apply only to bus-shaped units (0x02 ... 0x03, at least 10 bytes); other units get
// only the timing faults. biglen, badcrc and noend are applied in that order, so a badcrc on a
// biglen frame corrupts the recomputed CRC.
void Line::send_frame(Bytes frame, bool reply, std::chrono::milliseconds extra) {
  std::lock_guard lock(mutex_);
  const Faults f = faults_;
  const bool is_frame = frame.size() >= 10 && at(frame, 0) == 0x02 && at(frame, frame.size() - 1) == 0x03;
  if (is_frame && f.biglen) {
    frame[6] = '\x01';  // the length says 256 more than the frame holds; the CRC covers it
    const uint16_t crc = crc16_ccitt(std::string_view(frame).substr(1, frame.size() - 4));
    frame[frame.size() - 3] = static_cast<char>(crc & 0xFF);
    frame[frame.size() - 2] = static_cast<char>(crc >> 8);
  }
  // XORs the CRC low byte, so the frame is still delimited but fails its check.
  if (is_frame && f.badcrc) frame[frame.size() - 3] = static_cast<char>(at(frame, frame.size() - 3) ^ 0x5A);
  // Dropping the final 0x03 happens after the CRC, so only the end mark is missing.
  if (is_frame && f.noend) frame.pop_back();
  // The ready time adds the caller's extra (a node's routed lateness), the delay fault, and the
  // late fault only for replies. Pauses are filled in below.
  Outgoing item{Clock::now() + extra + std::chrono::milliseconds(f.delay_ms + (reply ? f.late_ms : 0)), 0, frame, {}, true};
  // A stall pauses after stall_after bytes, and only if that point lies inside the unit.
  if (f.stall_ms > 0 && f.stall_after < frame.size()) {
    item.pauses.emplace_back(f.stall_after, std::chrono::milliseconds(f.stall_ms));
  }
  // A split pauses after half the unit: after byte 7 of a 14-byte frame.
  if (f.split_ms > 0 && frame.size() > 1) item.pauses.emplace_back(frame.size() / 2, std::chrono::milliseconds(f.split_ms));
  // Sorted by byte count because the writer consumes pauses in order while laying out byte times.
  std::sort(item.pauses.begin(), item.pauses.end());
  if (f.reorder) {
    // The first frame under reorder is held back until a second one comes, or kReorderHold passes.
    if (!held_) {
      held_ = std::move(item);
      changed_.notify_all();
      return;
    }
    Outgoing first = std::move(*held_);
    held_.reset();
    // Both frames take the second frame's ready time, and the later sequence of the held one puts
    // it after the second. The duplicate fault is not applied while reorder is set.
    first.ready = item.ready;
    enqueue(item);
    enqueue(std::move(first));
    return;
  }
  // Duplicate queues the same item twice with consecutive sequence numbers, so the copies go out
  // back to back.
  if (f.duplicate) enqueue(item);
  enqueue(std::move(item));
}

void Line::set_raw(Consumer raw) {
  std::lock_guard lock(mutex_);
  raw_ = std::move(raw);
}

// Raw bytes bypass every fault and are ready at once.
void Line::send_raw(Bytes bytes) {
  std::lock_guard lock(mutex_);
  enqueue(Outgoing{Clock::now(), 0, std::move(bytes), {}, false});
}

// True once nothing is queued and the writer is not mid-unit, or the line is stopping; false on
// timeout. A frame held by reorder does not count as queued.
bool Line::drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return (queue_.empty() && !writing_) || stopping_; });
}

// The writer holds mutex_ except while putting bytes on the pty. line_free carries the end of the
// previous unit, so units never overlap on the line.
void Line::write_loop() {
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  Clock::time_point line_free{};
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    // A held reorder frame past its hold time is queued on its own.
    if (held_ && Clock::now() - held_->ready > kReorderHold) {
      enqueue(std::move(*held_));
      held_.reset();
    }
    if (queue_.empty()) {
      // With only a held frame, waiting until its release time lets the loop release it without
      // another event.
      if (held_) changed_.wait_until(lock, held_->ready + kReorderHold);
      else changed_.wait(lock);
      continue;
    }
    // The earliest ready item goes next, and ties go to the lower sequence.
    auto next = std::min_element(queue_.begin(), queue_.end(), [](const Outgoing& a, const Outgoing& b) {
      return a.ready != b.ready ? a.ready < b.ready : a.sequence < b.sequence;
    });
    if (const Clock::time_point ready = next->ready; ready > Clock::now()) {
      changed_.wait_until(lock, ready);  // the queue may grow (and move) meanwhile
      continue;
    }
    // writing_ is set before the lock is released, so drain does not take the emptied queue as
    // finished while bytes are still going out.
    Outgoing item = std::move(*next);
    queue_.erase(next);
    writing_ = true;
    lock.unlock();

    // Taken outside the lock because byte_time locks mutex_.
    const Clock::duration per_byte = byte_time();
    // Byte i is on the box's side when its stop bit is through.
    std::vector<Clock::time_point> due(item.bytes.size());
    Clock::time_point t = std::max(Clock::now(), line_free);
    size_t pause = 0;
    // Byte i is due one byte time after the one before; a pause whose count equals i+1 comes after
    // byte i. For example, at 38400 with a 50 ms split on 14 bytes, byte 8 is due 50 ms plus 0.26
    // ms after byte 7.
    for (size_t i = 0; i < item.bytes.size(); ++i) {
      t += per_byte;
      due[i] = t;
      if (pause < item.pauses.size() && item.pauses[pause].first == i + 1) t += item.pauses[pause++].second;
    }
    size_t sent = 0;
    // Each pass writes every byte already due in one write, then sleeps until the next byte is
    // due.
    while (sent < item.bytes.size()) {
      {
        std::lock_guard check(mutex_);
        // Stop is checked on every pass, so a long garbage burst does not delay shutdown.
        if (stopping_) return;
      }
      const Clock::time_point now = Clock::now();
      size_t upto = sent;
      while (upto < item.bytes.size() && due[upto] <= now) ++upto;
      if (upto == sent) {
        std::this_thread::sleep_until(due[sent]);
        continue;
      }
      const ssize_t n = ::write(pty_.fd(), item.bytes.data() + sent, upto - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      } else {
        // A full pty buffer or an interrupted write waits up to 100 ms for room or for the wake
        // pipe.
        pollfd fds[2] = {{pty_.fd(), POLLOUT, 0}, {wake_[0], POLLIN, 0}};
        ::poll(fds, 2, 100);
      }
    }
    // If writing fell behind the schedule, the line is free from now rather than from the planned
    // end.
    line_free = std::max(t, Clock::now());
    log("bike>", item.bytes, line_free);
    lock.lock();
    ++units_out_;
    bytes_out_ += sent;
    writing_ = false;
    changed_.notify_all();
  }
}

// Returns the oldest kept unit that starts with prefix and also drops every unit before it. An
// empty prefix matches the oldest unit, and a zero timeout makes one check with no wait.
std::optional<Bytes> Line::wait(std::string_view prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (auto it = received_.begin(); it != received_.end(); ++it) {
      if (it->compare(0, prefix.size(), prefix) == 0) {
        Bytes unit = *it;
        received_.erase(received_.begin(), it + 1);
        return unit;
      }
    }
    // Stop or the deadline ends the wait only after one more scan.
    if (stopping_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: a unit may have come with the time-out.
      for (auto it = received_.begin(); it != received_.end(); ++it) {
        if (it->compare(0, prefix.size(), prefix) == 0) {
          Bytes unit = *it;
          received_.erase(received_.begin(), it + 1);
          return unit;
        }
      }
      return std::nullopt;
    }
  }
}

// --- the ride ------------------------------------------------------------------

namespace {

// The ride repeats every 120 seconds.
constexpr double kRound = 120.0;
// Speed (0.1 km/h) at the corners of a round; straight lines between them.
constexpr std::pair<double, double> kSpeedCorners[] = {{0, 0},     {10, 250}, {40, 250}, {50, 180},
                                                       {80, 220},  {95, 0},   {120, 0}};
// The odometer starts here in metres and grows by whole metres ridden.
constexpr uint32_t kStartOdo = 0x12345;
constexpr int kStartSoc = 87;
// Charge falls one percent for each 250 m ridden.
constexpr double kMetresPerPercent = 250;

// Speed and distance (0.1 km/h times seconds) at t within a round.
std::pair<double, double> speed_and_distance_in_round(double t) {
  // Adds each passed segment as a trapezoid and, inside the current segment, interpolates the
  // speed and adds the partial trapezoid. For example, at t=5 the speed is 125 and the distance is
  // 312.5, about 8.7 m.
  double distance = 0;
  for (size_t i = 1; i < std::size(kSpeedCorners); ++i) {
    const auto [t0, v0] = kSpeedCorners[i - 1];
    const auto [t1, v1] = kSpeedCorners[i];
    // A whole round adds 1250+7500+2150+6000+1650+0 = 18550, about 515 m.
    if (t >= t1) {
      distance += (v0 + v1) / 2 * (t1 - t0);
      continue;
    }
    const double v = v0 + (v1 - v0) * (t - t0) / (t1 - t0);
    return {v, distance + (v0 + v) / 2 * (t - t0)};
  }
  // Reached only for t at or past the last corner: standing still with the full round's distance.
  return {0, distance};
}

// 0.1 km/h for one second is 1/36 m.
double metres(double speed_seconds) { return speed_seconds / 36.0; }

// Little-endian, as in the frames' key and length fields; put32 writes its low half first.
void put16(Bytes& out, unsigned value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void put32(Bytes& out, uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

}  // namespace

// Negative times count as zero. Whole rounds plus the part of the current one give the distance,
// truncated to whole metres for the odometer. One round (515 m) gives the start odometer plus 515
// and charge 87-2=85; charge never goes below 5.
RideReadings ride_at(double seconds) {
  seconds = std::max(seconds, 0.0);
  const double rounds = std::floor(seconds / kRound);
  const auto [speed, in_round] = speed_and_distance_in_round(seconds - rounds * kRound);
  const double whole_round = speed_and_distance_in_round(kRound).second;
  const double distance = metres(rounds * whole_round + in_round);
  RideReadings r;
  r.speed = static_cast<uint16_t>(std::lround(speed));
  r.odo = kStartOdo + static_cast<uint32_t>(distance);
  r.soc = static_cast<uint8_t>(std::max(5, kStartSoc - static_cast<int>(distance / kMetresPerPercent)));
  // Pedalling figures are set only while moving; at speed 250 this gives cadence 71, motor power
  // 210 and human power 100.
  if (r.speed > 0) {
    r.cadence = static_cast<uint8_t>(40 + r.speed / 8);
    r.motor_power = static_cast<uint16_t>(60 + r.speed * 6 / 10);
    r.human_power = static_cast<uint16_t>(50 + r.speed / 5);
  }
  return r;
}

// Returns the banked time plus, while on and not locked, the time since since_. The caller holds
// mutex_.
double Ride::seconds_locked() const {
  if (!on_ || locked_) return banked_;
  return banked_ + std::chrono::duration<double>(Clock::now() - since_).count();
}

// Banks the time under the old state before switching, so the stretch before the change is counted
// as it was.
void Ride::set_on(bool on) {
  std::lock_guard lock(mutex_);
  banked_ = seconds_locked();
  on_ = on;
  since_ = Clock::now();
}

// Locking banks time the same way, so the ride clock stands still while locked.
void Ride::set_locked(bool locked) {
  std::lock_guard lock(mutex_);
  banked_ = seconds_locked();
  locked_ = locked;
  since_ = Clock::now();
}

bool Ride::on() const {
  std::lock_guard lock(mutex_);
  return on_;
}

RideReadings Ride::readings() const {
  std::lock_guard lock(mutex_);
  RideReadings r = ride_at(seconds_locked());
  // Off or locked, the bike reports no motion, but odometer and charge stay where the ride left
  // them.
  if (!on_ || locked_) r.speed = r.cadence = r.motor_power = r.human_power = 0;
  return r;
}

// --- nodes -------------------------------------------------------------------

std::optional<Bytes> Node::reply(uint16_t key, std::string_view request_data) {
  // A silent node answers nothing. respond runs even when an override exists, so state changes
  // (such as the motor's lock) still happen. An override replaces the reply, and an override of
  // nullopt suppresses it.
  std::lock_guard lock(mutex_);
  if (silent_) return std::nullopt;
  std::optional<Bytes> own = respond(key, request_data);
  const auto it = answers_.find(key);
  if (it != answers_.end()) return it->second;
  return own;
}

// The base reply is the table entry for the key, or nothing for an unknown key.
std::optional<Bytes> Node::respond(uint16_t key, std::string_view) {
  const auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

// nullopt makes the node silent for this key only; clear_answer returns the key to its normal
// reply.
void Node::set_answer(uint16_t key, std::optional<Bytes> data) {
  std::lock_guard lock(mutex_);
  answers_[key] = std::move(data);
}

void Node::clear_answer(uint16_t key) {
  std::lock_guard lock(mutex_);
  answers_.erase(key);
}

void Node::set_value(uint16_t key, Bytes data) {
  std::lock_guard lock(mutex_);
  table_[key] = std::move(data);
}

Node::Routing Node::routing() const {
  std::lock_guard lock(mutex_);
  return routing_;
}

// Knobs: "silent on|off", "late MS", "to HEX|asker", and "stray HEX... | off", where the hex words
// are joined. Bad numbers throw, and an unknown knob returns an error reply rather than throwing.
std::string Node::knob(const std::vector<std::string>& words) {
  const auto one = [&](const char* knob) { return words.size() == 2 && words[0] == knob; };
  std::lock_guard lock(mutex_);
  if (one("silent") && (words[1] == "on" || words[1] == "off")) {
    silent_ = words[1] == "on";
    return "ok";
  }
  if (one("late")) {
    routing_.late = std::chrono::milliseconds(parse_ms(words[1]));
    return "ok";
  }
  if (one("to")) {
    if (words[1] == "asker") routing_.to.reset();
    else routing_.to = static_cast<uint8_t>(parse_number(words[1], 16, 0xFF));
    return "ok";
  }
  if (words.size() >= 2 && words[0] == "stray") {
    if (words.size() == 2 && words[1] == "off") {
      routing_.stray.reset();
      return "ok";
    }
    std::string hex;
    for (size_t i = 1; i < words.size(); ++i) hex += words[i];
    routing_.stray = from_hex(hex);
    return "ok";
  }
  return "error unknown knob for node " + std::to_string(address_);
}

// The "to" address is shown in decimal.
std::string Node::describe() const {
  std::lock_guard lock(mutex_);
  std::string out = silent_ ? "silent" : "on";
  if (routing_.late.count() > 0) out += ",late:" + std::to_string(routing_.late.count());
  if (routing_.to) out += ",to:" + std::to_string(*routing_.to);
  if (routing_.stray) out += ",stray";
  return out;
}

// The motor sits at address 0x01.
Motor::Motor(Ride& ride) : Node(0x01), ride_(ride) {
  // What the controller says about itself until told otherwise.
  table_[0x0002] = from_hex("01 00 02 00");
  table_[0x0003] = from_hex("02 00 00 00");
  table_[0x0004] = Bytes("TVMC2022A000000000000042");
  table_[0xF41B] = Bytes("M47-TORVA");
  table_[0xF41C] = Bytes("TORVA-MAIN");
}

bool Motor::locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

bool Motor::light() const {
  std::lock_guard lock(mutex_);
  return light_;
}

// "ride on|off" switches the ride clock; every other knob goes to Node.
std::string Motor::knob(const std::vector<std::string>& words) {
  if (words.size() == 2 && words[0] == "ride" && (words[1] == "on" || words[1] == "off")) {
    ride_.set_on(words[1] == "on");
    return "ok";
  }
  return Node::knob(words);
}

// A command (data byte 0 is 0 or 1) sets the state; the reply is the state.
std::optional<Bytes> Motor::respond(uint16_t key, std::string_view data) {
  // Data byte 0 of 0 or 1 sets the state, anything else or no data only reads it; the reply is the
  // state as one byte. This runs under the node's mutex from reply, which guards locked_ and
  // light_.
  const auto follow = [&](bool& state) {
    if (!data.empty() && (data[0] == 0 || data[0] == 1)) state = data[0] == 1;
    return Bytes(1, state ? '\x01' : '\x00');
  };
  const RideReadings r = ride_.readings();
  Bytes out;
  switch (key) {
    case 0x011A: {
      Bytes reply = follow(locked_);
      // The ride clock follows the lock, so readings freeze while locked.
      ride_.set_locked(locked_);
      return reply;
    }
    case 0x0119:
      return follow(light_);
    case 0x010D:
      put32(out, r.odo);
      return out;
    // At charge 85 this gives 680000, that is 68 km.
    case 0x0120:  // range in ten-thousandths of a kilometre: 0.8 km per percent
      put32(out, static_cast<uint32_t>(r.soc) * 8000);
      return out;
    case 0x1002:
      put16(out, 0);
      return out;
    case 0x0711:
      put16(out, r.motor_power);
      return out;
    case 0x0710:
      put16(out, r.human_power);
      return out;
    case 0x0117:
      return Bytes(1, static_cast<char>(support_level_));
    case 0xF105:  // display control: support level, light, lock
      out += static_cast<char>(support_level_ | (light_ ? 0x20 : 0));
      out += static_cast<char>(locked_ ? 1 : 0);
      out += Bytes(2, '\0');
      return out;
    // For example, speed 250: byte 2 gets 250&3=2 shifted to 0x80, and byte 3 gets 250>>2=62.
    case 0xF106:  // display status: charge, speed (10 bits from byte 2 bit 6), cadence, support
      out += static_cast<char>(r.soc & 0x7F);
      out += '\0';
      out += static_cast<char>((r.speed & 0x03) << 6 | (light_ ? 0x04 : 0) | (locked_ ? 0x08 : 0));
      out += static_cast<char>((r.speed >> 2) & 0xFF);
      out += '\0';
      out += static_cast<char>(r.cadence);
      out += static_cast<char>(support_level_);
      out += '\0';
      // Range in km is 0.8 per percent, capped at 0x7F: charge 87 gives 69.
      out += static_cast<char>(std::min<unsigned>(r.soc * 8 / 10, 0x7F));  // range, km
      return out;
    case 0xF107:  // main power on
      return from_hex("02 00 00 00");
    default:
      return Node::respond(key, data);
  }
}

// The battery sits at address 0x05 and reads the ride without changing it.
Battery::Battery(const Ride& ride) : Node(0x05), ride_(ride) { table_[0x0002] = from_hex("05 00 01 00"); }

// Voltage in 10 mV, current in 10 mA, temperature in 0.1 degC, capacity in
// 10 mAh of a 14 Ah pack.
std::optional<Bytes> Battery::respond(uint16_t key, std::string_view data) {
  const RideReadings r = ride_.readings();
  Bytes out;
  switch (key) {
    case 0xF504:
      // 253 is 25.3 degC.
      put16(out, 253);
      return out;
    case 0xF505:
      // Charge 87 gives 3300+783 = 4083, that is 40.83 V.
      put16(out, 3300 + r.soc * 9u);
      return out;
    case 0xF506:
      // Motor power 210 gives 583, that is 5.83 A.
      put16(out, r.motor_power * 100u / 36u);
      return out;
    case 0xF507:
      return Bytes(1, static_cast<char>(r.soc));
    case 0xF508:
      // Charge 87 gives 1218, that is 12.18 Ah of the 14.
      put16(out, r.soc * 14u);
      return out;
    default:
      return Node::respond(key, data);
  }
}


// --- the MCU on ttyHSL2 ---------------------------------------------------------

uint16_t crc16_arc(std::string_view bytes) {
  // CRC-16/ARC: initial value 0, reflected polynomial 0xA001, LSB first.
  uint16_t crc = 0;
  for (const char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

// The length byte counts the whole frame (payload plus 6), so payloads above 249 bytes cannot be
// framed. The CRC covers every byte before it and is written high byte first, unlike bus frames.
Bytes make_mcu_frame(uint8_t command, std::string_view payload) {
  Bytes f;
  f += '\x5E';
  f += '\x00';
  f += static_cast<char>(payload.size() + 6);
  f += static_cast<char>(command);
  f += payload;
  const uint16_t crc = crc16_arc(f);
  f += static_cast<char>(crc >> 8);
  f += static_cast<char>(crc & 0xFF);
  return f;
}

// Requires the length byte to equal the actual size and the big-endian CRC to match.
bool mcu_frame_valid(std::string_view f) {
  if (f.size() < 6 || at(f, 0) != 0x5E || at(f, 1) != 0x00 || at(f, 2) != f.size()) return false;
  const uint16_t crc = crc16_arc(f.substr(0, f.size() - 2));
  return at(f, f.size() - 2) == (crc >> 8) && at(f, f.size() - 1) == (crc & 0xFF);
}

// The MCU sits at bus address 0x07 and starts with a fixed MAC.
Mcu::Mcu() : Node(0x07), mac_(from_hex("C8 2E 47 10 A0 5B")) {
  table_[0xF413] = from_hex("01 02 03 04");
  table_[0xF404] = Bytes(1, '\x01');
}

// With badcrc on, flips a CRC byte: the byte two from the end is a CRC byte in both MCU and bus
// frames. The caller holds mutex_.
Bytes Mcu::seal(Bytes frame) const {
  if (badcrc_ && frame.size() >= 2) frame[frame.size() - 2] = static_cast<char>(at(frame, frame.size() - 2) ^ 0x5A);
  return frame;
}

std::optional<Bytes> Mcu::respond(uint16_t key, std::string_view data) {
  // The ACC command is recorded and counted but never answered.
  if (key == 0xF403) {
    if (!data.empty()) acc_ = at(data, 0);
    ++acc_commands_;
    return std::nullopt;  // the box only logs the ACC state
  }
  // Voltage big-endian, then the charging byte.
  if (key == 0xF402) {
    Bytes out;
    out += static_cast<char>(voltage_ >> 8);
    out += static_cast<char>(voltage_ & 0xFF);
    out += static_cast<char>(charging_);
    return out;
  }
  return Node::respond(key, data);
}

// The period is timeout_ times scale_ in seconds. Each whole period since the last ping counts one
// expiry and moves last_ping_ on, so no period is counted twice. For example, timeout 60 and scale
// 0.1 give 6 s; 20 s without a ping gives 3 expiries. The caller holds mutex_.
void Mcu::tick(Clock::time_point now) {
  if (!armed_ || timeout_ == 0) return;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_ * scale_));
  if (period <= Clock::duration::zero()) return;
  while (now - last_ping_ >= period) {
    ++expiries_;
    last_ping_ += period;
  }
}

Bytes Mcu::phone_frame(std::string_view data) const {
  std::lock_guard lock(mutex_);
  return seal(make_mcu_frame(0x09, data));
}

void Mcu::set_link(bool on) {
  std::lock_guard lock(mutex_);
  link_ = on;
}

// Runs on the MCU line's reader thread for every unit and returns the replies for Bike to queue.
std::vector<Mcu::Out> Mcu::on_unit(const Bytes& unit) {
  std::vector<Out> out;
  const Clock::time_point now = Clock::now();
  {
    // The MCU reports its MAC once the box first speaks.
    std::lock_guard lock(mutex_);
    const bool announce = !announced_;
    announced_ = true;
    // The announcement is a bus frame from 0x07 to 0x06 carrying the MAC, marked as a frame so
    // line faults apply to it.
    if (announce) out.push_back({seal(make_frame(0x06, 0x07, 0xF414, mac_)), {}, true});
  }
  // Bus frames for 0x07 are answered as a node. Node::reply takes mutex_, so it is called without
  // the lock held here.
  if (frame_valid(unit) && at(unit, 1) == 0x07) {
    const uint16_t key = static_cast<uint16_t>(at(unit, 3) | (at(unit, 4) << 8));
    const std::string_view data = std::string_view(unit).substr(7, unit.size() - 10);
    std::optional<Bytes> reply = Node::reply(key, data);
    if (reply) {
      std::lock_guard lock(mutex_);
      // The short knob drops the last reply byte for the chosen keys.
      if (short_.count(key) != 0 && !reply->empty()) reply->pop_back();
      // A per-key lateness overrides the node's routed lateness.
      const auto late = late_.count(key) != 0 ? std::chrono::milliseconds(late_[key]) : routing_.late;
      out.push_back({seal(make_frame(routing_.to.value_or(at(unit, 2)), 0x07, key, *reply)), late, true});
    }
    return out;
  }
  // The two bytes 0C C0 on their own count as an application reset and get no reply.
  if (unit == Bytes("\x0C\xC0", 2)) {
    std::lock_guard lock(mutex_);
    ++app_resets_;
    return out;
  }
  if (!mcu_frame_valid(unit)) return out;
  const uint8_t command = at(unit, 3);
  const std::string_view payload = std::string_view(unit).substr(4, unit.size() - 6);
  std::lock_guard lock(mutex_);
  // Silence covers the MCU's own commands as well as its bus replies.
  if (silent_) return out;
  switch (command) {
    case 0x0A:
      // MAC request: the reply is a zero byte and the six MAC bytes, unless the MAC is set silent.
      if (!mac_silent_) out.push_back({seal(make_mcu_frame(0x0A, Bytes(1, '\0') + mac_)), {}, false});
      break;
    case 0x09:
      ++forwarded_;
      last_forward_ = Bytes(payload);
      break;
    case 0xA2:
      ++disconnects_;
      link_ = false;
      break;
    case 0x20:
      // The update's check that the application runs.
      ++app_checks_;
      // Answered only when payload byte 0 is 1. app-big sends 70 bytes instead of 4, and app-wrong
      // answers with B1 instead of B0.
      if (!app_silent_ && !payload.empty() && at(payload, 0) == 0x01) {
        const Bytes version = app_big_ ? Bytes(70, '\x11') : from_hex("01 02 03 04");
        out.push_back({seal(make_mcu_frame(app_wrong_ ? 0xB1 : 0xB0, version)), {}, false});
      }
      break;
    case 0x54:
      // Bootloader request (byte 0 is 1): the reply is queued before boot_request_ is set. Bike
      // reads that flag after queuing the replies, so the answer goes out before the line turns
      // raw.
      if (!payload.empty() && at(payload, 0) == 0x01 && !app_silent_) {
        // To the bootloader: answered, then the application is gone.
        out.push_back({seal(make_mcu_frame(app_wrong_ ? 0xD5 : 0xD4, Bytes(1, '\x01'))), {}, false});
        boot_request_ = true;
      }
      // Byte 0 of 2 counts a reboot and drops the phone link.
      if (!payload.empty() && at(payload, 0) == 0x02) {
        ++reboots_;
        link_ = false;
      }
      break;
    case 0x02:
      ++statuses_;
      // With status on, the status payload is echoed back.
      if (status_on_) out.push_back({seal(make_mcu_frame(0x02, payload)), {}, false});
      break;
    case 0xFF:
      // Watchdog command: an operation byte and a big-endian 16-bit value. The tick first counts
      // expiries due under the old settings.
      if (payload.size() == 3) {
        tick(now);
        const unsigned value = at(payload, 1) << 8 | at(payload, 2);
        switch (at(payload, 0)) {
          case 0xA0: timeout_ = value; break;
          case 0xB1: armed_ = true; last_ping_ = now; break;
          case 0xFF: ++pings_; last_ping_ = now; break;
          case 0xB0: armed_ = false; break;
          default: break;
        }
      }
      break;
    default:
      break;
  }
  return out;
}

// One-shot: reading the flag clears it, so each request enters the bootloader once.
bool Mcu::take_boot_request() {
  std::lock_guard lock(mutex_);
  return std::exchange(boot_request_, false);
}

// "dfu-" knobs go to the update target when one is set. Boolean knobs accept only on or off and
// throw otherwise, which command turns into an error reply.
std::string Mcu::knob(const std::vector<std::string>& w) {
  if (!w.empty() && w[0].rfind("dfu-", 0) == 0 && dfu_ != nullptr) return dfu_->knob(w);
  if (w.size() == 2 && (w[0] == "app-silent" || w[0] == "app-wrong" || w[0] == "app-big")) {
    if (w[1] != "on" && w[1] != "off") throw std::invalid_argument(w[0] + " on|off");
    std::lock_guard lock(mutex_);
    (w[0] == "app-silent" ? app_silent_ : w[0] == "app-wrong" ? app_wrong_ : app_big_) = w[1] == "on";
    return "ok";
  }
  const auto key_of = [](const std::string& text) { return static_cast<uint16_t>(parse_number(text, 16, 0xFFFF)); };
  const auto on_off = [&](bool& flag) {
    if (w[1] != "on" && w[1] != "off") throw std::invalid_argument(w[0] + " on|off");
    flag = w[1] == "on";
    return std::string("ok");
  };
  if (w.size() == 2 && w[0] == "short") {
    std::lock_guard lock(mutex_);
    // "short off" clears every key; any other word is a hex key to shorten.
    if (w[1] == "off") short_.clear();
    else short_[key_of(w[1])] = true;
    return "ok";
  }
  if (w.size() == 3 && w[0] == "late") {
    std::lock_guard lock(mutex_);
    late_[key_of(w[1])] = parse_ms(w[2]);
    return "ok";
  }
  if ((w.size() == 2 || w.size() == 3) && w[0] == "voltage") {
    std::lock_guard lock(mutex_);
    voltage_ = static_cast<uint16_t>(parse_number(w[1], 10, 0xFFFF));
    if (w.size() == 3) charging_ = static_cast<uint8_t>(parse_number(w[2], 10, 0xFF));
    return "ok";
  }
  if (w.size() >= 2 && w[0] == "mac") {
    std::lock_guard lock(mutex_);
    if (w.size() == 2 && w[1] == "silent") {
      mac_silent_ = true;
      return "ok";
    }
    std::string hex;
    for (size_t i = 1; i < w.size(); ++i) hex += w[i];
    // MAC words are joined before parsing, so "C8:2E:..." and separate bytes both work, but it
    // must come to exactly 6 bytes.
    Bytes mac = from_hex(hex);
    if (mac.size() != 6) throw std::invalid_argument("a MAC is 6 bytes");
    mac_ = mac;
    mac_silent_ = false;
    return "ok";
  }
  if (w.size() == 2 && w[0] == "badcrc") {
    std::lock_guard lock(mutex_);
    return on_off(badcrc_);
  }
  if (w.size() == 2 && w[0] == "link") {
    std::lock_guard lock(mutex_);
    return on_off(link_);
  }
  if (w.size() == 2 && w[0] == "status") {
    std::lock_guard lock(mutex_);
    return on_off(status_on_);
  }
  if (w.size() == 2 && w[0] == "wdt-scale") {
    double scale = 0;
    try {
      scale = std::stod(w[1]);
    } catch (const std::exception&) {
      throw std::invalid_argument("not a number: " + w[1]);
    }
    // The negated range check also rejects NaN.
    if (!(scale >= 0.01 && scale <= 100)) throw std::invalid_argument("wdt-scale 0.01..100");
    std::lock_guard lock(mutex_);
    // Expiries so far are counted at the old scale before the new one applies.
    tick(Clock::now());
    scale_ = scale;
    return "ok";
  }
  return Node::knob(w);
}

std::string Mcu::describe() const { return Node::describe(); }

// Ticks first so the expiry count is current, and shows the MAC with colons. The update counters
// and the target's state are added only when a target is set.
std::string Mcu::state() {
  std::lock_guard lock(mutex_);
  tick(Clock::now());
  std::string mac = to_hex(mac_);
  std::replace(mac.begin(), mac.end(), ' ', ':');
  char text[320];
  std::snprintf(text, sizeof text,
                "mcu.acc=%d mcu.acc_cmds=%d mcu.wdt=%s mcu.wdt_timeout=%u mcu.pings=%d mcu.expiries=%d mcu.link=%s "
                "mcu.mac=%s mcu.reboots=%d mcu.disconnects=%d mcu.forwarded=%d mcu.status=%d",
                acc_, acc_commands_, armed_ ? "armed" : "off", timeout_, pings_, expiries_, link_ ? "on" : "off",
                mac_silent_ ? "silent" : mac.c_str(), reboots_, disconnects_, forwarded_, statuses_);
  const std::string update = " mcu.app_checks=" + std::to_string(app_checks_) + " mcu.app_resets=" + std::to_string(app_resets_);
  return dfu_ != nullptr ? std::string(text) + update + " " + dfu_->state() : std::string(text);
}

// --- the bike ------------------------------------------------------------------

Bike::Bike(const std::filesystem::path& root, bool control_socket, bool ride) : root_(root), epoch_(Clock::now()) {
  // Nodes: motor 0x01, display 0x03 and 0x08 as plain table nodes, battery 0x05, MCU 0x07. nodes_
  // owns them, and motor_ and mcu_ are non-owning pointers into it.
  auto motor = std::make_unique<Motor>(ride_);
  motor_ = motor.get();
  nodes_[0x01] = std::move(motor);
  nodes_[0x03] = std::make_unique<Node>(0x03);
  nodes_[0x05] = std::make_unique<Battery>(ride_);
  nodes_[0x08] = std::make_unique<Node>(0x08);
  auto mcu = std::make_unique<Mcu>();
  mcu_ = mcu.get();
  nodes_[0x07] = std::move(mcu);
  // The update target is wired into the MCU so its "dfu-" knobs and state reach it.
  dfu_ = std::make_unique<DfuTarget>(root);
  mcu_->set_dfu(dfu_.get());
  Node& display = *nodes_[0x03];
  display.set_value(0x0002, from_hex("03 00 01 00"));
  display.set_value(0x0004, Bytes("TVHD62A00000000000000007"));
  display.set_value(0xF41B, Bytes("HD62"));
  display.set_value(0xF41C, Bytes("TORVA-DISPLAY"));
  if (ride) ride_.set_on(true);

  // The lines come after the nodes because their readers start at once and their consumers reach
  // the nodes.
  lock_line_ = std::make_unique<Line>("ttyHSL1", root / "dev/ttyHSL1", epoch_);
  mcu_line_ = std::make_unique<Line>("ttyHSL2", root / "dev/ttyHSL2", epoch_);
  lock_line_->start([this](const Bytes& unit) { on_lock_line(unit); });
  mcu_line_->start([this](const Bytes& unit) { on_mcu_line(unit); });
  // Socket lines go through command, the same as direct calls.
  if (control_socket) {
    control_ = std::make_unique<ControlServer>(root / "sim/bike.sock",
                                               [this](std::string_view line) { return command(line); });
  }
}

Bike::~Bike() {
  // The control server goes first, so no command reaches a line that is being stopped.
  control_.reset();
  // Each line's reader may be answering through the other line: stop both
  // before either goes.
  mcu_line_->stop();
  lock_line_->stop();
  mcu_line_.reset();
  lock_line_.reset();
}

// Only these two names exist; any other throws, and command reports it as an error.
Line& Bike::line(std::string_view name) {
  if (name == "ttyHSL1") return *lock_line_;
  if (name == "ttyHSL2") return *mcu_line_;
  throw std::invalid_argument("no port " + std::string(name) + " (ttyHSL1, ttyHSL2)");
}

Node& Bike::node(uint8_t address) {
  const auto it = nodes_.find(address);
  if (it == nodes_.end()) throw std::invalid_argument("no node " + std::to_string(address));
  return *it->second;
}

// The lock controller passes a request on to the node it names; the node's
// reply comes back from that node to the asker (or where the node's knobs
// send it, when they say).
void Bike::on_lock_line(const Bytes& unit) {
  // Invalid frames and frames for unknown addresses get no reply.
  if (!frame_valid(unit)) return;
  const uint8_t dst = at(unit, 1);
  const uint8_t src = at(unit, 2);
  const auto it = nodes_.find(dst);
  if (it == nodes_.end()) return;
  Node& node = *it->second;
  const uint16_t key = static_cast<uint16_t>(at(unit, 3) | (at(unit, 4) << 8));
  const std::string_view data = std::string_view(unit).substr(7, unit.size() - 10);
  const Node::Routing routing = node.routing();
  // With a stray set, a lock or light command carrying data first puts the stray bytes on the line
  // as a non-reply, so the late fault does not apply to them.
  if (routing.stray && (key == 0x011A || key == 0x0119) && !data.empty()) lock_line_->send_frame(*routing.stray, false);
  if (auto reply = node.reply(key, data)) {
    // The reply goes to the routed address or to the asker, from the addressed node, after the
    // node's lateness, and as a reply so the late fault applies.
    lock_line_->send_frame(make_frame(routing.to.value_or(src), dst, key, *reply), true, routing.late);
  }
}

// The MCU answers what is for it; everything is recorded (the log and
// `wait` show it).
void Bike::on_mcu_line(const Bytes& unit) {
  // Frame replies go through send_frame to get faults and per-key lateness; the rest go out raw.
  for (Mcu::Out& out : mcu_->on_unit(unit)) {
    if (out.frame) mcu_line_->send_frame(std::move(out.bytes), true, out.late);
    else mcu_line_->send_raw(std::move(out.bytes));
  }
  if (mcu_->take_boot_request()) enter_bootloader();
}

// From here the MCU line hands raw chunks to the update target instead of cutting units. When the
// target reports itself inactive, raw mode is cleared and unit cutting resumes with the next
// chunk.
void Bike::enter_bootloader() {
  // The bootloader takes the line until the chip restarts its application.
  dfu_->enter();
  mcu_line_->set_raw([this](const Bytes& bytes) {
    for (std::string& reply : dfu_->on_bytes(bytes)) mcu_line_->send_raw(std::move(reply));
    if (!dfu_->active()) mcu_line_->set_raw(nullptr);
  });
}

// A frame from the app; the box's answer comes back in a BLE package.
std::string Bike::app(const std::vector<std::string>& w) {
  // Arguments: a hex key, hex data or "-" for none, and an optional hex destination, 0x06 by
  // default. The frame is sent from 0x04, and the phone link is marked up first.
  if (w.size() < 2 || w.size() > 4) throw std::invalid_argument("app <key> [<hex>|-] [<dst>]");
  const auto key = static_cast<uint16_t>(parse_number(w[1], 16, 0xFFFF));
  const Bytes data = w.size() >= 3 && w[2] != "-" ? from_hex(w[2]) : Bytes();
  const auto dst = static_cast<uint8_t>(w.size() == 4 ? parse_number(w[3], 16, 0xFF) : 0x06);
  mcu_->set_link(true);
  // Packages from earlier requests are not this one's answer.
  while (mcu_line_->wait("AT>", std::chrono::milliseconds(0))) {
  }
  // Sent as a non-reply, so the late fault does not apply.
  mcu_line_->send_frame(make_frame(dst, 0x04, key, data), false);
  // Only frames for 0x06 wait for an answer package.
  if (dst != 0x06) return "ok sent";
  const auto package = mcu_line_->wait("AT>", std::chrono::milliseconds(2500));
  if (!package) return "timeout no answer";
  // The inner frame lies between the 6-byte head and the 2 trailing bytes.
  const Bytes frame = package->size() >= 8 ? package->substr(6, package->size() - 8) : Bytes();
  if (!frame_valid(frame)) return "ok " + to_hex(*package) + " | not a frame";
  char head[96];
  std::snprintf(head, sizeof head, " | dst=%02X src=%02X key=%04X n=%zu data=", at(frame, 1), at(frame, 2),
                at(frame, 3) | (at(frame, 4) << 8), frame.size() - 10);
  return "ok " + to_hex(*package) + head + to_hex(frame.substr(7, frame.size() - 10));
}

// "garbage N" queues N random bytes (at most 64 MiB) and waits for them to drain. The wait is
// their wire time plus 30 s; 3840 bytes at 38400 give 1000 ms. Other kinds edit a copy of the
// current faults and set it whole, so faults add up until "clear".
std::string Bike::fault(Line& line, const std::vector<std::string>& w) {
  if (w.size() < 3) throw std::invalid_argument("fault <port> <kind> [args]");
  const std::string& kind = w[2];
  // Each kind takes an exact argument count, and any other count throws.
  const auto args = [&](size_t count) {
    if (w.size() != 3 + count) throw std::invalid_argument("fault " + kind + " takes " + std::to_string(count) + " argument(s)");
  };
  if (kind == "garbage") {
    args(1);
    const size_t count = parse_number(w[3], 10, 64u << 20);
    Bytes bytes(count, '\0');
    std::mt19937 random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    line.send_raw(std::move(bytes));
    const int baud = line.effective_baud();
    const auto wire = std::chrono::milliseconds(baud > 0 ? count * 10'000 / static_cast<size_t>(baud) : 0);
    if (!line.drain(wire + std::chrono::seconds(30))) return "error garbage still queued";
    return "ok";
  }
  Faults f = line.faults();
  if (kind == "clear") {
    args(0);
    f = Faults{};
  } else if (kind == "stall") {
    args(2);
    f.stall_after = parse_number(w[3], 10, 1u << 20);
    f.stall_ms = parse_ms(w[4]);
  } else if (kind == "badcrc") {
    args(0);
    f.badcrc = true;
  } else if (kind == "noend") {
    args(0);
    f.noend = true;
  } else if (kind == "biglen") {
    args(0);
    f.biglen = true;
  } else if (kind == "delay") {
    args(1);
    f.delay_ms = parse_ms(w[3]);
  } else if (kind == "late") {
    args(1);
    f.late_ms = parse_ms(w[3]);
  } else if (kind == "reorder") {
    args(0);
    f.reorder = true;
  } else if (kind == "duplicate") {
    args(0);
    f.duplicate = true;
  } else if (kind == "split") {
    args(1);
    f.split_ms = parse_ms(w[3]);
  } else {
    throw std::invalid_argument("unknown fault " + kind);
  }
  line.set_faults(f);
  return "ok " + f.describe();
}

// Space-separated key=value pairs. The speed in 0.1 km/h is shown with one decimal, so 253 shows
// as 25.3.
std::string Bike::state() const {
  std::string out;
  for (const Line* line : {lock_line_.get(), mcu_line_.get()}) {
    const std::string& n = line->name();
    out += n + ".baud=" + std::to_string(line->effective_baud()) + " " + n + ".rx=" + std::to_string(line->units_in()) +
           " " + n + ".tx=" + std::to_string(line->units_out()) + " " + n + ".faults=" + line->faults().describe() + " ";
  }
  for (const auto& [address, node] : nodes_) {
    char name[16];
    std::snprintf(name, sizeof name, "node%X", address);
    out += std::string(name) + "=" + node->describe() + " ";
  }
  const RideReadings r = ride_.readings();
  char bike[160];
  std::snprintf(bike, sizeof bike, "bike.locked=%d bike.light=%d bike.speed=%u.%u bike.cadence=%u bike.odo=%u bike.soc=%u bike.ride=%s",
                motor_->locked() ? 1 : 0, motor_->light() ? 1 : 0, r.speed / 10u, r.speed % 10u, r.cadence, r.odo, r.soc,
                ride_.on() ? "on" : "off");
  out += bike;
  out += " " + mcu_->state();
  return out;
}

// Any exception inside becomes an "error ..." reply, so callers only ever get text back.
std::string Bike::command(std::string_view text) {
  const std::vector<std::string> w = split_words(text);
  try {
    if (w.empty()) return "error empty command";
    const std::string& verb = w[0];
    if (verb == "help") {
      return "verbs: send answer fault baud wait log state node app help";
    }
    if (verb == "state" && w.size() == 1) return state();
    if (verb == "send" && w.size() >= 3) {
      std::string hex;
      for (size_t i = 2; i < w.size(); ++i) hex += w[i];
      line(w[1]).send_frame(from_hex(hex), false);
      return "ok";
    }
    if (verb == "answer" && w.size() >= 4) {
      Node& target = node(static_cast<uint8_t>(parse_number(w[1], 16, 0xFF)));
      const auto key = static_cast<uint16_t>(parse_number(w[2], 16, 0xFFFF));
      if (w[3] == "silent" && w.size() == 4) {
        target.set_answer(key, std::nullopt);
      } else if (w[3] == "table" && w.size() == 4) {
        target.clear_answer(key);
      } else {
        std::string hex;
        for (size_t i = 3; i < w.size(); ++i) hex += w[i];
        target.set_answer(key, from_hex(hex));
      }
      return "ok";
    }
    if (verb == "fault" && w.size() >= 3) return fault(line(w[1]), w);
    if (verb == "baud" && w.size() == 3) {
      Line& target = line(w[1]);
      // "port" sets -1 to follow the box's own port speed; a number up to 4000000 fixes the rate,
      // and 0 removes wire time. The reply shows the rate now in effect.
      target.set_baud(w[2] == "port" ? -1 : static_cast<int>(parse_number(w[2], 10, 4'000'000)));
      return "ok " + std::to_string(target.effective_baud());
    }
    if (verb == "wait" && w.size() == 4) {
      // The prefix is hex bytes in one word, and the timeout is in milliseconds.
      const Bytes prefix = from_hex(w[2]);
      const auto unit = line(w[1]).wait(prefix, std::chrono::milliseconds(parse_ms(w[3])));
      return unit ? "ok " + to_hex(*unit) : "timeout";
    }
    if (verb == "log" && w.size() == 2) {
      Line& target = line(w[1]);
      const auto path = root_ / "sim" / ("bike-" + target.name() + ".log");
      target.write_log(path);
      return path.string();
    }
    if (verb == "app") return app(w);
    // A phone message goes to the MCU line as a raw 0x09 MCU frame. The 249-byte cap keeps the
    // frame length within its one length byte. This check comes before the generic node knobs.
    if (verb == "node" && w.size() >= 4 && w[2] == "phone" && parse_number(w[1], 16, 0xFF) == 0x07) {
      std::string hex;
      for (size_t i = 3; i < w.size(); ++i) hex += w[i];
      const Bytes data = from_hex(hex);
      if (data.size() > 249) throw std::invalid_argument("a phone message holds at most 249 bytes");
      mcu_line_->send_raw(mcu_->phone_frame(data));
      return "ok";
    }
    if (verb == "node" && w.size() >= 3) {
      // Any other node command is a knob: the words after the address go to that node.
      Node& target = node(static_cast<uint8_t>(parse_number(w[1], 16, 0xFF)));
      return target.knob(std::vector<std::string>(w.begin() + 2, w.end()));
    }
    return "error unknown command: " + std::string(text) + " (try help)";
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

}  // namespace telhub::sim::bike
