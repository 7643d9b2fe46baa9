/*
 * Replays a recorded GNSS track as NMEA sentences into the FIFO <root>/sim/gnss.nmea, with faults
 * that can be switched on while it runs. A track file is parsed into cycles. Each period the
 * replay thread takes the next cycle and bends it with with_faults. nmea_cycle turns it into a
 * GGA, GSA, GSV, RMC, VTG and GLL burst, apply_faults mangles the text, and the burst is written
 * in one piece. state_mutex_ guards the stop flag, the thread and the faults shared with control
 * commands, while write_mutex_ guards the FIFO descriptor. play stops any running replay before
 * starting another.
 */
#include "gnss/gnss_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#ifndef TELHUB_SIM_TRACKS
#define TELHUB_SIM_TRACKS "sim/tracks"
#endif

namespace telhub::sim {
namespace {

// snprintf reports the length it wanted, so the result is cut to the 511 characters the buffer
// holds.
std::string format(const char* fmt, auto... args) {
  char buffer[512];
  const int n = std::snprintf(buffer, sizeof buffer, fmt, args...);
  return std::string(buffer, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

// "ddmm.mmmm" (2 degree digits) or "dddmm.mmmm" (3) of a magnitude.
std::string coordinate(double degrees, int degree_digits) {
  const double magnitude = std::fabs(degrees);
  int whole = static_cast<int>(magnitude);
  double minutes = (magnitude - whole) * 60.0;
  // 48.1173 degrees gives 48 and 7.038 minutes, printed "4807.0380". Minutes that would round to
  // 60.0000 carry into the degrees, so 12.99999999 gives "1300.0000" instead of "1260.0000".
  if (std::round(minutes * 10000.0) >= 600000.0) {
    ++whole;
    minutes = 0;
  }
  return format(degree_digits == 2 ? "%02d%07.4f" : "%03d%07.4f", whole, minutes);
}

std::string gga(const GnssCycle& c, std::string_view talker) {
  // "%.*s" with precision 2 prints just the two talker characters, which need no terminating NUL.
  // Without a fix, the position, satellite and altitude fields are left empty.
  if (c.quality == 0) return nmea_sentence(format("%.*sGGA,%s,,,,,0,00,,,M,,M,,", 2, talker.data(), c.time.c_str()));
  return nmea_sentence(format("%.*sGGA,%s,%s,%c,%s,%c,%d,%02d,0.9,%.1f,M,7.0,M,,", 2, talker.data(), c.time.c_str(),
                              coordinate(c.latitude, 2).c_str(), c.latitude < 0 ? 'S' : 'N',
                              coordinate(c.longitude, 3).c_str(), c.longitude < 0 ? 'W' : 'E', c.quality,
                              c.satellites, c.altitude));
}

std::string gsa(const GnssCycle& c, std::string_view talker) {
  // Mode 1 without a fix and 3 with one. The twelve satellite slots hold ids 1 up to satellites,
  // and a count above twelve fills all twelve.
  std::string body = format("%.*sGSA,A,%d", 2, talker.data(), c.quality == 0 ? 1 : 3);
  for (int i = 0; i < 12; ++i) {
    body += ',';
    if (c.quality != 0 && i < c.satellites) body += format("%02d", i + 1);
  }
  body += c.quality == 0 ? ",,," : ",1.5,0.9,1.2";
  return nmea_sentence(body);
}

std::vector<std::string> gsv(const GnssCycle& c, std::string_view talker) {
  std::vector<std::string> out;
  const int in_view = static_cast<int>(c.snr.size());
  // Four satellites go in each sentence, with at least one sentence: nine SNR entries give three
  // sentences with 4, 4 and 1 satellites. Elevation and azimuth are derived from the index, and an
  // SNR of -1 leaves its field empty.
  const int total = std::max(1, (in_view + 3) / 4);
  for (int s = 0; s < total; ++s) {
    std::string body = format("%.*sGSV,%d,%d,%02d", 2, talker.data(), total, s + 1, in_view);
    for (int k = s * 4; k < std::min(in_view, s * 4 + 4); ++k) {
      body += format(",%02d,%02d,%03d,", k + 1, 10 + (k * 7) % 80, (k * 37) % 360);
      if (c.snr[k] >= 0) body += format("%02d", c.snr[k]);
    }
    out.push_back(nmea_sentence(body));
  }
  return out;
}

std::string rmc(const GnssCycle& c, std::string_view talker, std::string_view date) {
  if (c.quality == 0) {
    return nmea_sentence(format("%.*sRMC,%s,V,,,,,,,%.*s,,,N", 2, talker.data(), c.time.c_str(),
                                static_cast<int>(date.size()), date.data()));
  }
  // RMC gives speed in knots, so 18.52 km/h becomes 10.0.
  return nmea_sentence(format("%.*sRMC,%s,A,%s,%c,%s,%c,%.1f,%.1f,%.*s,,,A", 2, talker.data(), c.time.c_str(),
                              coordinate(c.latitude, 2).c_str(), c.latitude < 0 ? 'S' : 'N',
                              coordinate(c.longitude, 3).c_str(), c.longitude < 0 ? 'W' : 'E',
                              c.speed_kmh / 1.852, c.course, static_cast<int>(date.size()), date.data()));
}

std::string vtg(const GnssCycle& c, std::string_view talker) {
  if (c.quality == 0) return nmea_sentence(format("%.*sVTG,,T,,M,,N,,K,N", 2, talker.data()));
  return nmea_sentence(
      format("%.*sVTG,%.1f,T,,M,%.1f,N,%.1f,K,A", 2, talker.data(), c.course, c.speed_kmh / 1.852, c.speed_kmh));
}

std::string gll(const GnssCycle& c, std::string_view talker) {
  if (c.quality == 0) return nmea_sentence(format("%.*sGLL,,,,,%s,V,N", 2, talker.data(), c.time.c_str()));
  return nmea_sentence(format("%.*sGLL,%s,%c,%s,%c,%s,A,A", 2, talker.data(), coordinate(c.latitude, 2).c_str(),
                              c.latitude < 0 ? 'S' : 'N', coordinate(c.longitude, 3).c_str(),
                              c.longitude < 0 ? 'W' : 'E', c.time.c_str()));
}

// The body between '$' and '*' of a sentence this peer built.
std::string body_of(const std::string& sentence) {
  // Drops the '$' and the "*hh" ending, leaving the text the checksum covers.
  const size_t star = sentence.rfind('*');
  return sentence.substr(1, star == std::string::npos ? std::string::npos : star - 1);
}

std::vector<std::string> apply_faults(std::vector<std::string> lines, const GnssFaults& f, long cycle) {
  for (std::string& line : lines) {
    const bool is_gga = line.compare(3, 3, "GGA") == 0;
    // Pads the GGA body with zeros just before its last character, until the whole sentence with
    // '$' and "*hh" is 300 characters before its line end.
    if (is_gga && f.long_lines) {
      std::string body = body_of(line);
      body.insert(body.size() - 1, std::string(300 - 4 - body.size(), '0'));
      line = nmea_sentence(body);
    }
    if (f.bad_checksum) {
      const size_t star = line.rfind('*');
      if (star != std::string::npos) {
        // Adding 0x11 to the checksum byte always changes it: 4A becomes 5B. This runs after the
        // padding, so a long line also carries the wrong sum.
        const unsigned wrong = (std::stoul(line.substr(star + 1, 2), nullptr, 16) + 0x11) & 0xFF;
        line = line.substr(0, star + 1) + format("%02X", wrong);
      }
    }
    if (is_gga && f.truncate != 0) {
      const size_t star = line.rfind('*');
      // Mode 1 cuts the sentence at '*', while mode 2 keeps '*' and one hex digit: "...*4A"
      // becomes "..." or "...*4".
      if (star != std::string::npos) line.resize(f.truncate == 1 ? star : star + 2);
    }
  }
  if (f.garbage) {
    std::string junk = "$GP\x01\x02";
    // Seeded with the cycle number, so a given cycle always yields the same junk. Newlines are
    // swapped for NUL so the junk stays within its own line.
    std::mt19937 random(static_cast<unsigned>(cycle));
    for (int i = 0; i < 40; ++i) {
      const auto byte = static_cast<char>(random() % 256);
      junk.push_back(byte == '\n' ? '\0' : byte);
    }
    junk.push_back('\0');
    junk += "GGA,,*00";
    // The junk moves through the burst from cycle to cycle, including after the last sentence:
    // with 8 lines, cycle 10 puts it at position 1.
    lines.insert(lines.begin() + static_cast<long>(cycle % static_cast<long>(lines.size() + 1)), junk);
  }
  return lines;
}

GnssCycle with_faults(GnssCycle c, const GnssFaults& f, long cycle) {
  if (f.no_fix) {
    c.quality = 0;
    c.satellites = 0;
  }
  if (f.few_satellites && c.quality != 0) c.satellites = 2;
  // On odd cycles the position moves 0.01 degree away from zero on both axes, so successive fixes
  // jump back and forth.
  if (f.jumps && cycle % 2 == 1) {
    c.latitude += c.latitude < 0 ? -0.01 : 0.01;
    c.longitude += c.longitude < 0 ? -0.01 : 0.01;
  }
  return c;
}

bool on_off(std::string_view word, bool& out) {
  if (word == "on") return out = true, true;
  if (word == "off") return out = false, true;
  return false;
}

}  // namespace

// The checksum is the XOR of every byte between '$' and '*': body "A" gives "$A*41".
std::string nmea_sentence(std::string_view body) {
  unsigned sum = 0;
  for (const char c : body) sum ^= static_cast<unsigned char>(c);
  return "$" + std::string(body) + format("*%02X", sum);
}

std::vector<std::string> nmea_cycle(const GnssCycle& cycle, std::string_view talker, std::string_view date) {
  std::vector<std::string> out{gga(cycle, talker), gsa(cycle, talker)};
  for (std::string& s : gsv(cycle, talker)) out.push_back(std::move(s));
  out.push_back(rmc(cycle, talker, date));
  out.push_back(vtg(cycle, talker));
  out.push_back(gll(cycle, talker));
  return out;
}

std::optional<GnssTrack> parse_track(std::string_view text) {
  GnssTrack track;
  std::istringstream in{std::string(text)};
  std::string line;
  // Lines starting with "#" become description, "talker" needs exactly two characters and "date"
  // takes one word. Any other line is a cycle: time, latitude, longitude, altitude, speed in km/h,
  // course, satellites, quality, then SNR values with "-" for none.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == '#') {
      track.description.push_back(line.substr(line.find_first_not_of("# ") == std::string::npos
                                                  ? line.size()
                                                  : line.find_first_not_of("# ")));
      continue;
    }
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "talker") {
      words >> track.talker;
      if (track.talker.size() != 2) return std::nullopt;
      continue;
    }
    if (first == "date") {
      words >> track.date;
      continue;
    }
    GnssCycle c;
    c.time = first;
    if (!(words >> c.latitude >> c.longitude >> c.altitude >> c.speed_kmh >> c.course >> c.satellites >> c.quality)) {
      return std::nullopt;
    }
    std::string snr;
    while (words >> snr) c.snr.push_back(snr == "-" ? -1 : std::stoi(snr));
    track.cycles.push_back(std::move(c));
  }
  // A track needs at least one cycle, because replay indexes modulo the cycle count.
  if (track.cycles.empty()) return std::nullopt;
  return track;
}

