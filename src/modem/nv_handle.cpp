/*
 * Runs AT commands on the modem's AT port and uses them to query the module and to keep its NV
 * items and EFS files at set values. exchange opens a port session, drains stale input, writes one
 * command and reads until a chunk that is not the echo arrives; exec_at and exec_at_timeout wrap
 * it for every query here. The NV and EFS checks are driven by tables: each NvItemCheck pairs a
 * read command and a write command with the marker the correct value shows, and check_nv_item
 * reads it, then writes and reads back up to three times. nv_check_loop runs the checks in a fixed
 * order on the detached thread that check_default_nv starts, and reboots when a repair was
 * written. Every wait goes through the platform steady clock.
 */
#include "modem/nv_handle.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "common/log_channel.hpp"
#include "common/zavo_common.hpp"
#include "config/iot_config.hpp"
#include "modem/at_port.hpp"
#include "modem/at_reply.hpp"
#include "platform/clock.hpp"

namespace {

using namespace std::chrono_literals;
using telhub::modem::AtPort;
namespace at_reply = telhub::modem::at_reply;
using at_reply::NvRead;

// The wait exec_at gives each read of the port; exec_at_timeout passes its own wait instead.
constexpr auto kAnswerWait = 2s;
// Used only in log lines; the port itself comes from AtPort::smd7().
constexpr const char* kAtDevice = "/dev/smd7";

// Zero-byte reads in a row after which a port that says it is readable is
// taken as hung up, so that the lock is never held in a spin.
constexpr int kEmptyReadsMax = 8;

// Views a buffer up to its terminator. Callers zero-fill their buffers, so a reply that a failed
// exchange never touched reads as empty.
std::string_view text_of(const char* buffer) { return {buffer, std::strlen(buffer)}; }

// One exchange under the port's lock: drop what is pending, write the
// command once, then read chunk by chunk, each after a wait of `wait`. The
// echo of the command is kept and read past; the first other chunk is the
// answer. The text is always terminated; a full buffer ends the reading.
int exchange(const char* function, const char* command, char* response, int size, std::chrono::milliseconds wait,
             bool log_expired_wait) {
  // Returning 0 here makes every caller's "< 1" or "< 2" test count the call as failed; a size
  // below 1 would leave no room for the terminator.
  if (command == nullptr || response == nullptr || size < 1) {
    mlog(0, "%d/%s --\n", __LINE__, function);
    return 0;
  }
  AtPort::Session session = AtPort::smd7().open();
  // A failed open returns before anything is written, and response keeps whatever the caller put
  // there.
  if (!session.is_open()) {
    mlog(0, "%d/%s -- open[%s] failed\n", __LINE__, function, kAtDevice);
    return 0;
  }
  // A late answer to an earlier command must not pass as this one's.
  session.drain();
  // Kept as a view so that each chunk read can be compared with the command's echo.
  const std::string_view line(command);
  // Kept because it is the return value when no chunk is ever read.
  const ssize_t written = session.write_once(line);
  if (written < 0) {
    mlog(0, "%d/%s -- write[%s] failed\n", __LINE__, function, command);
    return 0;
  }

  // One byte is held back for the terminator: for size 512 the capacity is 511, so response[fill +
  // n] is at most response[511].
  const size_t capacity = static_cast<size_t>(size) - 1;
  size_t fill = 0;
  response[0] = '\0';
  // -1 marks "nothing read yet", so the return falls back to the byte count written.
  ssize_t last_read = -1;
  int empty_reads = 0;
  // The loop ends on a full buffer, a wait that does not report readable, a read error,
  // kEmptyReadsMax empty reads in a row, or the first chunk that is not the echo.
  for (;;) {
    if (fill >= capacity) break;
    const AtPort::Wait waited = session.wait_readable(wait);
    if (waited != AtPort::Wait::Readable) {
      // Only exec_at_timeout asks for this log line; exec_at ends the wait silently.
      if (waited == AtPort::Wait::TimedOut && log_expired_wait) mlog(0, "%d/%s --%s---\n", __LINE__, function, command);
      break;
    }
    // The check at the top of the loop keeps capacity - fill above zero, so each read has room and
    // stays inside the buffer.
    const ssize_t n = session.read_some(response + fill, capacity - fill);
    if (n < 0) break;
    if (n == 0) {
      // The counter is reset after any chunk that carries data, so only consecutive empty reads
      // count toward the limit.
      if (++empty_reads >= kEmptyReadsMax) break;
      continue;
    }
    empty_reads = 0;
    last_read = n;
    const std::string_view chunk(response + fill, static_cast<size_t>(n));
    // Terminating after each chunk leaves the answer readable directly behind the kept echo. For
    // example, a 15-byte echo fills bytes 0 to 14, a 6-byte answer lands at 15 to 20, and the
    // terminator goes at 21.
    response[fill + static_cast<size_t>(n)] = '\0';
    // Only echo chunks advance fill, so the next read appends after them. The answer chunk is not
    // counted in fill, but the terminator above already keeps it in the buffer.
    if (!at_reply::is_echo(chunk, line)) break;
    fill += static_cast<size_t>(n);
  }
  // Returns the size of the last chunk, not the total. An echo of 15 bytes followed by a 6-byte
  // answer gives 6. With no chunk at all, the bytes written are returned, for example 15 for
  // "at+nvrw=0,850\r\n".
  return static_cast<int>(last_read >= 0 ? last_read : written);
}

// ---- NV items and EFS files ----------------------------------------------------

// One NV item or EFS file checked and, when wrong, written and read back up
// to three times. The format texts take the line and the check's name (and
// the attempt number for `reset`).
struct NvItemCheck {
  // Name used in log lines.
  const char* name;
  const char* read;
  const char* write;
  // The text examine_nv looks for in a reply that holds the wanted value.
  const char* marker;
  size_t first_min;  // a first reply shorter than this is unreadable
  size_t retry_min;  // likewise for a read-back
  const char* ok_first;
  const char* ok_retry;
  // Takes the attempt number as its third argument; the ok formats ignore it.
  const char* reset;
  // Returned after the repair loop whether or not the read-back matched. kCheckGpsLdm's 2 makes
  // retry_check stop at once and never count a repair.
  int after_repair;
  // Adds a 1 s sleep before the first read; only kCheckGpsLdm sets it.
  bool pause_first;
};

// Reply buffer size shared by the table checks, read_holds and check_nvburs.
constexpr size_t kNvReplySize = 512;

// Writes "0001" to item 850; kEnablePs writes "0002" to the same item, so check_ps and enable_ps
// drive the item to opposite values.
constexpr NvItemCheck kCheckPs{"check_ps",
                               "at+nvrw=0,850\r\n",
                               "at+nvrw=1,850,\"0001\"\r\n",
                               "VRW:\"0001",
                               16,
                               16,
                               "%d/%s PSOnly ok .\n",
                               "%d/%s PSOnly ok .\n",
                               "%d/%s reset PSOnly %d .\n",
                               1,
                               false};
// Sets ue_usage_setting to "01"; kEnableDataQos sets the same file to "00".
constexpr NvItemCheck kCheckDataQos{"check_data_qos",
                                    "at+efsrw=0,0,\"/nv/item_files/modem/mmode/ue_usage_setting\"\r\n",
                                    "at+efsrw=1,0,\"/nv/item_files/modem/mmode/ue_usage_setting\",\"01\"\r\n",
                                    "EFSRW:01",
                                    6,
                                    6,
                                    "%d/%s DataQos ok .\n",
                                    "%d/%s DataQos ok .\n",
                                    "%d/%s reset DataQos %d .\n",
                                    1,
                                    false};
// Writes "00" to IMS_enable; kEnableIms writes "01" to the same file.
constexpr NvItemCheck kDisableIms{"disable_ims",
                                  "at+efsrw=0,0,\"/nv/item_files/ims/IMS_enable\"\r\n",
                                  "at+efsrw=1,0,\"/nv/item_files/ims/IMS_enable\",\"00\"\r\n",
                                  "EFSRW:00",
                                  6,
                                  6,
                                  "%d/%s IMS_Enable ok .\n",
                                  "%d/%s IMS_enable ok .\n",
                                  "%d/%s reset IMS_enable %d .\n",
                                  1,
                                  false};
// The only entry that pauses first and reports 2 after a repair, so the retry loop treats a
// repaired GNSS item as done.
constexpr NvItemCheck kCheckGpsLdm{"check_gps_ldm",
                                   "at+nvrw=0,5596\r\n",
                                   "at+nvrw=1,5596,\"0000\"\r\n",
                                   "VRW:\"0000",
                                   16,
                                   16,
                                   "%d/%s gps ldm ok .\n",
                                   "%d/%s  gps ldm ok .\n",
                                   "%d/%s reset gps ldm %d .\n",
                                   2,
                                   true};
// Accepts a read-back of 6 characters or more, while the first read needs 16 or more.
constexpr NvItemCheck kEnablePs{"enable_ps",
                                "at+nvrw=0,850\r\n",
                                "at+nvrw=1,850,\"0002\"\r\n",
                                "VRW:\"0002",
                                16,
                                6,
                                "%d/%s PSOnly ok .\n",
                                "%d/%s ps ok .\n",
                                "%d/%s reset ps %d .\n",
                                1,
                                false};
constexpr NvItemCheck kEnableDataQos{"enable_data_qos",
                                     "at+efsrw=0,0,\"/nv/item_files/modem/mmode/ue_usage_setting\"\r\n",
                                     "at+efsrw=1,0,\"/nv/item_files/modem/mmode/ue_usage_setting\",\"00\"\r\n",
                                     "EFSRW:00",
                                     6,
                                     6,
                                     "%d/%s DataQos ok .\n",
                                     "%d/%s ue_usage_setting ok .\n",
                                     "%d/%s ue_usage_setting %d .\n",
                                     1,
                                     false};
constexpr NvItemCheck kEnableIms{"enable_ims",
                                 "at+efsrw=0,0,\"/nv/item_files/ims/IMS_enable\"\r\n",
                                 "at+efsrw=1,0,\"/nv/item_files/ims/IMS_enable\",\"01\"\r\n",
                                 "EFSRW:01",
                                 6,
                                 6,
                                 "%d/%s IMS_Enable ok .\n",
                                 "%d/%s IMS_enable ok .\n",
                                 "%d/%s reset IMS_enable %d .\n",
                                 1,
                                 false};

// The texts of the table are this module's own formats.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void print_check_line(const char* format, int line, const char* name, int attempt = 0) {
  // Every format receives the line, the name and the attempt number; printf ignores arguments
  // beyond those a format uses.
  std::printf(format, line, name, attempt);
}
#pragma GCC diagnostic pop

