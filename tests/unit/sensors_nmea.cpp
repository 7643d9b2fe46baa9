// NMEA evaluation without a session: checksums, field extraction, the
// coordinate conversion, GSV normalisation and the strong-satellite selection,
// and the fix the evaluation leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cloud/cloud_frames.hpp"
#include "common/zavo_common.hpp"
#include "gnss/gnss_peer.hpp"
#include "sensors/gps_handle.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Three sentences of one fix with valid checksums: GGA with 8 satellites and altitude -12.8, RMC
// with course 254.7, VTG with 19.4 km/h.
const char* const kGga = "$GPGGA,092750.000,3150.7816,N,12129.8123,E,1,08,0.9,-12.8,M,7.0,M,,*7B";
const char* const kRmc = "$GPRMC,092750.000,A,3150.7816,N,12129.8123,E,10.5,254.7,050922,,,A*55";
const char* const kVtg = "$GPVTG,254.7,T,,M,10.5,N,19.4,K,A*01";

std::string with_checksum(const std::string& body) { return telhub::sim::nmea_sentence(body); }

// The GSV cycle of the reference fix: 10 in view, SNR 40, 35, -, 20 / 30, 25,
// 19, 22 / -, 10.
std::vector<std::string> reference_gsv() {
  telhub::sim::GnssCycle c;
  c.quality = 1;
  c.satellites = 8;
  c.snr = {40, 35, -1, 20, 30, 25, 19, 22, -1, 10};
  std::vector<std::string> gsv;
  for (const std::string& s : telhub::sim::nmea_cycle(c, "GP", "050922")) {
    // Only the GSV sentences of the generated cycle are kept, in their order.
    if (s.compare(0, 6, "$GPGSV") == 0) gsv.push_back(s);
  }
  return gsv;
}

// Copies at most 12 sentences of up to 200 characters each into a snapshot; any later ones are
// dropped.
gpgsv_t snapshot_of(const std::vector<std::string>& sentences) {
  gpgsv_t snapshot{};
  for (const std::string& s : sentences) {
    if (snapshot.count == 12) break;
    std::strncpy(snapshot.sentences[snapshot.count++], s.c_str(), 200);
  }
  return snapshot;
}

struct Fields {
  int result;
  std::string f[4];
};

// The n-th comma starts the first of four consecutive fields, each copied into its own 16-byte
// text.
Fields extract(const std::string& sentence, int n) {
  Fields out;
  char d[4][16];
  out.result = get_offset_value_list(sentence.c_str(), n, d[0], d[1], d[2], d[3]);
  for (int i = 0; i < 4; ++i) out.f[i] = d[i];
  return out;
}

class Nmea : public ::testing::Test {
 protected:
  void SetUp() override {
    // GPS state is reset so each case starts with no fix and no collected GSV cycle.
    telhub::sensors::reset_gps_state();
    iot_log_init(3, 1);  // the SDK log on the console, where the cases read it
  }
  void TearDown() override { iot_log_init(0, 0); }
  WorkingRoot root_;
};

TEST(NmeaText, CoordinatesAreDegreesAndDecimalMinutesInMillionths) {
  // The second argument is the number of degree digits: 3150.7816 is 31 degrees and 50.7816
  // minutes, 31 + 50.7816 / 60 = 31.846360, kept as 31846360 millionths.
  EXPECT_EQ(name_text_2_float("3150.7816", 2), 31846360u);
  EXPECT_EQ(name_text_2_float("12129.8123", 3), 121496872u);
  EXPECT_EQ(name_text_2_float("0000.0000", 2), 0u);
  EXPECT_EQ(name_text_2_float("8959.9999", 2), 89999998u);
  EXPECT_EQ(name_text_2_float("3", 2), 3000000u);  // shorter than its degrees: no minutes
  EXPECT_EQ(name_text_2_float(nullptr, 2), 0u);
}

