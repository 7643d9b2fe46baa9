#pragma once
// NMEA evaluation, fix quality and the GPS loop.
#include <cstddef>
#include <cstdint>

#include "sensors/rq410_gps.hpp"

extern "C" {

// The current fix as the service's readers see it.
struct iot_gps_info_t {
  uint32_t azimuth;     // course over ground, whole degrees
  uint32_t snr;         // sum of the four strongest SNRs above 20 dB-Hz
  uint32_t reserved0;   // always 0
  float speed;          // km/h
  float altitude;       // metres
  double longitude;     // degrees, negative west
  double latitude;      // degrees, negative south
  char text[32];        // left as the caller filled it
  uint32_t reserved1;   // always 0
  uint32_t reserved2;   // always 0
  uint32_t satellites;  // in use; 0 when navigation is off or fewer than 3
};

// Strong-satellite list: PRN and SNR texts as received.
struct gps_snr_entry_t {
  char prn[16];
  char snr[16];
};
struct gps_snr_list_t {
  int32_t count;
  gps_snr_entry_t entries[32];
};

// A double is 8-aligned on both ARM EABI and x86-64 (not on i386), so the
// padding after the two floats sits at the same place on the module and a host.
static_assert(alignof(double) == 8);
static_assert(sizeof(iot_gps_info_t) == 88);
static_assert(offsetof(iot_gps_info_t, snr) == 4 && offsetof(iot_gps_info_t, speed) == 12 &&
              offsetof(iot_gps_info_t, altitude) == 16 && offsetof(iot_gps_info_t, longitude) == 24 &&
              offsetof(iot_gps_info_t, latitude) == 32 && offsetof(iot_gps_info_t, text) == 40 &&
              offsetof(iot_gps_info_t, reserved1) == 72 && offsetof(iot_gps_info_t, satellites) == 80);
static_assert(sizeof(gps_snr_entry_t) == 32);
static_assert(sizeof(gps_snr_list_t) == 4 + 32 * 32 && offsetof(gps_snr_list_t, entries) == 4);

// A GSV cycle: the sentences of one cycle, in arrival order.
struct gpgsv_t {
  int32_t count;
  char sentences[12][201];
};
static_assert(sizeof(gpgsv_t) == 4 + 12 * 201);

// Clears the fix and starts the GPS loop (once); 1.
int init_gps(void) noexcept;
int deinit_gps(void) noexcept;
// 1: navigation on, anything else: off. Returns the start's or stop's result
// when the switch changed, else the flag. The switch changes even when the
// start or stop fails.
int gps_module_ctl(int flag) noexcept;
// Fills the record (the text field untouched); 1 when more than 2 satellites
// are in use, else 0 (also for a NULL record).
int iot_get_gps_info(iot_gps_info_t* info) noexcept;
// The fix values; returns the satellites in use while navigation is on and
// more than 2 are used, else 0. Any out-value may be NULL.
int get_gps_list(uint8_t* satellites, int32_t* altitude, uint32_t* latitude, char* lat_p, uint32_t* longitude,
                 char* longi_p, uint32_t* azimuth, uint8_t* speed) noexcept;
uint16_t get_gps_snr(void) noexcept;

// The satellite collector: one GSV sentence, called under gps_nmea_mut.
// 1 when the sentence was taken.
int rq410_get_all_gpgsv_data(const char* sentence) noexcept;
// The strong-satellite list from the last complete GSV cycle; 1 on success.
int rq410_get_excellent_gpgsv_data(gps_snr_list_t* out) noexcept;
// Evaluates GGA, RMC, VTG and the satellite snapshot; 0.
int check_gps_nmea_data(const rq410_nmea_info_t* info) noexcept;
// 1 when the sentence was evaluated, 0 otherwise.
int check_gps_gga(const char* sentence) noexcept;
int check_gps_rmc(const char* sentence) noexcept;
int check_gps_vtg(const char* sentence) noexcept;
int check_gps_gsv(void) noexcept;
// 0 when the "*hh" checksum matches the sentence, -1 otherwise (logged).
int check_data_invalid(const char* sentence) noexcept;
// Up to four fields from the n-th comma on, into 16-byte zeroed texts (any
// may be NULL); 1 when at least one character was stored, 0 when nothing was
// or a field did not fit.
int get_offset_value_list(const char* sentence, int n, char* first, char* second, char* third,
                          char* fourth) noexcept;
// "ddmm.mmmm" (degree_digits 2) or "dddmm.mmmm" (3) in millionths of a degree,
// rounded.
uint32_t name_text_2_float(const char* text, int degree_digits) noexcept;
// Inserts c before position pos of the terminated text held in capacity
// bytes; 0 (text unchanged) when it would not fit.
int char_insert(char* text, size_t capacity, size_t pos, char c) noexcept;
// The GSV sentence with every empty field filled with "0", in out (capacity
// 128: at most 127 characters, cut beyond); 1, or 0 for NULL.
int rq410_change_gpgsv_data(const char* sentence, char* out) noexcept;
// Sorts descending.
void tv_quicksort(uint8_t* values, int count) noexcept;
// Forces a GNSS restart, at most once per 600 s.
void gps_invalid(void) noexcept;
void* gps_handle_loop(void* unused) noexcept;

}  // extern "C"

namespace telhub::sensors {

// The strong-satellite selection over a given snapshot.
bool select_strong_satellites(const gpgsv_t& snapshot, gps_snr_list_t* out);

// The GPS loop, one pass at a time, for tests: enter once, then pass (the
// loop sleeps 2 s before each pass).
class GpsLoop {
 public:
  void enter();
  void pass();
  int low_satellite_counter() const { return counter_; }

 private:
  rq410_nmea_info_t copy_{};
  int counter_ = 0;
  void restart();
};

// Clears the fix values, the GSV collection and the forced-restart timer.
void reset_gps_state();

}  // namespace telhub::sensors
