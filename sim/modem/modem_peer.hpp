#pragma once
// The simulated modem: the peer's end of the AT port (<root>/dev/smd7),
// answering from a command table, and the modem's state in
// <root>/sim/modem.ini, which the service's QMI and data-call substitutes
// read. Usable from tests as a library; telhub-modem-peer runs it for the
// demo with its control socket <root>/sim/modem.sock.
#include <atomic>
#include <chrono>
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

namespace telhub::sim {

class ModemPeer {
 public:
  // Fault knobs, applied to every answer.
  struct Knobs {
    bool silent = false;                       // no answer at all
    bool split = false;                        // the answer in two writes, cut inside its last "OK" ("O", then "K")
    std::chrono::milliseconds late{0};         // the answer only after this pause
    bool garbage = false;                      // bytes that are no answer instead of the answer
    bool flood = false;                        // 1 KiB of noise before the answer
    bool echo = false;                         // the command echoed first, in a write of its own
    bool echo_joined = false;                  // the command echoed in the same write as the answer
    bool refuse_writes = false;                // NV, EFS and context-list writes answered "ERROR", nothing kept
    bool hold = false;                         // answers kept back until release_held()
  };

  // A command's answer, given the peer and the command line (without CR LF).
  using Handler = std::function<std::string(ModemPeer& peer, std::string_view command)>;

  // Links <root>/dev/smd7 to a new pseudo-terminal, writes modem.ini from
  // `state` (the defaults below when not given) and starts answering. With
  // control true it also listens on <root>/sim/modem.sock.
  explicit ModemPeer(std::filesystem::path root, bool control = false,
                     std::optional<std::map<std::string, std::string>> state = std::nullopt);
  ~ModemPeer();
  ModemPeer(const ModemPeer&) = delete;
  ModemPeer& operator=(const ModemPeer&) = delete;

  // A registered box with a working data call, an LTE cell and a SIM, whose
  // NV items and EFS files hold what the service expects.
  //
  // The AT port answers from the same state: "Csq" ("rssi,ber"), "Sn" (the
  // module serial number), "Nv<item>" (NV items, e.g. Nv850), "Efs<path>"
  // (EFS files, e.g. Efs/nv/item_files/ims/IMS_enable), "Nvburs" (the NV
  // backup setting), "Cgdcont" (the PDP context numbers listed, comma
  // separated, repeats allowed). Writes change the state and so stay across
  // restarts of the service. "AT+CFUN=0" sets RegState to 0 (airplane mode,
  // "Cfun=0"), "AT+CFUN=1" restores the RegState it had.
  static std::map<std::string, std::string> default_state();

  // The modem's state: each change rewrites modem.ini whole (by rename).
  void set(const std::string& key, const std::string& value);
  void unset(const std::string& key);
  std::optional<std::string> get(const std::string& key) const;
  std::map<std::string, std::string> state() const;
  // Rewrites modem.ini with the same content (a rewrite the SDK must filter).
  void rewrite();

  void set_knobs(const Knobs& knobs);
  Knobs knobs() const;

  // Adds a command: lines starting with prefix (compared without case) are
  // answered by handler. The longest matching prefix wins; of equal ones
  // the one added last, so a later table can replace an answer.
  void add_command(std::string prefix, Handler handler);

  // Writes the answers kept back while the hold knob was on, in order.
  void release_held();

  // Command lines received so far, in order.
  std::vector<std::string> received() const;
  void clear_received();

  const std::filesystem::path& ini_path() const { return ini_; }
  const PtyEnd& port() const { return *pty_; }

  // One control-socket command, one answer line (what the socket runs).
  std::string control(std::string_view command);

 private:
  void serve();
  void answer(const std::string& command);
  void write_ini_locked() const;
  void install_table();

  std::filesystem::path root_;
  std::filesystem::path ini_;
  std::unique_ptr<PtyEnd> pty_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> state_;
  Knobs knobs_;
  std::vector<std::pair<std::string, Handler>> table_;
  std::vector<std::string> received_;
  std::string held_;
  std::optional<std::string> reg_state_before_airplane_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::unique_ptr<ControlServer> control_;
};

}  // namespace telhub::sim