TEST(NmeaText, FieldsFollowTheCommaRuleAsWritten) {
  struct Case {
    std::string sentence;
    int n;
    Fields want;
  };
  // Commas are counted from the sentence start, so n = 6 in the GGA sentence starts at the quality
  // field and n = 2 at the latitude.
  const std::vector<Case> cases = {
      {kGga, 6, {1, {"1", "08", "0.9", "-12.8"}}},
      {kGga, 2, {1, {"3150.7816", "N", "12129.8123", "E"}}},
      // An empty field leaves its closing comma at the start of the next text.
      {"$GPXXX,a,,b,c,d*00", 1, {1, {"a", ",b", "c", "d"}}},
      {"$GPXXX,,b*00", 1, {1, {"", "b", "", ""}}},
      // The end of the fields stops the copy.
      {"$GPXXX,a,b*12", 1, {1, {"a", "b", "", ""}}},
      {"$GPXXX,a\r\n", 1, {1, {"a", "", "", ""}}},
      // Nothing after the n-th comma, or the end right there.
      {"$GPXXX,a", 2, {0, {"", "", "", ""}}},
      {"$GPXXX,a,*00", 2, {0, {"", "", "", ""}}},
      {"$GPXXX,a,\r\n", 2, {0, {"", "", "", ""}}},
      // A field of 15 characters fits its 16-byte text, 16 do not.
      {"$GPXXX,123456789012345*00", 1, {1, {"123456789012345", "", "", ""}}},
      {"$GPXXX," + std::string(40, '7') + "*00", 1, {0, {"", "", "", ""}}},
  };
  for (const Case& c : cases) {
    const Fields got = extract(c.sentence, c.n);
    EXPECT_EQ(got.result, c.want.result) << c.sentence << " n=" << c.n;
    if (c.want.result == 0) continue;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got.f[i], c.want.f[i]) << c.sentence << " field " << i;
  }
  // Absent destinations take nothing; one present field is enough.
  char satellites[16];
  // A null destination is skipped but its field still counts, so the second destination gets the
  // seventh field, 08.
  EXPECT_EQ(get_offset_value_list(kGga, 6, nullptr, satellites, nullptr, nullptr), 1);
  EXPECT_STREQ(satellites, "08");
  EXPECT_EQ(get_offset_value_list(nullptr, 1, satellites, nullptr, nullptr, nullptr), 0);
}

TEST_F(Nmea, ChecksumsAreCheckedAndAMismatchIsLogged) {
  // A valid sentence gives 0 with or without a CRLF ending.
  EXPECT_EQ(check_data_invalid(kGga), 0);
  EXPECT_EQ(check_data_invalid(kRmc), 0);
  EXPECT_EQ(check_data_invalid("$GPVTG,254.7,T,,M,10.5,N,19.4,K,A*01\r\n"), 0);
  EXPECT_EQ(check_data_invalid("$GPvtg*00"), -1);
  std::string bad = kGga;
  // Replacing the two checksum digits makes a mismatch; the log names the computed value, 7b, then
  // the one written, 84.
  bad.replace(bad.size() - 2, 2, "84");
  CaptureStdout();
  EXPECT_EQ(check_data_invalid(bad.c_str()), -1);
  EXPECT_NE(GetCapturedStdout().find("crc:7b/84"), std::string::npos);
  // Broken framing fails too: no star, no leading dollar, a star before the dollar, one or no hex
  // digit, and a non-hex digit.
  for (const char* broken : {"$GPGGA,1,2", "GPGGA*00", "*00$GPGGA", "$GPGGA,1*7", "$GPGGA,1*", "$GPGGA,1*g0"}) {
    EXPECT_EQ(check_data_invalid(broken), -1) << broken;
  }
}

