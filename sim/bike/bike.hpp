#pragma once
// The software-in-the-loop bike: one object owning the pseudo-terminals
// behind <root>/dev/ttyHSL1 (the lock controller, relaying to the motor
// controller, display and battery) and <root>/dev/ttyHSL2 (the MCU with the
// BLE module), with the bike's nodes as objects and fault knobs per line.
//
// The wire is modelled: a byte takes 10 bit times at the line's speed in
// both directions (the speed the box set on its port, or one set with
// `baud`; 0 is an instant wire). Everything that crosses a line is logged,
// decoded and timed.
//
// Behind the lock controller sit the motor controller (1), the display (3)
// and the battery (5), each answering its keys from a value table. The motor
// controller keeps the lock and the light, which follow the box's 0x011A and
// 0x0119 commands, and answers the app's display-control and display-status
// keys (0xF105, 0xF106). A ride (off until started) moves speed, cadence,
// odometer and state of charge along a repeating two-minute round; a locked
// bike stands.
//
// Control (one line in, one line out; also <root>/sim/bike.sock):
//   send <port> <hex>                    bytes on the wire now
//   answer <node> <key> <hex>|silent|table  a node's reply data for a key
//                                        (wrong or short data), none at all,
//                                        or its own table's again
//   fault <port> garbage <n>             n random bytes on the wire now
//   fault <port> stall <after> <ms>      each frame pauses ms after `after` bytes
//   fault <port> badcrc|noend|biglen     each frame with a wrong CRC / without
//                                        its 03 / with a data length over 255
//   fault <port> delay <ms>              every frame leaves ms later
//   fault <port> late <ms>               replies leave ms after their request
//   fault <port> reorder|duplicate       frames swapped in pairs / sent twice
//   fault <port> split <ms>              each frame sent in two halves, ms apart
//   fault <port> clear                   no faults
//   baud <port> <rate>|0|port            line speed (0: instant; port: the box's)
//   wait <port> <hex-prefix> <ms>        the next unit from the box starting so
//   log <port>                           writes <root>/sim/bike-<port>.log
//   state                                one line of key=value (lines, nodes,
//                                        bike.locked/light/speed/cadence/odo/soc/ride)
//   node <n> silent on|off               the node answers nothing
//   node <n> late <ms>                   its replies leave ms after the request
//   node <n> to <m>|asker                its replies go to node m (wrong node)
//   node <n> stray <hex>|off             these bytes go out first whenever the
//                                        node gets a lock or light command
//   node 1 ride on|off                   the ride moves on or stands still
//   app <key> [<hex>|-] [<dst>]          a frame from the app (node 4) to dst
//                                        (default 6) on ttyHSL2; the answer
//                                        is the box's next BLE package, decoded
//                                        (to another node: "ok sent")
//
// The MCU (node 7) sits on ttyHSL2. It answers the box's polls (0xF413 BLE
// version, 0xF402 voltage big-endian and charging, 0xF404 main battery),
// reports its MAC (0xF414) once the box first speaks, keeps the ACC line
// (0xF403: data byte 0), and carries the BLE module's '^' frames: the MAC
// query (0x0A), the phone's messages (0x09, both ways), disconnect (0xA2),
// reboot (0x54 02), device status (0x02, echoed) and the watchdog (0xFF: time-
// out, enable, ping, disable; a silence of the time-out in seconds times the
// scale while armed counts one expiry).
//   node 7 short <key>|off               the answer to key one data byte short
//   node 7 late <key> <ms>               the answer to key leaves ms late
//                                        (silent keys: answer 7 <key> silent)
//   node 7 voltage <v> [<charging>]      what 0xF402 reports
//   node 7 mac <hex12>|silent            the module's MAC / no MAC answers
//   node 7 badcrc on|off                 the MCU's frames with a wrong CRC
//   node 7 link on|off                   the phone's BLE link
//   node 7 phone <hex>                   a phone message (0x09) to the box now
//   node 7 status on|off                 device status answered or not
//   node 7 wdt-scale <factor>            the watchdog's seconds scaled (0.01..100)
//   node 7 app-silent|app-wrong|app-big on|off  the application's answers to
//                                        the update's check (5E 00 07 20 01 ..,
//                                        answered 0xB0) and switch (.. 54 01 ..,
//                                        answered 0xD4, then the bootloader):
//                                        none / a wrong command byte / 70 bytes
//   node 7 dfu-...                       the bootloader's knobs (dfu_target.hpp)
// `state` adds mcu.acc, mcu.acc_cmds, mcu.wdt (armed/off), mcu.wdt_timeout,
// mcu.pings, mcu.expiries, mcu.link, mcu.mac, mcu.reboots, mcu.disconnects,
// mcu.forwarded, mcu.status, mcu.app_checks, mcu.app_resets (0C C0 heard by
// the application), and dfu.* (dfu_target.hpp).
// Ports are ttyHSL1 and ttyHSL2; nodes and keys are hex (1, 3, 5, 7, 8; F41B).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/control_socket.hpp"
#include "common/pty_end.hpp"
#include "dfu_target.hpp"