int check_nv_item(const NvItemCheck& c) {
  if (c.pause_first) telhub::platform::sleep_for(1s);
  char reply[kNvReplySize] = {};
  // A last chunk under 2 bytes, or no answer at all, counts as a failed read.
  if (exec_at(c.read, reply, sizeof reply) < 2) {
    std::printf("%d/%s failed\n", __LINE__, c.name);
    return 0;
  }
  // The first read is judged with first_min; only Wrong goes on to the repair loop.
  switch (at_reply::examine_nv(text_of(reply), c.marker, c.first_min)) {
    case NvRead::Unreadable:
      std::printf("%d/%s[%s]\n", __LINE__, c.name, reply);
      return 0;
    case NvRead::Correct:
      print_check_line(c.ok_first, __LINE__, c.name);
      return 2;
    case NvRead::Wrong:
      break;
  }
  std::printf("set NV %s [%s]\n", c.name, reply);
  // Each attempt writes the value, waits 3 s and reads back. A failed or unreadable read-back
  // waits 2 s more and tries again, Correct ends the loop, and Wrong logs the reset with the
  // attempt number (0 to 2).
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::memset(reply, 0, sizeof reply);
    // The write's own reply is not checked; only the read-back decides.
    exec_at(c.write, reply, sizeof reply);
    telhub::platform::sleep_for(3s);
    std::memset(reply, 0, sizeof reply);
    if (exec_at(c.read, reply, sizeof reply) < 2) {
      std::printf("%d/%s failed\n", __LINE__, c.name);
      telhub::platform::sleep_for(2s);
      continue;
    }
    const NvRead read = at_reply::examine_nv(text_of(reply), c.marker, c.retry_min);
    if (read == NvRead::Unreadable) {
      std::printf("%d/%s[%s]\n", __LINE__, c.name, reply);
      telhub::platform::sleep_for(2s);
      continue;
    }
    if (read == NvRead::Correct) {
      print_check_line(c.ok_retry, __LINE__, c.name);
      break;
    }
    print_check_line(c.reset, __LINE__, c.name, attempt);
  }
  std::printf("set NV %s \n", c.name);
  // Returned even when all three attempts ended without a correct read-back.
  return c.after_repair;
}