TEST(NmeaText, GsvNormalisationFillsEveryEmptyFieldAndStaysInItsText) {
  char out[128];
  // Each empty field gets a 0, including one right before the star, and the checksum is kept as
  // written.
  EXPECT_EQ(rq410_change_gpgsv_data("$GPGSV,3,1,10,01,10,000,40,02,17,037,,03,24,074,*7A", out), 1);
  EXPECT_STREQ(out, "$GPGSV,3,1,10,01,10,000,40,02,17,037,0,03,24,074,0*7A");
  EXPECT_EQ(rq410_change_gpgsv_data("$GPGSV,1,1,00,,,,", out), 1);
  EXPECT_STREQ(out, "$GPGSV,1,1,00,0,0,0,0");
  // 120 characters of empty fields would grow past 127: cut, terminated.
  const std::string commas = "$GPGSV" + std::string(120, ',');
  EXPECT_EQ(rq410_change_gpgsv_data(commas.c_str(), out), 1);
  EXPECT_EQ(std::strlen(out), 127u);
  char small[8] = "abc";
  // Inserting needs room for the longer text and its terminator; at a stated size of 5, "aXbc"
  // plus one more character and the terminator would need 6, so the call refuses and leaves the
  // text.
  EXPECT_EQ(char_insert(small, sizeof small, 1, 'X'), 1);
  EXPECT_STREQ(small, "aXbc");
  EXPECT_EQ(char_insert(small, 5, 0, 'Y'), 0);
  EXPECT_STREQ(small, "aXbc");
}

TEST(NmeaText, SortIsDescending) {
  uint8_t values[] = {3, 40, 0, 22, 35, 22};
  // Sorted in place, largest first, with duplicates kept.
  tv_quicksort(values, 6);
  EXPECT_EQ(std::vector<uint8_t>(values, values + 6), (std::vector<uint8_t>{40, 35, 22, 22, 3, 0}));
}

TEST_F(Nmea, StrongSatellitesAreThoseAboveTwentyReadFourToASentence) {
  gps_snr_list_t list{};
  ASSERT_TRUE(telhub::sensors::select_strong_satellites(snapshot_of(reference_gsv()), &list));
  std::vector<std::string> snr;
  for (int i = 0; i < list.count; ++i) snr.push_back(list.entries[i].snr);
  // 4, 4 and 2 satellites; an empty SNR is 0 and 20 is not listed.
  EXPECT_EQ(snr, (std::vector<std::string>{"40", "35", "30", "25", "22"}));
  EXPECT_STREQ(list.entries[0].prn, "01");
  EXPECT_STREQ(list.entries[4].prn, "08");

  // 99 in view over 14 sentences: the snapshot holds 12, the list 32.
  std::vector<std::string> many;
  // Fourteen sentences of four satellites each, all at SNR 30: the snapshot keeps 12 sentences, 48
  // satellites, and the list stops at 32.
  for (int s = 1; s <= 14; ++s) {
    std::string body = "GPGSV,14," + std::to_string(s) + ",99";
    for (int k = 0; k < 4; ++k) body += "," + std::to_string(s * 4 + k) + ",45,100,30";
    many.push_back(with_checksum(body));
  }
  ASSERT_TRUE(telhub::sensors::select_strong_satellites(snapshot_of(many), &list));
  EXPECT_EQ(list.count, 32);

  // A sentence missing a satellite it should carry fails the selection,
  // keeping what it listed before.
  const auto shortened = snapshot_of({with_checksum("GPGSV,2,1,08,01,10,000,40,02,17,037,30"),
                                      with_checksum("GPGSV,2,2,08,05,10,000,40")});
  EXPECT_FALSE(telhub::sensors::select_strong_satellites(shortened, &list));
  EXPECT_EQ(list.count, 2);
  // An empty snapshot fails the selection.
  EXPECT_FALSE(telhub::sensors::select_strong_satellites(gpgsv_t{}, &list));
}