namespace telhub::sim::bike {

using Bytes = std::string;
using Clock = std::chrono::steady_clock;

// The bus frame as the bike builds it (its own CRC code, not the box's).
uint16_t crc16_ccitt(std::string_view bytes);
Bytes make_frame(uint8_t dst, uint8_t src, uint16_t key, std::string_view data);
bool frame_valid(std::string_view frame);
std::string to_hex(std::string_view bytes);
// Hex digits with optional blanks; throws std::invalid_argument on anything else.
Bytes from_hex(std::string_view text);

// What the peer does to the frames it sends on one line.
struct Faults {
  size_t stall_after = 0;
  int stall_ms = 0;
  bool badcrc = false;
  bool noend = false;
  bool biglen = false;
  int delay_ms = 0;
  int late_ms = 0;
  bool reorder = false;
  bool duplicate = false;
  int split_ms = 0;
  std::string describe() const;
};

// One serial line of the bike: its pseudo-terminal, the two directions of the
// wire, the log, and the units (frames, BLE packages, '^' frames, garbage)
// that came from the box.
class Line {
 public:
  using Consumer = std::function<void(const Bytes& unit)>;

  Line(std::string name, const std::filesystem::path& link, Clock::time_point epoch);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  const std::string& name() const { return name_; }
  // Starts the reader and writer threads; consumer gets each unit from the box.
  void start(Consumer consumer);
  // Stops and joins them (the destructor does too).
  void stop();
  // With a raw consumer, bytes from the box go to it as they arrive on the
  // wire, uncut (the BLE bootloader's SLIP frames); nullptr: units again.
  void set_raw(Consumer raw);

  // Queues a frame for the wire, faults applied; a reply also waits out
  // `late`, and the frame leaves `extra` later still.
  void send_frame(Bytes frame, bool reply, std::chrono::milliseconds extra = std::chrono::milliseconds(0));
  // Bytes on the wire as they are, no faults (garbage, raw sends).
  void send_raw(Bytes bytes);
  // Waits until everything queued has left.
  bool drain(std::chrono::milliseconds timeout);

  // The next unit from the box starting with prefix, since the last wait.
  std::optional<Bytes> wait(std::string_view prefix, std::chrono::milliseconds timeout);
  // Writes the log to path.
  void write_log(const std::filesystem::path& path) const;

  // 0: instant; -1: the speed the box set on its port.
  void set_baud(int baud);
  int effective_baud() const;
  void set_faults(const Faults& faults);
  Faults faults() const;
  size_t units_in() const;
  size_t units_out() const;
  // Bytes that crossed the wire from the box and to it.
  size_t bytes_in() const;
  size_t bytes_out() const;

 private:
  struct Outgoing {
    Clock::time_point ready;
    uint64_t sequence;
    Bytes bytes;
    std::vector<std::pair<size_t, std::chrono::milliseconds>> pauses;  // after byte i, pause
    bool logged_as_frame;
  };

  void read_loop();
  void write_loop();
  void cut_units(Clock::time_point now, bool flush);
  void deliver(const Bytes& unit, Clock::time_point at);
  void log(const char* direction, const Bytes& bytes, Clock::time_point at);
  Clock::duration byte_time() const;
  void enqueue(Outgoing item);

