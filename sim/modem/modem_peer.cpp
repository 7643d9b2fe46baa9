/*
 * The simulated modem: a key/value state mirrored into an ini file, an AT command server on a
 * pseudo-terminal, and a one-line text control interface. The serve thread polls the terminal and
 * a wake pipe, cuts input into lines and passes each to answer(), which logs the command, copies
 * the knobs and picks the handler with the longest matching prefix while holding mutex_. The
 * handler then runs with the mutex released, because handlers read and change the state through
 * get() and set(), which take mutex_ again. The knobs then decide whether and how the reply
 * reaches the terminal: silent, echo, late, garbage, hold, flood or split. Every change to the
 * state rewrites the whole ini file.
 */
#include "modem/modem_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace telhub::sim {
namespace {

using namespace std::chrono_literals;

// Both table prefixes and incoming commands pass through this, so matching ignores case: "at+csq"
// finds "AT+CSQ".
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string line(std::string_view text) { return "\r\n" + std::string(text) + "\r\n"; }
// ok("+CSQ: 20,99") gives "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"; ok() gives only "\r\nOK\r\n".
std::string ok(std::string_view text = {}) { return (text.empty() ? std::string() : line(text)) + "\r\nOK\r\n"; }
const std::string kError = "\r\nERROR\r\n";

// EFS paths are stored in the same state map as keys with this prefix, so
// "/nv/item_files/ims/IMS_enable" lives under "Efs/nv/item_files/ims/IMS_enable".
constexpr std::string_view kEfsPrefix = "Efs";

// The texts between double quotes, in order.
std::vector<std::string> quoted(std::string_view text) {
  std::vector<std::string> out;
  // Quotes are taken in pairs, and the search resumes after each closing quote; an unpaired last
  // quote ends the scan. `at+efsrw=1,0,"/a","01"` gives {"/a", "01"}.
  for (size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open)) {
    const size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) break;
    out.emplace_back(text.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return out;
}

// The digits that follow prefix, up to the next character that is none.
std::string number_after(std::string_view text, size_t prefix) {
  std::string out;
  // number_after("at+nvrw=0,850", 10) gives "850"; with no digit at prefix the result is empty.
  for (size_t i = prefix; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) out += text[i];
  return out;
}

// Empty items are dropped, so "1,,2" gives {"1", "2"} and "" gives nothing.
std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

std::map<std::string, std::string> ModemPeer::default_state() {
  return {
      {"Imei", "861234567890123"}, {"Imsi", "460110123456789"},  {"Iccid", "89860012345678901234"},
      {"RegState", "1"},           {"DataCall", "1"},            {"Iface", "rmnet_data0"},
      {"Ipv4", "10.64.1.2"},       {"Dns1", "10.0.0.53"},        {"Dns2", "10.0.0.54"},
      {"Mcc", "460"},              {"Mnc", "11"},                {"CellId", "1234"},
      {"Tac", "99"},               {"Rsrp", "-95"},              {"Rssi", "-65"},
      {"Operator", "CHN-CT"},      {"FwVersion", "MDM9607.LE.1.0-TH01"}, {"Psrat", "FDD LTE"},
      {"Model", "TH-MDM9607"},     {"Manufacturer", "TelHub"},   {"HwVersion", "V1.0"},
      {"Number", "13800138000"},   {"SimLock", "0"},
      {"Csq", "20,99"},            {"Sn", "TH20220509A0001"},    {"Cfun", "1"},
      {"Nv850", "0001"},           {"Nv5596", "0000"},           {"Nvburs", "0"},
      {"Cgdcont", "1"},
      {std::string(kEfsPrefix) + "/nv/item_files/modem/mmode/ue_usage_setting", "01"},
      {std::string(kEfsPrefix) + "/nv/item_files/ims/IMS_enable", "00"},
  };
}

// A given state replaces the defaults entirely. The ini exists before the terminal does, and the
// table and the wake pipe are ready before the serve thread starts, which reads both.
ModemPeer::ModemPeer(std::filesystem::path root, bool control, std::optional<std::map<std::string, std::string>> state)
    : root_(std::move(root)), ini_(root_ / "sim" / "modem.ini"), state_(state.value_or(default_state())) {
  std::filesystem::create_directories(ini_.parent_path());
  {
    std::lock_guard lock(mutex_);
    write_ini_locked();
  }
  install_table();
  pty_ = std::make_unique<PtyEnd>(root_ / "dev" / "smd7");
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  thread_ = std::thread([this] { serve(); });
  if (control) {
    control_ = std::make_unique<ControlServer>(root_ / "sim" / "modem.sock",
                                               [this](std::string_view command) { return this->control(command); });
  }
}

// The control server goes first so no command arrives during teardown; the byte on the wake pipe
// ends the thread's poll at once instead of after its 200 ms timeout.
ModemPeer::~ModemPeer() {
  control_.reset();
  stop_.store(true);
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Caller holds mutex_. Writing a temporary file and renaming it over the ini lets a reader see
// either the old file or the new one whole; keys come out in map order.
void ModemPeer::write_ini_locked() const {
  std::string text = "[Modem]\n";
  for (const auto& [key, value] : state_) text += key + "=" + value + "\n";
  const std::filesystem::path tmp = ini_.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, ini_);
}

void ModemPeer::set(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  state_[key] = value;
  write_ini_locked();
}

void ModemPeer::unset(const std::string& key) {
  std::lock_guard lock(mutex_);
  state_.erase(key);
  write_ini_locked();
}

std::optional<std::string> ModemPeer::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = state_.find(key);
  if (it == state_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> ModemPeer::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void ModemPeer::rewrite() {
  std::lock_guard lock(mutex_);
  write_ini_locked();
}

void ModemPeer::set_knobs(const Knobs& knobs) {
  std::lock_guard lock(mutex_);
  knobs_ = knobs;
}

ModemPeer::Knobs ModemPeer::knobs() const {
  std::lock_guard lock(mutex_);
  return knobs_;
}

// Prefixes are stored in upper case; a later entry with the same length as an earlier match
// replaces it in answer(), because it compares with >=.
void ModemPeer::add_command(std::string prefix, Handler handler) {
  std::lock_guard lock(mutex_);
  table_.emplace_back(upper(prefix), std::move(handler));
}

std::vector<std::string> ModemPeer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void ModemPeer::clear_received() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

// The commands of the module SDK; the service's AT channel adds its own
// with add_command.
void ModemPeer::install_table() {
  // Gives the fallback when the key is absent, so replies still have a value with an incomplete
  // state.
  const auto value = [](ModemPeer& p, const char* key, const char* fallback) {
    return p.get(key).value_or(fallback);
  };
  add_command("AT+PSRAT", [value](ModemPeer& p, std::string_view) {
    return ok("+PSRAT:" + value(p, "Psrat", "NONE"));
  });
  add_command("AT+CPIN?", [value](ModemPeer& p, std::string_view) {
    const std::string sim = value(p, "Sim", "present");
    // These two replies carry no final OK, only the error line.
    if (sim == "absent") return line("+CME ERROR: SIM not inserted");
    if (sim == "busy") return line("+CME ERROR: SIM busy");
    return ok("+CPIN: " + value(p, "Cpin", "READY"));
  });
  // Everything between the first and the last quote is stored as the code list; the SimLock flag
  // is set afterwards, and each set() rewrites the ini.
  add_command("AT+SIMLOCKCFG=1,", [](ModemPeer& p, std::string_view command) {
    const size_t open = command.find('"');
    const size_t close = command.rfind('"');
    if (open == std::string_view::npos || close <= open) return kError;
    p.set("SimLockCodes", std::string(command.substr(open + 1, close - open - 1)));
    p.set("SimLock", "1");
    return ok();
  });
  add_command("AT+SIMLOCKCFG=0", [](ModemPeer& p, std::string_view) {
    p.set("SimLock", "0");
    return ok();
  });
  add_command("AT+SIMLOCKSTATE?", [value](ModemPeer& p, std::string_view) {
    if (value(p, "SimLock", "0") != "1") return ok("+SIMLOCKSTATE: UNLOCK");
    const std::string imsi = value(p, "Imsi", "");
    std::istringstream codes(value(p, "SimLockCodes", ""));
    // A non-empty code that begins the IMSI is enough: codes "46003,46011" with IMSI
    // 460110123456789 give VALID SIM.
    for (std::string code; std::getline(codes, code, ',');) {
      if (!code.empty() && imsi.starts_with(code)) return ok("+SIMLOCKSTATE: VALID SIM");
    }
    return ok("+SIMLOCKSTATE: INVALID SIM");
  });
  add_command("AT+CNUM", [](ModemPeer& p, std::string_view) {
    const auto number = p.get("Number");
    if (!number) return ok();
    return ok("+CNUM: \"\",\"" + *number + "\",129");
  });
  add_command("AT+CGMM", [value](ModemPeer& p, std::string_view) { return ok("+CGMM: " + value(p, "Model", "")); });
  add_command("AT+CGMI", [value](ModemPeer& p, std::string_view) {
    return ok("+CGMI: " + value(p, "Manufacturer", ""));
  });
  add_command("AT+SFHW", [value](ModemPeer& p, std::string_view) {
    return ok("HardwareVersion: " + value(p, "HwVersion", ""));
  });

  // The service's AT channel.
  add_command("AT+CSQ", [value](ModemPeer& p, std::string_view) { return ok("+CSQ: " + value(p, "Csq", "99,99")); });
  add_command("AT+LCTSN=0,5", [](ModemPeer& p, std::string_view) {
    const auto sn = p.get("Sn");
    return sn ? ok("+LCTSN:\"" + *sn + "\"") : kError;
  });
  add_command("AT+CFUN=0", [](ModemPeer& p, std::string_view) {
    {
      std::lock_guard lock(p.mutex_);
      // Only the first CFUN=0 saves RegState, so a second one cannot save the "0" it wrote itself;
      // a missing RegState is saved as "1".
      if (!p.reg_state_before_airplane_) {
        const auto it = p.state_.find("RegState");
        p.reg_state_before_airplane_ = it != p.state_.end() ? it->second : "1";
      }
    }
    p.set("Cfun", "0");
    p.set("RegState", "0");
    return ok();
  });
  add_command("AT+CFUN=1", [](ModemPeer& p, std::string_view) {
    std::optional<std::string> before;
    {
      std::lock_guard lock(p.mutex_);
      // Taking the saved value clears it, so a second CFUN=1 restores nothing; without a saved
      // value RegState is left as it is.
      before = std::exchange(p.reg_state_before_airplane_, std::nullopt);
    }
    p.set("Cfun", "1");
    if (before) p.set("RegState", *before);
    return ok();
  });
  add_command("AT+RESET", [](ModemPeer&, std::string_view) { return ok(); });
  // NV items: at+nvrw=0,<item> reads, at+nvrw=1,<item>,"<value>" writes.
  add_command("AT+NVRW=0,", [](ModemPeer& p, std::string_view command) {
    // 10 is the length of "AT+NVRW=0,": "at+nvrw=0,850" reads key "Nv850" and answers +NVRW:"0001"
    // with the default state; an unknown item answers ERROR.
    const auto v = p.get("Nv" + number_after(command, 10));
    return v ? ok("+NVRW:\"" + *v + "\"") : kError;
  });
  add_command("AT+NVRW=1,", [](ModemPeer& p, std::string_view command) {
    const std::string item = number_after(command, 10);
    const std::vector<std::string> values = quoted(command);
    // A write needs writes allowed, an item number and exactly one quoted value.
    if (p.knobs().refuse_writes || item.empty() || values.size() != 1) return kError;
    p.set("Nv" + item, values[0]);
    return ok();
  });
  // EFS files: at+efsrw=0,0,"<path>" reads, at+efsrw=1,0,"<path>","<value>" writes.
  add_command("AT+EFSRW=0,", [](ModemPeer& p, std::string_view command) {
    const std::vector<std::string> args = quoted(command);
    if (args.size() != 1) return kError;
    // Reading needs exactly one quoted path; a path not in the state answers ERROR.
    const auto v = p.get(std::string(kEfsPrefix) + args[0]);
    return v ? ok("+EFSRW:" + *v) : kError;
  });
  add_command("AT+EFSRW=1,", [](ModemPeer& p, std::string_view command) {
    const std::vector<std::string> args = quoted(command);
    if (p.knobs().refuse_writes || args.size() != 2) return kError;
    p.set(std::string(kEfsPrefix) + args[0], args[1]);
    return ok();
  });
  add_command("AT+NVBURS=2", [value](ModemPeer& p, std::string_view) {
    return ok("nvburs: " + value(p, "Nvburs", "1"));
  });
  add_command("AT+NVBURS=0", [](ModemPeer& p, std::string_view) {
    if (p.knobs().refuse_writes) return kError;
    p.set("Nvburs", "0");
    return ok();
  });
  add_command("AT+CGDCONT?", [value](ModemPeer& p, std::string_view) {
    std::string lines;
    // One +CGDCONT line per listed context; an empty list answers only the final OK.
    for (const std::string& context : split_list(value(p, "Cgdcont", ""))) {
      lines += "\r\n+CGDCONT: " + context + ",\"IPV4V6\",\"ctnet\",\"0.0.0.0\",0,0,0,0";
    }
    return lines + "\r\n\r\nOK\r\n";
  });
  // Deleting a context removes every entry of that number.
  add_command("AT+CGDCONT=", [value](ModemPeer& p, std::string_view command) {
    // 11 is the length of "AT+CGDCONT=": "at+cgdcont=2" turns "1,2,2" into "1". Queries do not
    // reach here, since "AT+CGDCONT?" does not start with this prefix.
    const std::string context = number_after(command, 11);
    if (p.knobs().refuse_writes || context.empty()) return kError;
    std::string kept;
    for (const std::string& c : split_list(value(p, "Cgdcont", ""))) {
      if (c != context) kept += (kept.empty() ? "" : ",") + c;
    }
    p.set("Cgdcont", kept);
    return ok();
  });
}

// The held replies are taken under the mutex but written after it is released; with nothing held
// nothing is written.
void ModemPeer::release_held() {
  std::string held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  if (!held.empty()) pty_->write(held);
}

void ModemPeer::serve() {
  std::string pending;
  while (!stop_.load()) {
    pollfd fds[2] = {{pty_->fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The 200 ms timeout lets the loop see stop_; a failed poll is simply tried again.
    if (::poll(fds, 2, 200) < 0) continue;
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const std::string bytes = pty_->read_some(0ms);
    pending += bytes;
    // A line ends at either CR or LF, so "AT\r\n" yields "AT" and then an empty command between
    // the two, which is skipped.
    for (size_t end = pending.find_first_of("\r\n"); end != std::string::npos; end = pending.find_first_of("\r\n")) {
      const std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!command.empty()) answer(command);
    }
    // A partial line that grows past 4096 bytes without an end is thrown away.
    if (pending.size() > 4096) pending.clear();
  }
}

void ModemPeer::answer(const std::string& command) {
  Knobs knobs;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    received_.push_back(command);
    knobs = knobs_;
    const std::string key = upper(command);
    // Longest prefix wins: "AT+SIMLOCKCFG=1,x" matches only the longer SIMLOCKCFG entry, and
    // "at+nvrw=0,850" matches "AT+NVRW=0,".
    size_t best = 0;
    for (const auto& [prefix, h] : table_) {
      if (prefix.size() >= best && key.starts_with(prefix)) {
        best = prefix.size();
        handler = h;
      }
    }
  }
  // The handler runs even under the silent knob, so its state changes happen whether or not a
  // reply is sent; no matching prefix answers ERROR.
  std::string reply = handler ? handler(*this, command) : kError;
  if (knobs.silent) return;
  if (knobs.echo) {
    pty_->write(command + "\r\n");
    // The answer only once the reader has taken the echo, as a chunk of its
    // own (a reader that never comes is waited for half a second).
    // The terminal shows written bytes a moment later: first wait for them
    // to show (a fast reader may have taken them by then), then for them to go.
    for (int i = 0; i < 20 && pty_->unread_by_terminal() == 0; ++i) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 500 && pty_->unread_by_terminal() > 0; ++i) std::this_thread::sleep_for(1ms);
  }
  if (knobs.late.count() > 0) std::this_thread::sleep_for(knobs.late);
  // The length is given explicitly; the garbage replaces the whole reply.
  if (knobs.garbage) reply = std::string("\x01\x7f#~garbage\xfe\r\n", 14);
  // The echo goes out in the same write as the reply.
  if (knobs.echo_joined) reply = command + "\r\n" + reply;
  // Held replies pile up in held_ until the "release" control command writes them all at once.
  if (knobs.hold) {
    std::lock_guard lock(mutex_);
    held_ += reply;
    return;
  }
  if (knobs.flood) pty_->write(std::string(1024, 'Z'));
  const size_t cut = reply.rfind("OK");
  // The first write ends just after the 'O' of the last OK and the rest follows 150 ms later:
  // "\r\nOK\r\n" goes out as "\r\nO", then "K\r\n". A reply without OK is written whole.
  if (knobs.split && cut != std::string::npos) {
    pty_->write(reply.substr(0, cut + 1));
    std::this_thread::sleep_for(150ms);
    pty_->write(reply.substr(cut + 1));
  } else {
    pty_->write(reply);
  }
}

std::string ModemPeer::control(std::string_view command) {
  const std::vector<std::string> w = words(command);
  if (w.empty()) return "error empty command";
  if (w[0] == "set" && w.size() >= 3) {
    std::string v = w[2];
    // The words after the key are joined with single spaces, so "set Psrat FDD LTE" stores "FDD
    // LTE".
    for (size_t i = 3; i < w.size(); ++i) v += " " + w[i];
    set(w[1], v);
    return "ok";
  }
  if (w[0] == "unset" && w.size() == 2) {
    unset(w[1]);
    return "ok";
  }
  if (w[0] == "get" && w.size() == 2) return get(w[1]).value_or("none");
  if (w[0] == "rewrite" && w.size() == 1) {
    rewrite();
    return "ok";
  }
  if (w[0] == "received" && w.size() == 1) {
    std::string out;
    // Commands are joined with " | ", oldest first.
    for (const std::string& c : received()) out += (out.empty() ? "" : " | ") + c;
    return out.empty() ? "none" : out;
  }
  if (w[0] == "release" && w.size() == 1) {
    release_held();
    return "ok";
  }
  if (w[0] == "knob" && w.size() >= 2) {
    // The current knobs are copied, one is changed and the copy is stored back.
    Knobs k = knobs();
    if (w[1] == "late" && w.size() == 3) {
      try {
        // A value that is not a number makes stol throw, which becomes the error reply.
        k.late = std::chrono::milliseconds(std::stol(w[2]));
      } catch (const std::exception&) {
        return "error late takes milliseconds";
      }
    } else if (w[1] == "echo" && w.size() == 3 && w[2] == "joined") {
      // "echo joined" switches plain echo off, and "echo on|off" clears joined, so at most one
      // echo mode is active.
      k.echo = false;
      k.echo_joined = true;
    } else if (w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
      const bool on = w[2] == "on";
      if (w[1] == "silent") k.silent = on;
      else if (w[1] == "split") k.split = on;
      else if (w[1] == "garbage") k.garbage = on;
      else if (w[1] == "flood") k.flood = on;
      else if (w[1] == "echo") {
        k.echo = on;
        k.echo_joined = false;
      }
      else if (w[1] == "refuse-writes") k.refuse_writes = on;
      else if (w[1] == "hold") k.hold = on;
      else return "error unknown knob " + w[1];
    } else {
      return "error usage: knob silent|split|garbage|flood|echo|refuse-writes|hold on|off, knob echo joined, "
             "knob late MS";
    }
    set_knobs(k);
    return "ok";
  }
  if (w[0] == "state" && w.size() == 1) {
    std::string out;
    for (const auto& [key, value] : state()) {
      std::string v = value;
      // Spaces become underscores so every pair stays one word of the line; the knobs follow as 0
      // or 1, and echo as "joined" when that mode is on.
      std::replace(v.begin(), v.end(), ' ', '_');
      out += (out.empty() ? "" : " ") + key + "=" + v;
    }
    const Knobs k = knobs();
    out += " silent=" + std::to_string(k.silent) + " split=" + std::to_string(k.split) +
           " late=" + std::to_string(k.late.count()) + " garbage=" + std::to_string(k.garbage) +
           " flood=" + std::to_string(k.flood) + " echo=" + (k.echo_joined ? std::string("joined") : std::to_string(k.echo)) +
           " refuse-writes=" + std::to_string(k.refuse_writes) + " hold=" + std::to_string(k.hold);
    return out;
  }
  return "error unknown command: " + std::string(command);
}

}  // namespace telhub::sim