// A text that can stand inside a quoted AT argument: no line end, no quote.
bool fits_command(const char* text) { return std::strpbrk(text, "\r\n\"") == nullptr; }

// The generic check: NV item or EFS file.
struct CommonCheck {
  const char* read;         // takes the item
  const char* write;        // takes the item and the value
  const char* first_mark;   // takes the value
  const char* second_mark;  // takes the value
};
// The NV form looks for the same marker before and after the write.
constexpr CommonCheck kNvCommon{"at+nvrw=0,%s\r\n", "at+nvrw=1,%s,\"%s\"\r\n", "VRW:\"%s", "VRW:\"%s"};
// The read-back marker is a shorter tail of the first one ("SRW:" against "FSRW:"), so it matches
// in more replies.
constexpr CommonCheck kEfsCommon{"at+efsrw=0,0,\"%s\"\r\n", "at+efsrw=1,0,\"%s\",\"%s\"\r\n", "FSRW:%s", "SRW:%s"};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Formats that take one %s ignore b, which defaults to an empty text.
std::string fill(const char* format, const char* a, const char* b = "") { return telhub::common::format(format, a, b); }
#pragma GCC diagnostic pop

// The exchange's return value is ignored. The reply, including any echo kept ahead of the answer,
// must be longer than 2 characters and contain the marker.
bool read_holds(const std::string& command, const std::string& marker) {
  char reply[kNvReplySize] = {};
  exec_at(command.c_str(), reply, sizeof reply);
  const std::string_view text = text_of(reply);
  return text.size() > 2 && text.find(marker) != std::string_view::npos;
}