  std::string name_;
  PtyEnd pty_;
  Clock::time_point epoch_;
  Consumer consumer_;
  Consumer raw_;  // under mutex_

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int baud_ = -1;
  Faults faults_;
  // incoming
  Bytes pending_;                        // bytes not yet cut into units
  Clock::time_point pending_last_{};     // arrival of the last pending byte
  Clock::time_point line_in_free_{};
  Clock::duration in_byte_time_{};
  std::deque<Bytes> received_;           // units not yet matched by wait()
  size_t units_in_ = 0;
  // outgoing
  std::vector<Outgoing> queue_;
  std::optional<Outgoing> held_;         // reorder: waiting for its partner
  uint64_t sequence_ = 0;
  bool writing_ = false;
  size_t units_out_ = 0;
  size_t bytes_in_ = 0;
  size_t bytes_out_ = 0;
  // the log
  std::vector<std::string> log_;

  int wake_[2] = {-1, -1};
  std::thread reader_;
  std::thread writer_;
};

// What the ride shows at a moment: speed in 0.1 km/h, cadence in rpm,
// odometer in metres, state of charge in percent, powers in watts.
struct RideReadings {
  uint16_t speed = 0;
  uint8_t cadence = 0;
  uint32_t odo = 0;
  uint8_t soc = 0;
  uint16_t motor_power = 0;
  uint16_t human_power = 0;
};

// The ride's readings after `seconds` of riding: a repeating 120-s round of
// starting, cruising, slowing and standing, from an odometer of 0x12345 m
// and a charge of 87 %, which drops one percent every 250 m (not below 5).
RideReadings ride_at(double seconds);

// The ride's clock: it runs while the ride is on and the bike unlocked.
class Ride {
 public:
  void set_on(bool on);
  void set_locked(bool locked);
  bool on() const;
  // The readings now; a standing bike shows no speed, cadence or power.
  RideReadings readings() const;

 private:
  double seconds_locked() const;  // under mutex_
  mutable std::mutex mutex_;
  bool on_ = false;
  bool locked_ = false;
  double banked_ = 0;      // seconds ridden before the last start
  Clock::time_point since_{};
};

// A node of the bike behind the lock controller: a table of replies by key,
// overridden per key by `answer`.
class Node {
 public:
  explicit Node(uint8_t address) : address_(address) {}
  virtual ~Node() = default;

  // Where and when a node's replies go, and what it puts on the line first.
  struct Routing {
    std::optional<uint8_t> to;        // instead of the asker
    std::chrono::milliseconds late{0};
    std::optional<Bytes> stray;       // before the reply to a lock or light command
  };

  uint8_t address() const { return address_; }
  // The reply data for a request, or nothing (silent, unknown key). The node
  // acts on the request first (a command changes its state).
  std::optional<Bytes> reply(uint16_t key, std::string_view request_data);
  // Sets (data) or silences (nullopt) the reply to a key.
  void set_answer(uint16_t key, std::optional<Bytes> data);
  // Forgets that, so the node's own table answers again.
  void clear_answer(uint16_t key);
  // A value of the node's own table.
  void set_value(uint16_t key, Bytes data);
  Routing routing() const;
  // node <n> <knob> [args]; the answer line.
  virtual std::string knob(const std::vector<std::string>& words);
  virtual std::string describe() const;

 protected:
  // The node's own answer to a request, under mutex_.
  virtual std::optional<Bytes> respond(uint16_t key, std::string_view request_data);

  mutable std::mutex mutex_;
  std::map<uint16_t, Bytes> table_;
  std::map<uint16_t, std::optional<Bytes>> answers_;
  bool silent_ = false;
  Routing routing_;

 private:
  uint8_t address_;
};

// The motor controller: the ride's live values, the lock and the light.
class Motor : public Node {
 public:
  explicit Motor(Ride& ride);
  std::string knob(const std::vector<std::string>& words) override;
  bool locked() const;
  bool light() const;

 protected:
  std::optional<Bytes> respond(uint16_t key, std::string_view request_data) override;

 private:
  Ride& ride_;
  bool locked_ = false;
  bool light_ = false;
  uint8_t support_level_ = 3;
};

// The battery: charge, voltage, current, temperature and capacity of the ride.
class Battery : public Node {
 public:
  explicit Battery(const Ride& ride);