TEST_F(Nmea, TheReferenceSentencesGiveTheReferenceFix) {
  // The GSV cycle is collected first so the fix evaluation has satellites for its SNR figure.
  for (const std::string& s : reference_gsv()) ASSERT_EQ(rq410_get_all_gpgsv_data(s.c_str()), 1);
  rq410_nmea_info_t copy{};
  std::strcpy(copy.gga, kGga);
  std::strcpy(copy.rmc, kRmc);
  std::strcpy(copy.vtg, kVtg);
  EXPECT_EQ(check_gps_nmea_data(&copy), 0);

  uint8_t satellites = 0, speed = 0;
  int32_t altitude = 0;
  uint32_t latitude = 0, longitude = 0, azimuth = 0;
  char lat_p = 0, longi_p = 0;
  get_gps_list(&satellites, &altitude, &latitude, &lat_p, &longitude, &longi_p, &azimuth, &speed);
  EXPECT_EQ(satellites, 8);
  // Fractions are cut: altitude -12.8 gives -12, course 254.7 gives 254 and the VTG speed 19.4
  // gives 19.
  EXPECT_EQ(altitude, -12);
  EXPECT_EQ(latitude, 31846360u);
  EXPECT_EQ(longitude, 121496872u);
  EXPECT_EQ(lat_p, 'N');
  EXPECT_EQ(longi_p, 'E');
  EXPECT_EQ(azimuth, 254u);
  EXPECT_EQ(speed, 19);
  // 130 is 40 + 35 + 30 + 25, the first four SNRs of the strong list.
  EXPECT_EQ(get_gps_snr(), 130);

  // Quality 0: no satellites; course and speed of the same pass are kept.
  std::strcpy(copy.gga, with_checksum("GPGGA,092751.000,,,,,0,00,,,M,,M,,").c_str());
  std::strcpy(copy.rmc, with_checksum("GPRMC,092751.000,A,3150.7816,N,12129.8123,E,1.0,90.0,050922,,,A").c_str());
  std::strcpy(copy.vtg, with_checksum("GPVTG,90.0,T,,M,1.0,N,1.9,K,A").c_str());
  check_gps_nmea_data(&copy);
  get_gps_list(&satellites, nullptr, nullptr, nullptr, nullptr, nullptr, &azimuth, &speed);
  EXPECT_EQ(satellites, 0);
  EXPECT_EQ(azimuth, 254u);
  EXPECT_EQ(speed, 19);
}

