// The module SDK's pure pieces: AT reply examiners, SIM file and PLMN
// decoders, the neighbour RSRP rounding, the copy into a caller's buffer, and
// the host substitute's reader and encoders of modem.ini. Text in, value out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/host/modem_ini.hpp"
#include "zv_common_api/at/zv_at_reply.hpp"
#include "zv_common_api/nw/zv_nw.hpp"
#include "zv_common_api/zv_sdk.hpp"

namespace {

using namespace telhub::zv;
namespace mi = telhub::platform::modem_ini;

// Builds a byte vector from int literals, casting each to uint8_t, so bytes such as 0xFF need no
// cast at each call.
std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// psrat_index maps the name after "+PSRAT:" to its position in the SDK's table, and
// psrat_radio_technology maps that position to a technology. An unknown name, an ERROR reply or an
// empty reply all give index 0 and no service.
TEST(ZvExaminers, PsratIndexAndTechnology) {
  struct Case {
    const char* reply;
    int index;
    int technology;
  } cases[] = {
      {"\r\n+PSRAT:FDD LTE\r\n\r\nOK\r\n", 9, E_ZV_NW_RAT_E_UTRAN},
      {"\r\n+PSRAT:TDD LTE\r\n\r\nOK\r\n", 10, E_ZV_NW_RAT_E_UTRAN},
      {"\r\n+PSRAT:GSM\r\n\r\nOK\r\n", 1, E_ZV_NW_RAT_GSM},
      {"\r\n+PSRAT:EDGE\r\n\r\nOK\r\n", 3, E_ZV_NW_RAT_GSMW_EGPRS},
      {"\r\n+PSRAT:WCDMA\r\n\r\nOK\r\n", 4, E_ZV_NW_RAT_UTRAN},
      {"\r\n+PSRAT:HSPA+\r\n\r\nOK\r\n", 7, E_ZV_NW_RAT_UTRANW_HSDPA_AND_HSUPA},
      {"\r\n+PSRAT:HSUPA\r\n\r\nOK\r\n", 6, E_ZV_NW_RAT_UTRANW_HSUPA},
      {"\r\n+PSRAT:TDSCDMA\r\n\r\nOK\r\n", 8, E_ZV_NW_RAT_UTRAN},
      {"\r\n+PSRAT:CDMA\r\n\r\nOK\r\n", 12, E_ZV_NW_RAT_GSM},
      // The longest name wins: not CDMA (1), not EVDO's table position.
      {"\r\n+PSRAT:CDMA&EVDO\r\n\r\nOK\r\n", 13, E_ZV_NW_RAT_UTRAN},
      {"\r\n+PSRAT:EHRPD\r\n\r\nOK\r\n", 15, E_ZV_NW_RAT_UTRAN},
      {"\r\n+PSRAT:NONE\r\n\r\nOK\r\n", 0, E_ZV_NW_RAT_NO_SVC},
      {"\r\nERROR\r\n", 0, E_ZV_NW_RAT_NO_SVC},
      {"\r\n+PSRAT:SOMETHING\r\n\r\nOK\r\n", 0, E_ZV_NW_RAT_NO_SVC},
      {"", 0, E_ZV_NW_RAT_NO_SVC},
  };
  // Each reply is examined for its index and then for that index's technology, and is printed on
  // failure so the failing case is named.
  for (const Case& c : cases) {
    EXPECT_EQ(at::psrat_index(c.reply), c.index) << c.reply;
    EXPECT_EQ(at::psrat_radio_technology(at::psrat_index(c.reply)), c.technology) << c.reply;
  }
  // Position 13 names the combined entry, the same one the CDMA&EVDO reply above selects.
  EXPECT_EQ(at::psrat_name(13), "CDMA&EVDO");
  // Positions outside the table, below 0 or past EHRPD's 15, give 0 rather than any technology.
  EXPECT_EQ(at::psrat_radio_technology(-1), 0);
  EXPECT_EQ(at::psrat_radio_technology(16), 0);
}

// cpin_sim_state reads a state only from a +CME ERROR reply: not inserted gives 0 and busy gives
// 5. READY gives no value, leaving the state to the caller.
TEST(ZvExaminers, CpinLockStateNumberAndLineText) {
  EXPECT_EQ(at::cpin_sim_state("\r\n+CME ERROR: SIM not inserted\r\n"), 0);
  EXPECT_EQ(at::cpin_sim_state("\r\n+CME ERROR: SIM busy\r\n"), 5);
  EXPECT_EQ(at::cpin_sim_state("\r\n+CPIN: READY\r\n\r\nOK\r\n"), std::nullopt);

  // simlockstate gives a value for UNLOCK (0) and VALID SIM (1), Unrecognised for other text after
  // the marker, and NoMarker when no +SIMLOCKSTATE line exists.
  EXPECT_EQ(at::simlockstate("\r\n+SIMLOCKSTATE: UNLOCK\r\nOK").value, 0);
  EXPECT_EQ(at::simlockstate("\r\n+SIMLOCKSTATE: VALID SIM\r\nOK").value, 1);
  EXPECT_EQ(at::simlockstate("\r\n+SIMLOCKSTATE: INVALID SIM\r\nOK").kind, at::LockState::Kind::Unrecognised);
  EXPECT_EQ(at::simlockstate("\r\nOK\r\n").kind, at::LockState::Kind::NoMarker);

  // The number is the second quoted field. The limit caps the characters kept, so 5 keeps "13800"
  // of "13800138000".
  EXPECT_EQ(at::cnum_number("\r\n+CNUM: \"\",\"13800138000\",129\r\n\r\nOK\r\n", 32), "13800138000");
  EXPECT_EQ(at::cnum_number("\r\n+CNUM: \"\",\"13800138000\",129\r\n", 5), "13800");
  EXPECT_EQ(at::cnum_number("\r\nOK\r\n", 32), "");
  // No closing quote: the number ends with the reply, never past it.
  const std::string cut = "+CNUM: \"\",\"1380";
  // The view covers only the string's bytes, so the examiner must stop at the view's end, not at a
  // terminator.
  EXPECT_EQ(at::cnum_number(std::string_view(cut.data(), cut.size()), 32), "1380");
  EXPECT_EQ(at::cnum_number("x,", 32), "");
  EXPECT_EQ(at::cnum_number(",", 32), "");

  EXPECT_EQ(at::text_after("\r\n+CGMM: TH-MDM9607\r\n\r\nOK\r\n", "+CGMM: "), "TH-MDM9607");
  EXPECT_EQ(at::text_after("\r\nHardwareVersion: V1.0", "HardwareVersion: "), "V1.0");
  EXPECT_EQ(at::text_after("\r\nOK\r\n", "+CGMI: "), std::nullopt);
  EXPECT_TRUE(at::holds_any("\r\nOK\r\n", {"OK"}));
  // A reply cut inside "+CME ERROR" matches neither marker, so a partial answer is not taken as
  // complete.
  EXPECT_FALSE(at::holds_any("\r\n+CME ERR", {"OK", "+CME ERROR"}));
}

// iccid_file encodes digits as the card file's bytes. iccid_digits reads them back until a filler
// nibble, a 0xFF byte or the limit.
TEST(ZvExaminers, IccidDigitsEndAtFillerNibbleOr0xFF) {
  // 20 digits in 10 bytes.
  const auto full = mi::iccid_file("89860012345678901234");
  ASSERT_TRUE(full);
  EXPECT_EQ(iccid_digits(*full, 31), "89860012345678901234");
  // 19 digits: the last byte is F8; the digits end at the filler nibble.
  const auto odd = mi::iccid_file("8986112233445566778");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->back(), 0xF8);
  EXPECT_EQ(iccid_digits(*odd, 31), "8986112233445566778");
  // 18 digits: the content ends in 0xFF, one pair fewer than a full file.
  const auto short_file = mi::iccid_file("898611223344556677");
  ASSERT_TRUE(short_file);
  EXPECT_EQ(short_file->back(), 0xFF);
  EXPECT_EQ(iccid_digits(*short_file, 31), "898611223344556677");
  // Decoding stops at 0xFF, so the 0x21 after it adds no digits.
  EXPECT_EQ(iccid_digits(bytes({0x98, 0x68, 0xFF, 0x21}), 31), "8986");
  // A full buffer stops the digits.
  EXPECT_EQ(iccid_digits(*full, 5), "89860");
  EXPECT_EQ(iccid_digits({}, 31), "");
  // As {0xBA} giving "AB" shows, each byte yields its low nibble first, and nibbles above 9 come
  // out as letters rather than being dropped.
  EXPECT_EQ(iccid_digits(bytes({0xBA}), 31), "AB");
}