 protected:
  std::optional<Bytes> respond(uint16_t key, std::string_view request_data) override;

 private:
  const Ride& ride_;
};

// CRC-16/ARC, the MCU's '^' frames' own (not the box's code).
uint16_t crc16_arc(std::string_view bytes);
// 5E 00 L command payload CRC (high byte first).
Bytes make_mcu_frame(uint8_t command, std::string_view payload);
bool mcu_frame_valid(std::string_view frame);

// The MCU with the BLE module (node 7).
class Mcu : public Node {
 public:
  Mcu();
  std::string knob(const std::vector<std::string>& words) override;
  std::string describe() const override;

  // What the MCU does with a unit from the box: the frames it sends back
  // (each with its delay).
  struct Out {
    Bytes bytes;
    std::chrono::milliseconds late{0};
    bool frame = true;  // a bus frame (the line's faults apply)
  };
  std::vector<Out> on_unit(const Bytes& unit);
  // The phone's message as the MCU sends it.
  Bytes phone_frame(std::string_view data) const;
  void set_link(bool on);
  // mcu.* items of `state`.
  std::string state();
  // The bootloader behind the MCU (its knobs are node 7's dfu-* knobs).
  void set_dfu(DfuTarget* dfu) { dfu_ = dfu; }
  // True once after the application accepted the switch to the bootloader.
  bool take_boot_request();

 protected:
  std::optional<Bytes> respond(uint16_t key, std::string_view request_data) override;

 private:
  void tick(Clock::time_point now);  // under mutex_: counts expiries
  Bytes seal(Bytes frame) const;      // under mutex_: badcrc applied

  bool announced_ = false;
  int acc_ = 0;
  int acc_commands_ = 0;
  uint16_t voltage_ = 400;
  uint8_t charging_ = 0;
  Bytes mac_;
  bool mac_silent_ = false;
  bool badcrc_ = false;
  bool link_ = false;
  bool status_on_ = true;
  int reboots_ = 0;
  int disconnects_ = 0;
  int forwarded_ = 0;
  int statuses_ = 0;
  Bytes last_forward_;
  std::map<uint16_t, int> late_;
  std::map<uint16_t, bool> short_;
  // the watchdog
  bool armed_ = false;
  unsigned timeout_ = 0;
  double scale_ = 1.0;
  int pings_ = 0;
  int expiries_ = 0;
  Clock::time_point last_ping_{};
  // the application side of a BLE update
  DfuTarget* dfu_ = nullptr;
  bool app_silent_ = false;
  bool app_wrong_ = false;
  bool app_big_ = false;
  bool boot_request_ = false;
  int app_checks_ = 0;
  int app_resets_ = 0;
};

class Bike {
 public:
  // Creates <root>/dev/ttyHSL1 and ttyHSL2; with a control socket, also
  // <root>/sim/bike.sock.
  // With ride, the ride starts at once (the program's default).
  explicit Bike(const std::filesystem::path& root, bool control_socket = true, bool ride = false);
  ~Bike();
  Bike(const Bike&) = delete;
  Bike& operator=(const Bike&) = delete;

  // One control command, one answer line.
  std::string command(std::string_view line);

  Line& line(std::string_view name);
  Node& node(uint8_t address);
  DfuTarget& dfu() { return *dfu_; }
  // The chip restarts into its bootloader now (as after an accepted switch).
  void enter_bootloader();
  const std::filesystem::path& root() const { return root_; }

 private:
  void on_lock_line(const Bytes& unit);
  void on_mcu_line(const Bytes& unit);
  std::string fault(Line& line, const std::vector<std::string>& words);
  std::string state() const;
  std::string app(const std::vector<std::string>& words);

  std::filesystem::path root_;
  Clock::time_point epoch_;
  Ride ride_;
  std::map<uint8_t, std::unique_ptr<Node>> nodes_;
  Motor* motor_ = nullptr;
  Mcu* mcu_ = nullptr;
  std::unique_ptr<DfuTarget> dfu_;
  std::unique_ptr<Line> lock_line_;
  std::unique_ptr<Line> mcu_line_;
  std::unique_ptr<ControlServer> control_;
};

}  // namespace telhub::sim::bike