TEST_F(Nmea, AWrongChecksumOrOverlongTextChangesNothing) {
  rq410_nmea_info_t copy{};
  std::strcpy(copy.gga, kGga);
  // A good GGA sets the reference fix first; each broken text after it must leave latitude and
  // satellites as they were.
  check_gps_nmea_data(&copy);
  std::string bad = kGga;
  bad.replace(bad.size() - 2, 2, "84");
  const std::string moved = with_checksum("GPGGA,092751.000,3000.0000,S,01000.0000,W,1,05,0.9,100.0,M,7.0,M,,");
  const std::string long_field =
      with_checksum("GPGGA,092751.000,3000.0000" + std::string(40, '1') + ",S,01000.0000,W,1,05,0.9,1.0,M,7.0,M,,");
  // Four failures: a checksum mismatch, a latitude too long for its field text, 300 bytes of noise
  // cut to 200, and a sentence with its star and checksum digits stripped.
  for (const std::string& text : {bad, long_field, std::string(300, 'x'), moved.substr(0, moved.size() - 3)}) {
    std::memset(copy.gga, 0, sizeof copy.gga);
    std::strncpy(copy.gga, text.c_str(), 200);
    // Output is captured only to keep the mismatch log off the console.
    CaptureStdout();
    check_gps_nmea_data(&copy);
    GetCapturedStdout();
    uint32_t latitude = 0;
    uint8_t satellites = 0;
    get_gps_list(&satellites, nullptr, &latitude, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(latitude, 31846360u) << text;
    EXPECT_EQ(satellites, 8) << text;
  }
}

TEST_F(Nmea, ACycleIsCollectedWholeAndOnlyItsFirst12SentencesKept) {
  const auto gsv = reference_gsv();
  // A cycle's last sentence completes the snapshot; an earlier one does not.
  ASSERT_EQ(rq410_get_all_gpgsv_data(gsv[0].c_str()), 1);
  gps_snr_list_t list{};
  EXPECT_EQ(rq410_get_excellent_gpgsv_data(&list), 0);
  ASSERT_EQ(rq410_get_all_gpgsv_data(gsv[1].c_str()), 1);
  ASSERT_EQ(rq410_get_all_gpgsv_data(gsv[2].c_str()), 1);
  EXPECT_EQ(rq410_get_excellent_gpgsv_data(&list), 1);
  EXPECT_EQ(list.count, 5);
  // 14 sentences: 12 are kept, the last never completes a cycle.
  for (int s = 1; s <= 14; ++s) {
    const std::string text = with_checksum("GPGSV,14," + std::to_string(s) + ",56,01,45,100,30");
    // Sentences 13 and 14 return 0; since the 14th would close the cycle, no new snapshot is
    // completed.
    EXPECT_EQ(rq410_get_all_gpgsv_data(text.c_str()), s <= 12 ? 1 : 0) << s;
  }
  EXPECT_EQ(rq410_get_excellent_gpgsv_data(&list), 1);
  EXPECT_EQ(list.count, 5);  // still the reference cycle
  // A GSV sentence whose checksum does not match is refused.
  EXPECT_EQ(rq410_get_all_gpgsv_data("$GPGSV,3,1,10*00"), 0);
}

TEST_F(Nmea, TheRecordCarriesTheFixAndTelemetryItsBytes) {
  for (const std::string& s : reference_gsv()) rq410_get_all_gpgsv_data(s.c_str());
  rq410_nmea_info_t copy{};
  std::strcpy(copy.gga, kGga);
  std::strcpy(copy.rmc, kRmc);
  std::strcpy(copy.vtg, kVtg);
  check_gps_nmea_data(&copy);
  ASSERT_EQ(gps_module_ctl(1), 0);  // navigation on (the session itself is not needed here)

  iot_gps_info_t info;
  // Filled with 0xFF so any field the call does not write stands out.
  std::memset(&info, 0xFF, sizeof info);
  EXPECT_EQ(iot_get_gps_info(&info), 1);
  EXPECT_EQ(info.azimuth, 254u);
  EXPECT_EQ(info.snr, 130u);
  EXPECT_EQ(info.speed, 19.0f);
  EXPECT_EQ(info.altitude, -12.0f);
  // Millionths become degrees: 31846360 gives 31.84636.
  EXPECT_DOUBLE_EQ(info.latitude, 31.84636);
  EXPECT_DOUBLE_EQ(info.longitude, 121.496872);
  EXPECT_EQ(info.satellites, 8u);
  EXPECT_EQ(static_cast<uint8_t>(info.text[0]), 0xFF);  // the caller's text is left alone
  EXPECT_EQ(info.reserved0 | info.reserved1 | info.reserved2, 0u);

  telhub::cloud::TelemetryValues values;
  values.latitude = info.latitude;
  values.longitude = info.longitude;
  values.altitude = info.altitude;
  values.snr = info.snr;
  const auto frame = telhub::cloud::build_telemetry(values);
  const std::vector<uint8_t> want = {0xD8, 0xEF, 0xE5, 0x01, 0x28, 0xE5, 0x3D, 0x07, 0xF4, 0xFF, 0x82, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 10, frame.begin() + 22), want);

  // South and west are negative.
  std::strcpy(copy.gga,
              with_checksum("GPGGA,092751.000,3436.2233,S,05822.8955,W,1,07,0.9,25.0,M,7.0,M,,").c_str());
  check_gps_nmea_data(&copy);
  EXPECT_EQ(iot_get_gps_info(&info), 1);
  // S and W make the degrees negative: 34 + 36.2233 / 60 = 34.603722.
  EXPECT_NEAR(info.latitude, -34.603722, 1e-6);
  EXPECT_NEAR(info.longitude, -58.381592, 1e-6);
  EXPECT_EQ(iot_get_gps_info(nullptr), 0);
  ASSERT_EQ(gps_module_ctl(0), 0);
  EXPECT_EQ(iot_get_gps_info(&info), 0);  // navigation off: no satellites in use
  EXPECT_EQ(info.satellites, 0u);
}

}  // namespace