TEST(ZvExaminers, ImsiDigits) {
  const auto file = mi::imsi_file("460110123456789");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, bytes({0x08, 0x49, 0x06, 0x11, 0x10, 0x32, 0x54, 0x76, 0x98}));
  EXPECT_EQ(imsi_digits(*file, 31), "460110123456789");
  const auto even = mi::imsi_file("46011012345678");
  ASSERT_TRUE(even);
  EXPECT_EQ(imsi_digits(*even, 31), "46011012345678");
  // As with the ICCID, a 0xFF byte ends the digits, here after "460".
  EXPECT_EQ(imsi_digits(bytes({0x08, 0x49, 0x06, 0xFF, 0x21}), 31), "460");
  // A file of one byte carries no digits.
  EXPECT_EQ(imsi_digits(bytes({0x08}), 31), "");
  EXPECT_EQ(imsi_digits(*file, 4), "4601");
}

// plmn_bytes packs an MCC and MNC into three bytes. decode_plmn keeps a two-digit MNC at two
// digits and a three-digit one at three.
TEST(ZvExaminers, PlmnDigitsOfTs24008) {
  const auto two = mi::plmn_bytes("460", "11");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::array<uint8_t, 3>{0x64, 0xF0, 0x11}));
  Plmn p = decode_plmn(two->data());
  EXPECT_EQ(p.mcc, "460");
  EXPECT_EQ(p.mnc, "11");
  const auto three = mi::plmn_bytes("310", "260");
  ASSERT_TRUE(three);
  p = decode_plmn(three->data());
  EXPECT_EQ(p.mcc, "310");
  EXPECT_EQ(p.mnc, "260");
  // Only a three-digit MCC, a two- or three-digit MNC and decimal digits are accepted; anything
  // else gives no bytes.
  EXPECT_FALSE(mi::plmn_bytes("46", "11"));
  EXPECT_FALSE(mi::plmn_bytes("460", "1"));
  EXPECT_FALSE(mi::plmn_bytes("4a0", "11"));
}

