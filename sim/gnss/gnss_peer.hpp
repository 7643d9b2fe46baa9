#pragma once
// The GNSS receiver's stand-in: replays a track into <root>/sim/gnss.nmea,
// the named pipe the host's location service reads while a session runs, one
// cycle a second (GGA, GSA, GSV x n, RMC, VTG, GLL), or ten with rate 10.
// Usable from tests as a library (write sentences directly, or play a track);
// telhub-gnss runs it for the demo with its control socket <root>/sim/gnss.sock.
//
// A track (sim/tracks/<name>.track) is text: '#' lines say what it shows,
// "talker GP" (or GN, ...) and "date ddmmyy" set the sentences' talker and
// date, and every other line is one cycle:
//   time lat lon altitude speed_kmh course satellites quality snr...
// with signed degrees, one SNR per satellite in view ('-' for none). Quality 0
// is no fix. The track loops.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/control_socket.hpp"

namespace telhub::sim {

struct GnssCycle {
  std::string time = "000000.000";
  double latitude = 0, longitude = 0, altitude = 0;
  double speed_kmh = 0, course = 0;
  int satellites = 0, quality = 0;
  std::vector<int> snr;  // one per satellite in view; -1: empty field
};

struct GnssTrack {
  std::string talker = "GP";
  std::string date = "050922";
  std::vector<std::string> description;
  std::vector<GnssCycle> cycles;
};

// Parses a track text; nothing when a cycle line is malformed.
std::optional<GnssTrack> parse_track(std::string_view text);
std::optional<GnssTrack> load_track(const std::filesystem::path& file);
// The tracks shipped in sim/tracks/.
std::filesystem::path tracks_dir();

// "$" + body + "*" + two upper-case hex digits.
std::string nmea_sentence(std::string_view body);
// The sentences of one cycle, in sending order.
std::vector<std::string> nmea_cycle(const GnssCycle& cycle, std::string_view talker, std::string_view date);

// Faults the replay applies to the sentences it writes.
struct GnssFaults {
  bool bad_checksum = false;   // every checksum wrong
  int truncate = 0;            // GGA cut: 1 before "*hh", 2 inside it
  bool no_fix = false;         // quality 0
  bool few_satellites = false; // 2 satellites in the GGA
  bool jumps = false;          // the position jumps 0.01 degrees every other cycle
  bool long_lines = false;     // a 300-character GGA (valid checksum)
  bool garbage = false;        // a line of random bytes with NULs every cycle
  bool silent = false;         // nothing written
  bool reopen = false;         // the writer closes the pipe after every cycle
};

class GnssPeer {
 public:
  // Creates the pipe when missing; with control true also listens on
  // <root>/sim/gnss.sock.
  explicit GnssPeer(std::filesystem::path root, bool control = false);
  ~GnssPeer();
  GnssPeer(const GnssPeer&) = delete;
  GnssPeer& operator=(const GnssPeer&) = delete;

  // Writes the lines (each gets CR LF) now; false when no session reads the
  // pipe or it is full.
  bool write_lines(const std::vector<std::string>& lines);
  bool write_raw(std::string_view bytes);

  // Replays the track on a thread of its own until stop() or another play().
  void play(GnssTrack track, int cycles_per_second = 1);
  void stop();
  void set_faults(const GnssFaults& faults);
  GnssFaults faults() const;
  // Cycles written since play().
  long cycles_written() const { return written_.load(); }

  const std::filesystem::path& fifo() const { return fifo_; }
  std::string control(std::string_view command);

 private:
  void replay(GnssTrack track, int rate);
  bool ensure_open();
  void close_writer();

  std::filesystem::path root_;
  std::filesystem::path fifo_;
  int fd_ = -1;
  std::mutex write_mutex_;
  mutable std::mutex state_mutex_;
  std::condition_variable wake_;
  GnssFaults faults_;
  std::string track_name_;
  int rate_ = 1;
  bool stop_ = false;
  std::thread thread_;
  std::atomic<long> written_{0};
  std::unique_ptr<ControlServer> control_;
};

}  // namespace telhub::sim