// The function try-block turns any exception from building the strings into 0, so noexcept holds.
int check_common(const char* function, const CommonCheck& c, const char* item, const char* value) noexcept try {
  // A line end or a double quote in either argument would end the command or its quoted argument
  // early, so the check refuses to run.
  if (item == nullptr || value == nullptr || !fits_command(item) || !fits_command(value)) return 0;
  const std::string read = fill(c.read, item);
  // Each of up to three attempts sleeps 1 s and reads. If the value is already there, the result
  // is 1; otherwise the code writes, waits 3 s and reads back. Unlike check_nv_item, a value that
  // needed no repair also returns 1.
  for (int attempt = 0; attempt < 3; ++attempt) {
    telhub::platform::sleep_for(1s);
    if (read_holds(read, fill(c.first_mark, value))) {
      std::printf("%d/%s  ok .\n", __LINE__, function);
      return 1;
    }
    char reply[kNvReplySize] = {};
    exec_at(fill(c.write, item, value).c_str(), reply, sizeof reply);
    telhub::platform::sleep_for(3s);
    if (read_holds(read, fill(c.second_mark, value))) {
      std::printf("%d/%s  ok .\n", __LINE__, function);
      return 1;
    }
  }
  // Reached after three writes with no matching read-back.
  std::printf("set NV %s failed.\n", item);
  return 0;
} catch (...) {
  return 0;
}

// Up to four tries of a check, 1 s apart, stopping at the first 2; whether
// any try wrote a repair.
bool retry_check(int (*check)(), const char* done_text) {
  bool repaired = false;
  // Results 0 and 1 both lead to another try. For example, the sequence 1 then 2 stops after the
  // second try with repaired true.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int result = check();
    if (result == 2) {
      std::puts(done_text);
      break;
    }
    repaired = repaired || result == 1;
    telhub::platform::sleep_for(1s);
  }
  return repaired;
}

}  // namespace

