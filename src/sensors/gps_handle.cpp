/*
 * Turns the NMEA sentences of the running location session into one shared fix and restarts the
 * GNSS receiver when the fix goes stale. A detached loop thread copies the session's latest
 * sentences every 2 s. It parses the GGA position, the RMC course, the VTG speed and the four
 * strongest GSV SNRs into g_fix under g_fix_mutex. GSV sentences also arrive one at a time from
 * the session callback under the NMEA lock; rq410_get_all_gpgsv_data gathers them into a cycle and
 * publishes only complete cycles to gpgsv_info for the SNR selection. gps_module_ctl switches
 * navigation through an atomic flag, and readers take whole copies of the fix.
 */
#include "sensors/gps_handle.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "common/zavo_common.hpp"
#include "platform/clock.hpp"
#include "power/rq410_handle.hpp"

namespace {

using telhub::platform::SteadyTime;

// The current fix. The GPS loop writes it; telemetry, the bus handlers and
// the power code read it: all under one mutex, so a reader gets the latitude,
// longitude and hemispheres of one GGA.
struct Fix {
  // Satellites in use from GGA; zeroed when the GGA quality is 0, and more than 2 counts as a
  // usable fix.
  uint8_t satellites_countV = 0;
  int32_t altitudeV = 0;
  // Millionths of a degree, unsigned; the hemisphere letters in lat_pV and longi_pV carry the
  // sign.
  uint32_t latitudeV = 0;
  uint32_t longitudeV = 0;
  char lat_pV = 0;
  char longi_pV = 0;
  // The last distinct position; gps_update_count counts the GGAs in a row that repeat it, and
  // above kRestartAfter the loop restarts the receiver.
  uint32_t latitudeVB = 0;
  uint32_t longitudeVB = 0;
  uint32_t gps_update_count = 0;
  uint32_t gps_reload_count = 0;
  uint32_t azimuthV = 0;
  uint8_t gps_rateV = 0;
  // Sum of the four largest SNRs above 20 in the last complete GSV cycle.
  uint16_t gps_snr_num = 0;
  // When gps_invalid last forced a restart; never at first.
  std::optional<SteadyTime> m_gps_invalid_timer;
};

std::mutex g_fix_mutex;
Fix g_fix;
// Changed only by compare-exchange in gps_module_ctl, so a repeated switch in the same direction
// starts or stops nothing.
std::atomic<int32_t> gps_enable_flag{0};

// Written only under gps_nmea_mut.
gpgsv_t gpgsv_data{};
// gpgsv_data is the cycle being built; gpgsv_info is a copy of the last complete one.
gpgsv_t gpgsv_info{};

constexpr size_t kFieldSize = 16;
constexpr size_t kNormalisedSize = 128;
constexpr int kPassSeconds = 2;
constexpr int kRestartPauseSeconds = 5;
// Used twice: for passes in a row with fewer than 3 satellites (about 10 minutes at 2 s each) and
// for GGAs in a row with an unchanged position.
constexpr uint32_t kRestartAfter = 300;
constexpr auto kInvalidRestartSpacing = std::chrono::seconds(600);

// '*' opens the checksum, so a field also ends there.
bool ends_field_text(char c) { return c == '\r' || c == '\n' || c == '*' || c == '\0'; }

int to_int(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

// Integer part of a decimal text; 0 for anything else or a value beyond int.
int integer_part(const char* text) {
  const double value = std::strtod(text, nullptr);
  // The negated range test also rejects NaN.
  if (!(value > -2147483648.0 && value < 2147483648.0)) return 0;
  return static_cast<int>(value);
}

using telhub::sensors::NmeaLock;

// Course (RMC field 8) or speed (VTG field 7) while satellites are in use.
template <class Store>
int check_motion_field(const char* sentence, int field, Store store) {
  {
    std::lock_guard lock(g_fix_mutex);
    // Without satellites the stored course or speed keeps its last value.
    if (g_fix.satellites_countV == 0) return 0;
  }
  if (sentence == nullptr || check_data_invalid(sentence) != 0) return 0;
  char value[kFieldSize];
  if (get_offset_value_list(sentence, field, value, nullptr, nullptr, nullptr) == 0) return 0;
  std::lock_guard lock(g_fix_mutex);
  // The store lambdas write g_fix directly, relying on this lock.
  store(integer_part(value));
  return 1;
}

void copy_sentence(char (&slot)[201], const char* sentence) {
  std::memset(slot, 0, sizeof slot);
  // At most 200 characters are copied, so the slot stays terminated.
  std::memcpy(slot, sentence, ::strnlen(sentence, sizeof slot - 1));
}

}  // namespace

namespace telhub::sensors {

bool select_strong_satellites(const gpgsv_t& snapshot, gps_snr_list_t* out) {
  zavoe_log(0, "%d/%s.\n", __LINE__, "rq410_get_excellent_gpgsv_data");
  out->count = 0;
  // A count outside 0..12 is clamped to the sentence slots present.
  const int count = std::clamp(snapshot.count, 0, 12);
  if (count == 0) return false;
  char total_text[kFieldSize] = {}, number_text[kFieldSize] = {}, in_view_text[kFieldSize] = {};
  // Fields 1 to 3 of the first sentence: sentences in the cycle, this sentence's number,
  // satellites in view.
  if (get_offset_value_list(snapshot.sentences[0], 1, total_text, number_text, in_view_text, nullptr) == 0) {
    return false;
  }
  const int total = to_int(total_text);
  const int in_view = to_int(in_view_text);
  for (int i = 1; i <= count; ++i) {
    // Each sentence but the last carries 4 satellites; the last carries the rest. Example: 3
    // sentences and 10 in view give 4, 4 and 10 - 4*2 = 2.
    const long carried = i < total ? 4 : static_cast<long>(in_view) - 4L * (total - 1L);
    if (carried <= 0) continue;
    char sentence[kNormalisedSize] = {};
    // Filling empty fields with "0" keeps every satellite at the same field offsets.
    rq410_change_gpgsv_data(snapshot.sentences[i - 1], sentence);
    for (long k = 0; k < carried; ++k) {
      char prn[kFieldSize] = {}, snr[kFieldSize] = {};
      // Each satellite takes four fields (PRN, elevation, azimuth, SNR) after the three header
      // fields.
      const long prn_field = 4 + 4 * k, snr_field = 7 + 4 * k;
      if (get_offset_value_list(sentence, static_cast<int>(prn_field), prn, nullptr, nullptr, nullptr) == 0 ||
          get_offset_value_list(sentence, static_cast<int>(snr_field), snr, nullptr, nullptr, nullptr) == 0) {
        return false;
      }
      if (std::strchr(snr, ',') != nullptr) continue;  // an empty field's comma: no SNR
      // Only SNRs above 20 are kept.
      if (to_int(snr) <= 20) continue;
      if (out->count >= static_cast<int32_t>(std::size(out->entries))) continue;  // the list is full
      gps_snr_entry_t& entry = out->entries[out->count++];
      // Both texts come from zeroed 16-byte buffers, so the copies are terminated.
      std::memcpy(entry.prn, prn, sizeof entry.prn);
      std::memcpy(entry.snr, snr, sizeof entry.snr);
    }
  }
  return true;
}

void reset_gps_state() {
  {
    std::lock_guard lock(g_fix_mutex);
    g_fix = Fix{};
  }
  // The GSV collections are shared with the session callback, so they are cleared under the NMEA
  // lock.
  NmeaLock lock;
  gpgsv_data = {};
  gpgsv_info = {};
}

void GpsLoop::enter() {
  copy_ = {};
  gps_module_ctl(1);
  counter_ = 0;
}

void GpsLoop::pass() {
  if (get_ping_status() == 0) {
    // The box is on its way to sleep.
    if (gps_enable_flag.load() == 1) gps_module_ctl(0);
    return;
  }
  if (gps_enable_flag.load() == 0) {
    // If navigation is still off, the pass ends here with the low-satellite counter cleared.
    gps_module_ctl(1);
    if (gps_enable_flag.load() == 0) {
      counter_ = 0;
      return;
    }
  }
  // Without a session there is nothing new to read: evaluate nothing rather
  // than the sentences of an earlier session again.
  if (rq410_loc_get_nmea_info(&copy_) != 0) copy_ = {};
  std::printf("%d%s-gps handle loop 2n", __LINE__, "gps_handle_loop");
  check_gps_nmea_data(&copy_);

  Fix seen;
  {
    std::lock_guard lock(g_fix_mutex);
    // Seeing more than 2 satellites clears the count of restarts.
    if (g_fix.satellites_countV > 2) g_fix.gps_reload_count = 0;
    // The copy lets the log below run without holding the lock.
    seen = g_fix;
  }
  if (seen.satellites_countV > 2) {
    counter_ = 0;
  } else {
    ++counter_;
    // Logs on every 10th low pass (9, 19, 29, ...).
    if (counter_ % 10 == 9) {
      std::printf(
          "nsatellites_countV_3_cnt:%d/ngps_update_count:%d/nsatellites_countV:%d/lat_pV:%c/latitudeV:%u/"
          "longi_pV:%c/longitudeV:%u\n",
          counter_, static_cast<int>(seen.gps_update_count), seen.satellites_countV, seen.lat_pV, seen.latitudeV,
          seen.longi_pV, seen.longitudeV);
    }
    if (counter_ > static_cast<int>(kRestartAfter)) restart();
  }
  bool frozen;
  {
    std::lock_guard lock(g_fix_mutex);
    // Also true after gps_invalid sets 306; restart clears the count, so a restart made just above
    // does not repeat here.
    frozen = g_fix.gps_update_count > kRestartAfter;
  }
  if (frozen) restart();
}

void GpsLoop::restart() {
  // Off, a 5 s pause, then on; the switch only acts when the flag actually changes.
  gps_module_ctl(0);
  platform::sleep_for(std::chrono::seconds(kRestartPauseSeconds));
  gps_module_ctl(1);
  counter_ = 0;
  uint32_t reloads;
  {
    std::lock_guard lock(g_fix_mutex);
    g_fix.azimuthV = 0;
    g_fix.altitudeV = 0;
    g_fix.latitudeV = 0;
    g_fix.longitudeV = 0;
    g_fix.satellites_countV = 0;
    g_fix.gps_update_count = 0;
    // Restarts since satellites were last seen.
    reloads = ++g_fix.gps_reload_count;
  }
  zavoe_log(0, "ZV gps restart gps,%d\n", static_cast<int>(reloads));
  std::printf("%d/%s --- ZV gps restart gps,%d\n", __LINE__, "gps_handle_loop", static_cast<int>(reloads));
}

}  // namespace telhub::sensors

extern "C" {

int init_gps(void) noexcept {
  // Runs on every call, while call_once lets only the first call start the loop thread.
  telhub::sensors::reset_gps_state();
  static std::once_flag started;
  try {
    std::call_once(started, [] {
      std::thread([] {
        pthread_setname_np(pthread_self(), "gps_handle_loop");
        gps_handle_loop(nullptr);
      }).detach();
    });
  } catch (...) {
    std::printf("%d/%s thread start failed\n", __LINE__, __func__);
  }
  return 1;
}

int deinit_gps(void) noexcept { return 1; }

void* gps_handle_loop(void*) noexcept {
  // Lives as long as the process: the loop never ends.
  static telhub::sensors::GpsLoop* loop = new (std::nothrow) telhub::sensors::GpsLoop;
  if (loop == nullptr) return nullptr;
  loop->enter();
  for (;;) {
    // The sleep comes first, so the first pass runs 2 s after enter.
    telhub::platform::sleep_for(std::chrono::seconds(kPassSeconds));
    loop->pass();
  }
}

int gps_module_ctl(int flag) noexcept {
  if (flag == 1) {
    int32_t off = 0;
    // Only the caller that moves the flag from 0 to 1 starts navigation; the flag stays 1 even
    // when the start fails.
    if (gps_enable_flag.compare_exchange_strong(off, 1)) return rq410_loc_start_navigation();
  } else {
    int32_t on = 1;
    if (gps_enable_flag.compare_exchange_strong(on, 0)) return rq410_loc_stop_navigation();
  }
  return flag;
}

int get_gps_list(uint8_t* satellites, int32_t* altitude, uint32_t* latitude, char* lat_p, uint32_t* longitude,
                 char* longi_p, uint32_t* azimuth, uint8_t* speed) noexcept {
  Fix fix;
  {
    std::lock_guard lock(g_fix_mutex);
    fix = g_fix;
  }
  if (satellites != nullptr) *satellites = fix.satellites_countV;
  if (altitude != nullptr) *altitude = fix.altitudeV;
  if (latitude != nullptr) *latitude = fix.latitudeV;
  if (lat_p != nullptr) *lat_p = fix.lat_pV;
  if (longitude != nullptr) *longitude = fix.longitudeV;
  if (longi_p != nullptr) *longi_p = fix.longi_pV;
  if (azimuth != nullptr) *azimuth = fix.azimuthV;
  if (speed != nullptr) *speed = fix.gps_rateV;
  const int enabled = gps_enable_flag.load();
  std::printf("\n gps_enable_flag = %d\r\n satellites_countv = %d\r\n", enabled, fix.satellites_countV);
  // Reports satellites only while navigation is on and more than 2 are in use.
  return enabled == 1 && fix.satellites_countV > 2 ? fix.satellites_countV : 0;
}

uint16_t get_gps_snr(void) noexcept {
  std::lock_guard lock(g_fix_mutex);
  return g_fix.gps_snr_num;
}

int check_data_invalid(const char* sentence) noexcept {
  if (sentence == nullptr) return -1;
  const char* dollar = std::strchr(sentence, '$');
  const char* star = std::strchr(sentence, '*');
  // A '*' in front of the '$' is rejected as well.
  if (dollar == nullptr || star == nullptr || star < dollar) return -1;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int high = hex(star[1]);
  // A missing first digit stops the check there, so star[2] past a terminator is never read.
  const int low = high < 0 ? -1 : hex(star[2]);
  if (high < 0 || low < 0) return -1;
  unsigned computed = 0;
  // XOR of every character between '$' and '*'. Example: "$A*41" gives 0x41 and matches.
  for (const char* p = dollar + 1; p < star; ++p) computed ^= static_cast<unsigned char>(*p);
  const unsigned received = static_cast<unsigned>(high << 4 | low);
  if (computed == received) return 0;
  zavoe_log(0, "%d:%s .. crc:%02x/%02x\n", __LINE__, __func__, computed, received);
  return -1;
}

int get_offset_value_list(const char* sentence, int n, char* first, char* second, char* third,
                          char* fourth) noexcept {
  if (sentence == nullptr || n < 0) return 0;
  char* const destinations[4] = {first, second, third, fourth};
  for (char* d : destinations) {
    // Every destination given must hold 16 bytes.
    if (d != nullptr) std::memset(d, 0, kFieldSize);
  }
  const char* p = sentence;
  // After n commas, p points at the first character of field n. Example: n = 2 in
  // "$GPGGA,123,4807.038,N" leaves p at '4'.
  for (int commas = 0; commas < n; ++p) {
    if (*p == '\0') return 0;
    if (*p == ',') ++commas;
  }
  // Text that ends or reaches the checksum right at field n yields 0.
  if (ends_field_text(*p)) return 0;

  size_t field = 0, length = 0;
  bool stored = false;
  auto store = [&](char c) {
    char* d = destinations[field];
    if (d == nullptr) return true;
    if (length + 1 >= kFieldSize) return false;  // a field over 15 characters
    d[length++] = c;
    stored = true;
    return true;
  };
  while (!ends_field_text(*p)) {
    if (*p == ',') {
      // Reading stops at the comma after the fourth field.
      if (++field == std::size(destinations)) break;
      length = 0;
      ++p;
      // The character after a comma always belongs to the new field, even a
      // comma: an empty field leaves its closing comma in the next text.
      if (*p == '\0') break;
      if (!store(*p)) return 0;
      ++p;
      continue;
    }
    if (!store(*p)) return 0;
    ++p;
  }
  // Only characters written to a non-NULL destination count.
  return stored ? 1 : 0;
}

uint32_t name_text_2_float(const char* text, int degree_digits) noexcept {
  // At most 3 degree digits fit degrees_text with its terminator.
  if (text == nullptr || degree_digits < 0 || degree_digits > 3) return 0;
  char degrees_text[4] = {};
  // Example: "4807.038" with 2 degree digits gives 48 degrees and 7.038 minutes, (48 + 0.1173) *
  // 1e6 = 48117300.
  const size_t digits = ::strnlen(text, static_cast<size_t>(degree_digits));
  std::memcpy(degrees_text, text, digits);
  const double degrees = std::strtod(degrees_text, nullptr);
  // Text shorter than the degree digits yields no minutes.
  const double minutes = digits == static_cast<size_t>(degree_digits) ? std::strtod(text + digits, nullptr) : 0.0;
  const double value = (degrees + minutes / 60.0) * 1000000.0;
  char rounded[64];
  // Negative, NaN and values beyond 32 bits yield 0.
  if (!(value >= 0.0 && value < 4294967296.0)) return 0;
  // "%.0lf" rounds to the nearest whole number before the integer conversion.
  std::snprintf(rounded, sizeof rounded, "%.0lf", value);
  return static_cast<uint32_t>(std::strtoul(rounded, nullptr, 10));
}

int char_insert(char* text, size_t capacity, size_t pos, char c) noexcept {
  if (text == nullptr) return 0;
  const size_t length = ::strnlen(text, capacity);
  // Room is needed for the new character and the terminator; pos equal to length appends.
  if (length + 1 >= capacity || pos > length) return 0;
  // The move includes the terminator.
  std::memmove(text + pos + 1, text + pos, length - pos + 1);
  text[pos] = c;
  return 1;
}

int rq410_change_gpgsv_data(const char* sentence, char* out) noexcept {
  if (sentence == nullptr || out == nullptr) return 0;
  std::memset(out, 0, kNormalisedSize);
  std::memcpy(out, sentence, ::strnlen(sentence, kNormalisedSize - 1));
  // An empty field is a comma followed by another comma or by the end of the
  // fields; a full text is cut instead of written past.
  for (size_t i = 0; out[i] != '\0'; ++i) {
    if (out[i] != ',') continue;
    const char next = out[i + 1];
    // Example: "$GPGSV,3,1,10,,45" becomes "$GPGSV,3,1,10,0,45"; the next step lands on the
    // inserted '0' and moves on.
    if (next == ',' || next == '*' || next == '\r' || next == '\n' || next == '\0') {
      if (char_insert(out, kNormalisedSize, i + 1, '0') == 0) {
        // A full buffer keeps the text as cut so far, terminated.
        out[kNormalisedSize - 1] = '\0';
        break;
      }
    }
  }
  return 1;
}

void tv_quicksort(uint8_t* values, int count) noexcept {
  if (values == nullptr) return;
  // Adjacent swaps over count - 1 passes; a count of 0 or 1 changes nothing.
  for (int pass = 0; pass + 1 < count; ++pass) {
    for (int i = 0; i + 1 < count - pass; ++i) {
      if (values[i] < values[i + 1]) std::swap(values[i], values[i + 1]);
    }
  }
}

int rq410_get_all_gpgsv_data(const char* sentence) noexcept {
  if (sentence == nullptr || check_data_invalid(sentence) != 0) return 0;
  char total_text[kFieldSize] = {}, number_text[kFieldSize] = {};
  if (get_offset_value_list(sentence, 1, total_text, number_text, nullptr, nullptr) == 0) return 0;
  const int total = to_int(total_text);
  const int number = to_int(number_text);
  // Sentence number 1 starts a new cycle.
  if (number == 1) gpgsv_data = {};
  // A cycle longer than the collection keeps its first 12 sentences.
  if (gpgsv_data.count < 0 || gpgsv_data.count >= static_cast<int32_t>(std::size(gpgsv_data.sentences))) return 0;
  copy_sentence(gpgsv_data.sentences[gpgsv_data.count++], sentence);
  // The last sentence publishes the whole cycle as a copy, so readers never see a partial cycle.
  if (number == total) gpgsv_info = gpgsv_data;
  return 1;
}

int rq410_get_excellent_gpgsv_data(gps_snr_list_t* out) noexcept {
  if (out == nullptr) return 0;
  gpgsv_t snapshot;
  {
    NmeaLock lock;
    // The copy is taken under the lock; the selection then runs without it.
    snapshot = gpgsv_info;
  }
  return telhub::sensors::select_strong_satellites(snapshot, out) ? 1 : 0;
}

int check_gps_gga(const char* sentence) noexcept {
  if (sentence == nullptr || check_data_invalid(sentence) != 0) return 0;
  char quality[kFieldSize], satellites[kFieldSize], hdop[kFieldSize], altitude[kFieldSize];
  // GGA fields 6 to 9: fix quality, satellites, HDOP, altitude.
  if (get_offset_value_list(sentence, 6, quality, satellites, hdop, altitude) == 0) return 0;
  // Without a fix only the satellite count is cleared; the position stays.
  if (to_int(quality) == 0) {
    std::lock_guard lock(g_fix_mutex);
    g_fix.satellites_countV = 0;
    return 1;
  }
  // Both groups are read before anything is stored: a sentence whose
  // position cannot be read changes nothing.
  char latitude[kFieldSize], north_south[kFieldSize], longitude[kFieldSize], east_west[kFieldSize];
  if (get_offset_value_list(sentence, 2, latitude, north_south, longitude, east_west) == 0) return 0;
  std::lock_guard lock(g_fix_mutex);
  g_fix.satellites_countV = static_cast<uint8_t>(to_int(satellites));
  g_fix.altitudeV = integer_part(altitude);
  g_fix.latitudeV = name_text_2_float(latitude, 2);
  g_fix.longitudeV = name_text_2_float(longitude, 3);
  g_fix.lat_pV = north_south[0];
  g_fix.longi_pV = east_west[0];
  // A repeated position counts toward the frozen restart; a new one clears the count and is
  // logged.
  if (g_fix.latitudeV == g_fix.latitudeVB && g_fix.longitudeV == g_fix.longitudeVB) {
    ++g_fix.gps_update_count;
  } else {
    g_fix.latitudeVB = g_fix.latitudeV;
    g_fix.longitudeVB = g_fix.longitudeV;
    g_fix.gps_update_count = 0;
    std::printf("%s:lat_pV:%c/latitudeV:%u/longi_pV:%c/longitudeV:%u/satellites_countV:%u/altitudeV:%d\n", __func__,
                g_fix.lat_pV, g_fix.latitudeV, g_fix.longi_pV, g_fix.longitudeV, g_fix.satellites_countV,
                g_fix.altitudeV);
  }
  return 1;
}

int check_gps_rmc(const char* sentence) noexcept {
  // RMC field 8 is the course over ground; the integer part is stored.
  return check_motion_field(sentence, 8, [](int course) { g_fix.azimuthV = static_cast<uint32_t>(course); });
}

int check_gps_vtg(const char* sentence) noexcept {
  // VTG field 7 is the speed in km/h; the integer part is stored.
  return check_motion_field(sentence, 7, [](int speed) { g_fix.gps_rateV = static_cast<uint8_t>(speed); });
}

int check_gps_gsv(void) noexcept {
  gps_snr_list_t list;
  if (rq410_get_excellent_gpgsv_data(&list) == 0) return 0;
  uint8_t snr[32] = {};
  for (int32_t i = 0; i < list.count && i < 32; ++i) snr[i] = static_cast<uint8_t>(to_int(list.entries[i].snr));
  // All 32 slots are sorted, so unused zeros fall last. Example: 35, 40, 28, 22, 30 sum to 40 + 35
  // + 30 + 28 = 133.
  tv_quicksort(snr, 32);
  std::lock_guard lock(g_fix_mutex);
  // At most 4 * 255, which fits 16 bits.
  g_fix.gps_snr_num = static_cast<uint16_t>(snr[0] + snr[1] + snr[2] + snr[3]);
  return 1;
}

int check_gps_nmea_data(const rq410_nmea_info_t* info) noexcept {
  if (info == nullptr) return 0;
  // Each sentence is evaluated on its own; a failure leaves the other values untouched.
  check_gps_gga(info->gga);
  check_gps_rmc(info->rmc);
  check_gps_vtg(info->vtg);
  // The SNRs come from the collected GSV cycle, not from info->gsv.
  check_gps_gsv();
  return 0;
}

void gps_invalid(void) noexcept {
  std::printf("%d/%s.\n", __LINE__, __func__);
  const SteadyTime now = telhub::platform::steady_now();
  std::lock_guard lock(g_fix_mutex);
  // The first call always proceeds; later calls within 600 s of the last forced one return.
  if (g_fix.m_gps_invalid_timer && now - *g_fix.m_gps_invalid_timer < kInvalidRestartSpacing) return;
  g_fix.m_gps_invalid_timer = now;
  // The loop restarts on its next pass unless a new position arrives first.
  g_fix.gps_update_count = 306;
  std::printf("%d/%s.reset gps_update_count \n", __LINE__, __func__);
}

}  // extern "C"