// The input is in tenths, rounded half away from zero: -955 (-95.5) gives -96, -954 (-95.4) gives
// -95, and -1009 gives -101.
TEST(ZvExaminers, NeighbourRsrpRounding) {
  EXPECT_EQ(neighbour_rsrp(-955), -96);
  EXPECT_EQ(neighbour_rsrp(-954), -95);
  EXPECT_EQ(neighbour_rsrp(-950), -95);
  EXPECT_EQ(neighbour_rsrp(-1009), -101);
  EXPECT_EQ(neighbour_rsrp(0), 0);
}

TEST(ZvExaminers, CopyOutStopsOneShortAndTerminates) {
  char buffer[8];
  // The 'x' fill lets the checks tell written bytes from untouched ones.
  std::memset(buffer, 'x', sizeof buffer);
  // With size 4, three characters and a terminator are written, and buffer[4] keeps its 'x'.
  copy_out(buffer, 4, "abcdef");
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(buffer[4], 'x');
  copy_out(buffer, 1, "abc");
  EXPECT_STREQ(buffer, "");
  // A null buffer and a zero size are passed only to show the calls return; nothing is checked
  // after them.
  copy_out(nullptr, 4, "abc");
  copy_out(buffer, 0, "abc");
}

// Four to eight characters pass; a null PIN and each broken bound get their own result.
TEST(ZvExaminers, PinLengths) {
  EXPECT_EQ(check_pin(nullptr), PinCheck::Null);
  EXPECT_EQ(check_pin("123"), PinCheck::TooShort);
  EXPECT_EQ(check_pin("1234"), PinCheck::Ok);
  EXPECT_EQ(check_pin("12345678"), PinCheck::Ok);
  EXPECT_EQ(check_pin("123456789"), PinCheck::TooLong);
}

TEST(ZvExaminers, ModemIniReaderKeepsOnlyWellFormedKeysOfItsSection) {
  // Keys before [Modem] and under [Other] are ignored, as are "=x" with no key and "noequals" with
  // no equals sign; spaces and the trailing carriage return are trimmed.
  const mi::State st = mi::State::parse(
      "; comment\nImei=1\n[Other]\nImei=2\n[Modem]\n  Imei = 861234567890123 \r\nRegState=9\nMcc=4x0\n"
      "=x\nnoequals\nCellId=+1234\nTac=\nIccid=8986");
  EXPECT_TRUE(st.present());
  EXPECT_EQ(st.text("Imei"), "861234567890123");
  // Values outside the range are rejected, so 9 against 0 to 5 gives nothing. A non-digit fails
  // digits, and a leading plus passes number.
  EXPECT_EQ(st.number("RegState", 0, 5), std::nullopt);
  EXPECT_EQ(st.digits("Mcc", 3), std::nullopt);
  EXPECT_EQ(st.number("CellId", 0, 1 << 28), 1234);
  EXPECT_EQ(st.text("Tac"), std::nullopt);
  // The length given to digits is a maximum: four digits pass a limit of 20.
  EXPECT_EQ(st.digits("Iccid", 20), "8986");
  EXPECT_FALSE(mi::State().present());
  // A 21-digit ICCID, a non-digit and the five-digit IMSI "46011" are all refused.
  EXPECT_FALSE(mi::iccid_file("123456789012345678901"));
  EXPECT_FALSE(mi::iccid_file("8986x"));
  EXPECT_FALSE(mi::imsi_file("46011"));
}

}  // namespace