extern "C" {

// Holds a default value until check_default_nv stores the started thread's handle. Being atomic,
// it can be read from other threads while that store happens.
std::atomic<pthread_t> nv_check_thread{};

// The function try-block keeps noexcept by turning any exception into 0.
int exec_at(const char* command, char* response, int size) noexcept try {
  return exchange(__func__, command, response, size, kAnswerWait, false);
} catch (...) {
  return 0;
}

int exec_at_timeout(const char* command, char* response, int size, int seconds) noexcept try {
  // Negative seconds are clamped to 0, which makes every wait a poll.
  return exchange(__func__, command, response, size, std::chrono::seconds(std::max(0, seconds)), true);
} catch (...) {
  return 0;
}

int get_sn(char* dst) noexcept {
  if (dst == nullptr) return 0;
  char reply[128] = {};
  // Only 124 of the 128 bytes are offered, so at most 123 reply bytes are stored.
  if (exec_at("AT+LCTSN=0,5\r\n", reply, 124) < 1) return 0;
  const std::string_view text = text_of(reply);
  const size_t marker = text.find("+LCTSN:");
  // The substring starts 8 characters past the marker, so at least that many characters must
  // follow it.
  if (marker != std::string_view::npos && text.size() - marker > 8) {
    // The characters looked at, as the console has always shown them.
    std::string_view scanned = text.substr(marker + 8, at_reply::kSerialLookedAt);
    // Cuts the printed text just after the first quote, keeping the quote.
    if (const size_t quote = scanned.find('"'); quote != std::string_view::npos) scanned = scanned.substr(0, quote + 1);
    std::printf("%.*s\n", static_cast<int>(scanned.size()), scanned.data());
  }
  // The value copied out comes from lctsn_serial, not from the printed slice above.
  const std::optional<std::string_view> serial = at_reply::lctsn_serial(text);
  if (!serial || serial->empty()) return 0;
  // string_view::copy writes no terminator, so it is added separately; dst needs serial size + 1
  // bytes.
  serial->copy(dst, serial->size());
  dst[serial->size()] = '\0';
  return static_cast<int>(serial->size());
}

int get_csq(uint8_t* out) noexcept {
  char reply[128] = {};
  // The exchange's result is ignored; a reply without "+CSQ:" simply returns 0.
  exec_at("AT+CSQ\r\n", reply, 124);
  const std::string_view text = text_of(reply);
  const size_t marker = text.find("+CSQ:");
  if (marker == std::string_view::npos) return 0;
  // Prints the reply from the marker to its end.
  std::printf("csq =%s \r\n", reply + marker);
  // A null out is allowed: the value is then parsed but not stored.
  if (const std::optional<uint8_t> rssi = at_reply::csq_rssi(text); rssi && out != nullptr) *out = *rssi;
  return 0;
}

int check_modem(void) noexcept {
  char reply[320] = {};
  if (exec_at("AT+CPIN?\r\n", reply, sizeof reply) < 1) {
    mlog(0, "%s exec at failed.\n", __func__);
    return 0;
  }
  // "READY" is searched anywhere in the reply, including text ahead of the answer.
  if (std::strstr(reply, "READY") != nullptr) return 1;
  mlog(0, "%s check cpin failed.\n", __func__);
  return 0;
}

int get_standard(void) noexcept {
  char reply[320] = {};
  if (exec_at("AT+PSRAT\r\n", reply, sizeof reply) < 1) {
    mlog(0, "%s exec at failed.\n", __func__);
    return 0;
  }
  // An empty or failed reply has already returned 0 above; otherwise at_reply::standard_class
  // decides the class.
  return at_reply::standard_class(text_of(reply));
}

namespace {
// An AT command whose answer is "OK" or not; ok_result or failed_result.
int simple_command(const char* function, const char* command, int ok_result, int failed_result) {
  mlog(2, "%d/%s --- entry ---.\n", __LINE__, function);
  char reply[128] = {};
  if (exec_at(command, reply, sizeof reply) < 1) {
    mlog(0, "%s exec at failed.\n", function);
    return failed_result;
  }
  // "OK" counts wherever it appears in the reply.
  return std::strstr(reply, "OK") != nullptr ? ok_result : failed_result;
}
}  // namespace

// Both airplane calls use the POSIX-style result: 0 on success, -1 on failure.
int network_set_airplane_on(void) noexcept { return simple_command(__func__, "AT+CFUN=0\r\n", 0, -1); }
int network_set_airplane_off(void) noexcept { return simple_command(__func__, "AT+CFUN=1\r\n", 0, -1); }
// Unlike the airplane calls, this returns 1 on success and 0 on failure.
int lte_restart(void) noexcept { return simple_command(__func__, "AT+RESET\r\n", 1, 0); }

int check_nvburs(void) noexcept {
  char reply[kNvReplySize] = {};
  // Reads the current setting with "=2"; a Wrong answer is repaired by writing "=0".
  if (exec_at("at+nvburs=2\r\n", reply, sizeof reply) < 2) {
    std::printf("%d/%s failed\n", __LINE__, __func__);
    return 0;
  }
  switch (at_reply::examine_nvburs(text_of(reply))) {
    case NvRead::Unreadable:
      std::printf("%d/%s[%s]\n", __LINE__, __func__, reply);
      return 0;
    case NvRead::Correct:
      std::printf("%d/%s NV burse ok .\n", __LINE__, __func__);
      return 2;
    case NvRead::Wrong:
      break;
  }
  std::printf("%s need NV nvburs.\n", __func__);
  std::memset(reply, 0, sizeof reply);
  exec_at("at+nvburs=0\r\n", reply, sizeof reply);
  telhub::platform::sleep_for(3s);
  std::printf("set NV nvburs=0 %s \n", reply);
  // Returns 1 without reading back, so retry_check tries again and the next read confirms the
  // repair.
  return 1;
}

int check_cgdcont(void) noexcept {
  char reply[688] = {};
  if (exec_at("at+cgdcont?\r\n", reply, sizeof reply) < 2) {
    std::printf("%d/%s failed\n", __LINE__, __func__);
    return 0;
  }
  // at_reply::cgdcont_duplicate returns no value when no context is listed twice, so an empty
  // optional is the success case.
  const std::optional<int> twice = at_reply::cgdcont_duplicate(text_of(reply));
  if (!twice) {
    std::printf("%d/%s check list success\n", __LINE__, __func__);
    return 2;
  }
  // The deletion names the context after the one listed twice.
  char command[32];
  // For example, a duplicate reported as 1 sends "at+cgdcont=2\r\n"; 32 bytes hold any int here.
  std::snprintf(command, sizeof command, "at+cgdcont=%d\r\n", *twice + 1);
  std::memset(reply, 0, sizeof reply);
  exec_at(command, reply, sizeof reply);
  std::printf("%s ----check failed,call [%s]--- \r\n", __func__, command);
  // Pauses 4 s before reporting 1; nv_check_loop reboots at once on that result.
  telhub::platform::sleep_for(4s);
  return 1;
}

// Each of these wrappers runs one table entry through check_nv_item.
int check_ps(void) noexcept { return check_nv_item(kCheckPs); }
int check_data_qos(void) noexcept { return check_nv_item(kCheckDataQos); }
int disable_ims(void) noexcept { return check_nv_item(kDisableIms); }
int check_gps_ldm(void) noexcept { return check_nv_item(kCheckGpsLdm); }
int enable_ps(void) noexcept { return check_nv_item(kEnablePs); }
int enable_data_qos(void) noexcept { return check_nv_item(kEnableDataQos); }
int enable_ims(void) noexcept { return check_nv_item(kEnableIms); }

int check_nv_common(const char* item, const char* value) noexcept {
  return check_common(__func__, kNvCommon, item, value);
}

int check_efs_common(const char* path, const char* value) noexcept {
  return check_common(__func__, kEfsCommon, path, value);
}

void nv_check_loop(void) noexcept {
  // The 5 s pause runs before any AT command is sent.
  telhub::platform::sleep_for(5s);
  // The result is ignored, so an nvburs repair alone never causes a reboot.
  retry_check(check_nvburs, " re check_nvburs ok.");

  // A 1 reboots at once and returns, skipping every later check; four results of 0 just move on.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int result = check_cgdcont();
    if (result == 2) {
      std::puts(" re check_cgdcont ok.");
      break;
    }
    if (result == 1) {
      mlog(0, "%d/%s modify NV cgdcont rebooted.\n", __LINE__, __func__);
      reboot_system();
      return;
    }
    telhub::platform::sleep_for(1s);
  }

  // Runs once, and its result is ignored.
  check_gps_ldm();

  // Everything below runs only when get_enable_check_nv() returns 1.
  if (get_enable_check_nv() != 1) {
    std::puts("check NV Flag zero, don't need check NV.");
    return;
  }
  // The call comes before "|| repaired" on each line, so all three checks always run even after an
  // earlier repair.
  bool repaired = retry_check(check_ps, " re check_ps ok.");
  repaired = retry_check(check_data_qos, " re check_data_qos ok.") || repaired;
  repaired = retry_check(disable_ims, " re check_ims ok.") || repaired;
  if (repaired) {
    std::puts("set NV reboot system.");
    // Flushed so the message is out before the reboot.
    std::fflush(stdout);
    reboot_system();
  } else {
    std::puts("check  NV success, don't need reboot system.");
    std::fflush(stdout);
  }
}

int check_default_nv(void) noexcept try {
  // std::thread throws std::system_error when it cannot start; the catch below turns that into 0.
  std::thread thread([] {
    // Names the thread so it can be found among the process's threads.
    pthread_setname_np(pthread_self(), "nv_check_loop");
    nv_check_loop();
  });
  // The handle is stored before detach, because after detach the thread object no longer refers to
  // the thread.
  nv_check_thread.store(thread.native_handle());
  thread.detach();
  return 1;
} catch (...) {
  std::printf("%d/%s thread start failed\n", __LINE__, __func__);
  return 0;
}

}  // extern "C"