std::optional<GnssTrack> load_track(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  try {
    return parse_track(text.str());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// TELHUB_SIM_TRACKS may be set at build time, and the default is relative to the working
// directory.
std::filesystem::path tracks_dir() { return TELHUB_SIM_TRACKS; }

GnssPeer::GnssPeer(std::filesystem::path root, bool control)
    : root_(std::move(root)), fifo_(root_ / "sim" / "gnss.nmea") {
  std::filesystem::create_directories(fifo_.parent_path());
  struct stat st{};
  // The FIFO is made only when nothing exists at the path; an existing file of any kind is used as
  // it is.
  if (::stat(fifo_.c_str(), &st) != 0 && ::mkfifo(fifo_.c_str(), 0666) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + fifo_.string());
  }
  if (control) {
    control_ = std::make_unique<ControlServer>(root_ / "sim" / "gnss.sock",
                                               [this](std::string_view command) { return this->control(command); });
  }
}

GnssPeer::~GnssPeer() {
  // The control server goes first so that no command can start a replay after stop has joined the
  // thread.
  control_.reset();
  stop();
  close_writer();
}

// Write-only and non-blocking: with no session reading, the open fails
// (ENXIO) and the cycle is lost, as a receiver's output is when nobody listens.
bool GnssPeer::ensure_open() {
  if (fd_ >= 0) return true;
  fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  return fd_ >= 0;
}

void GnssPeer::close_writer() {
  std::lock_guard lock(write_mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool GnssPeer::write_raw(std::string_view bytes) {
  std::lock_guard lock(write_mutex_);
  if (!ensure_open()) return false;
  // A reader that left makes the write fail with EPIPE; the signal it raises
  // is kept from this process.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // SIGPIPE is blocked for this thread during the write. A SIGPIPE raised because the reader left
  // is taken off the pending set with a zero wait, so restoring the mask does not deliver it.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  const int error = errno;
  if (n < 0 && error == EPIPE) {
    const timespec zero{};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // After EPIPE the descriptor is closed so the next cycle opens the FIFO again. A short write or
  // a full FIFO leaves it open and only counts as a failed cycle.
  if (n < 0 && error == EPIPE) {
    ::close(fd_);
    fd_ = -1;
  }
  return n == static_cast<ssize_t>(bytes.size());
}

bool GnssPeer::write_lines(const std::vector<std::string>& lines) {
  std::string bytes;
  // Each sentence ends in CR LF, and the whole burst goes out in one write call.
  for (const std::string& line : lines) bytes += line + "\r\n";
  return write_raw(bytes);
}

void GnssPeer::play(GnssTrack track, int cycles_per_second) {
  // Stopping first keeps a single replay thread. The rate is held to 1..10 cycles a second, so 25
  // becomes 10 and 0 becomes 1.
  stop();
  std::lock_guard lock(state_mutex_);
  stop_ = false;
  rate_ = std::clamp(cycles_per_second, 1, 10);
  written_ = 0;
  // The track is moved into the thread, which owns it from here on.
  thread_ = std::thread([this, track = std::move(track), rate = rate_]() mutable { replay(std::move(track), rate); });
}

void GnssPeer::stop() {
  std::thread thread;
  {
    // The thread is taken out under the lock but joined after the lock is released, since replay
    // needs state_mutex_ to see stop_.
    std::lock_guard lock(state_mutex_);
    stop_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

void GnssPeer::set_faults(const GnssFaults& faults) {
  std::lock_guard lock(state_mutex_);
  faults_ = faults;
}

GnssFaults GnssPeer::faults() const {
  std::lock_guard lock(state_mutex_);
  return faults_;
}

void GnssPeer::replay(GnssTrack track, int rate) {
  // Rate 4 gives a 250000 µs period. next advances by whole periods from the start, so slow writes
  // do not make the schedule drift, and the first cycle goes out at once.
  const auto period = std::chrono::microseconds(1000000 / rate);
  auto next = std::chrono::steady_clock::now();
  for (long cycle = 0;; ++cycle) {
    GnssFaults f;
    {
      std::unique_lock lock(state_mutex_);
      // wait_until returns true only when stop_ was set, and the faults are copied while the lock
      // is still held.
      if (wake_.wait_until(lock, next, [this] { return stop_; })) return;
      f = faults_;
    }
    next += period;
    // A silent cycle writes nothing but still advances the track position.
    if (f.silent) continue;
    const GnssCycle& c = track.cycles[static_cast<size_t>(cycle) % track.cycles.size()];
    const auto lines = apply_faults(nmea_cycle(with_faults(c, f, cycle), track.talker, track.date), f, cycle);
    // written_ counts only bursts that went out whole. reopen closes the FIFO after each cycle so
    // the next one opens it anew.
    if (write_lines(lines)) ++written_;
    if (f.reopen) close_writer();
  }
}

std::string GnssPeer::control(std::string_view command) {
  std::istringstream words{std::string(command)};
  std::string verb, arg;
  words >> verb >> arg;
  if (verb == "track") {
    const std::filesystem::path file =
        arg.find('/') == std::string::npos ? tracks_dir() / (arg + ".track") : std::filesystem::path(arg);
    auto track = load_track(file);
    if (!track) return "error: no track " + arg;
    int rate = 1;
    words >> rate;
    play(std::move(*track), rate);
    return "ok";
  }
  if (verb == "stop") {
    stop();
    return "ok";
  }
  if (verb == "state") {
    const GnssFaults f = faults();
    return format("cycles %ld badcrc %d truncate %d nofix %d fewsats %d jumps %d long %d garbage %d silent %d "
                  "reopen %d",
                  written_.load(), f.bad_checksum, f.truncate, f.no_fix, f.few_satellites, f.jumps, f.long_lines,
                  f.garbage, f.silent, f.reopen);
  }
  // Fault commands copy the current faults, change one and store them back, so the others stay as
  // they were. An unknown verb or argument changes nothing.
  GnssFaults f = faults();
  bool ok = false;
  if (verb == "badcrc") ok = on_off(arg, f.bad_checksum);
  else if (verb == "nofix") ok = on_off(arg, f.no_fix);
  else if (verb == "fewsats") ok = on_off(arg, f.few_satellites);
  else if (verb == "jumps") ok = on_off(arg, f.jumps);
  else if (verb == "long") ok = on_off(arg, f.long_lines);
  else if (verb == "garbage") ok = on_off(arg, f.garbage);
  else if (verb == "silent") ok = on_off(arg, f.silent);
  else if (verb == "reopen") ok = on_off(arg, f.reopen);
  else if (verb == "truncate") {
    // Any other word leaves ok false, so the 0 computed below is never stored.
    ok = arg == "before" || arg == "inside" || arg == "off";
    f.truncate = arg == "before" ? 1 : arg == "inside" ? 2 : 0;
  }
  if (!ok) return "error: unknown command";
  set_faults(f);
  return "ok";
}

}  // namespace telhub::sim
