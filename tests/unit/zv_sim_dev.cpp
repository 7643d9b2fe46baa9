// The SDK's SIM and device functions over the UIM and DMS substitutes and
// the modem peer's AT answers. In order: the first tests see the UIM and DMS
// clients before their first opening.
#include <gtest/gtest.h>

#include <cstring>

#include "unit/zv_fixture.hpp"
#include "zv_common_api/dev/zv_dev.hpp"
#include "zv_common_api/sim/zv_sim.hpp"

namespace {

using namespace telhub::test;

// SdkTest supplies the root and log capture. Test order matters, because the first tests see the
// UIM and DMS clients unopened.
class ZvSimDev : public SdkTest {};

// PINs must be four to eight characters. Each call breaks that rule in one argument and must fail
// before any request is made.
TEST_F(ZvSimDev, PinsOfWrongLengthAreRefusedBeforeAnyRequest) {
  start_peer();
  EXPECT_EQ(ZV_SIM_VerifyPIN("123"), -1);
  EXPECT_EQ(ZV_SIM_VerifyPIN("123456789"), -1);
  EXPECT_EQ(ZV_SIM_VerifyPIN(nullptr), -1);
  // The old PIN is valid, but the new PIN "12" is refused.
  EXPECT_EQ(ZV_SIM_ChangePIN("1234", "12"), -1);
  EXPECT_EQ(ZV_SIM_Lock("1"), -1);
  EXPECT_EQ(ZV_SIM_Unlock("123456789"), -1);
  // The PUK "1234567" is in bounds; the nine-character new PIN is what is refused.
  EXPECT_EQ(ZV_SIM_Unblock("1234567", "123456789"), -1);
  // There are three too short ("123", "12", "1"), three too long and one null, and each refusal is
  // logged once.
  EXPECT_EQ(SdkLog::count("param error pin code is too short."), 3);
  EXPECT_EQ(SdkLog::count("param error pin code is too long."), 3);
  EXPECT_EQ(SdkLog::count("param error pin is null."), 1);
  EXPECT_TRUE(sub::requests().empty());
  EXPECT_EQ(sub::client_inits(sub::kUim), 0);  // not even the client was opened
}

TEST_F(ZvSimDev, PinOperationsReachTheCard) {
  start_peer();
  EXPECT_EQ(ZV_SIM_VerifyPIN("1234"), 0);
  // A wrong PIN fails and leaves two tries, one fewer than the three the state table below shows.
  EXPECT_EQ(ZV_SIM_VerifyPIN("0000"), -1);
  EXPECT_EQ(ZV_SIM_GetPINTriesCnt(), 2);
  // Enabling protection with the right PIN gives READY_PIN. Unlocking with the changed PIN returns
  // the card to READY.
  EXPECT_EQ(ZV_SIM_Lock("1234"), 0);
  EXPECT_EQ(ZV_SIM_GetState(), E_ZV_SIM_STAT_READY_PIN);
  EXPECT_EQ(ZV_SIM_ChangePIN("1234", "87654321"), 0);
  EXPECT_EQ(ZV_SIM_Unlock("87654321"), 0);
  EXPECT_EQ(ZV_SIM_GetState(), E_ZV_SIM_STAT_READY);
  // Unblock takes the PUK and a new PIN.
  EXPECT_EQ(ZV_SIM_Unblock("12345678", "4321"), 0);
  EXPECT_EQ(ZV_SIM_GetPUKTriesCnt(), 10);
  const unsigned ids[] = {QMI_UIM_VERIFY_PIN_REQ_V01, QMI_UIM_SET_PIN_PROTECTION_REQ_V01, QMI_UIM_CHANGE_PIN_REQ_V01,
                          QMI_UIM_UNBLOCK_PIN_REQ_V01};
  // Each of the four operations sent its request at least once, and every request waited 6000 ms.
  for (unsigned id : ids) EXPECT_GE(requests_of(sub::kUim, id), 1) << id;
  for (const sub::Request& r : sub::requests()) EXPECT_EQ(r.timeout_ms, 6000u);
}

// Each case sets the card's presence and PIN state, then checks the SDK's state and PIN tries.
// Absent, busy and error cards give -1 tries and one log line naming why.
TEST_F(ZvSimDev, CardStatesAndTries) {
  auto& modem = start_peer();
  struct Case {
    const char* sim;
    const char* pin_state;
    int state;
    int pin_tries;
    const char* why;
  } cases[] = {
      {"present", "3", E_ZV_SIM_STAT_READY, 3, nullptr},
      {"present", "1", E_ZV_SIM_STAT_PIN_REQ, 3, nullptr},
      {"present", "2", E_ZV_SIM_STAT_READY_PIN, 3, nullptr},
      {"present", "4", E_ZV_SIM_STAT_PUK_REQ, 3, nullptr},
      {"present", "5", E_ZV_SIM_STAT_BLOCKED, 3, nullptr},
      {"absent", "3", E_ZV_SIM_STAT_NOT_INSERTED, -1, "sim not found."},
      {"busy", "3", E_ZV_SIM_STAT_BUSY, -1, "sim busy."},
      {"error", "3", E_ZV_SIM_STAT_UNKNOWN, -1, "sim unknown."},  // AT+CPIN? READY keeps 7
  };
  for (const Case& c : cases) {
    modem.set("Sim", c.sim);
    modem.set("PinState", c.pin_state);
    // The log is cleared per case so each reason is counted once.
    SdkLog::clear();
    EXPECT_EQ(ZV_SIM_GetState(), c.state) << c.sim << c.pin_state;
    EXPECT_EQ(ZV_SIM_GetPINTriesCnt(), c.pin_tries) << c.sim;
    if (c.why != nullptr) {
      EXPECT_EQ(SdkLog::count(c.why), 1) << c.why;
    }
  }
  // A card QMI cannot describe: AT+CPIN? decides.
  modem.unset("Sim");
  modem.unset("Iccid");
  modem.add_command("AT+CPIN?", [](telhub::sim::ModemPeer&, std::string_view) {
    return std::string("\r\n+CME ERROR: SIM not inserted\r\n");
  });
  modem.clear_received();
  EXPECT_EQ(ZV_SIM_GetState(), E_ZV_SIM_STAT_NOT_INSERTED);
  EXPECT_EQ(modem.received(), std::vector<std::string>{"AT+CPIN?"});
  modem.add_command("AT+CPIN?", [](telhub::sim::ModemPeer&, std::string_view) {
    return std::string("\r\n+CME ERROR: SIM busy\r\n");
  });
  EXPECT_EQ(ZV_SIM_GetState(), E_ZV_SIM_STAT_BUSY);
  // A silent modem leaves the state UNKNOWN and logs the AT failure.
  modem.set_knobs({.silent = true});
  EXPECT_EQ(ZV_SIM_GetState(), E_ZV_SIM_STAT_UNKNOWN);
  EXPECT_EQ(SdkLog::count("sim status AT calibration failure."), 1);
}

TEST_F(ZvSimDev, OperatorLockRefusesBadInputBeforeSendingAnything) {
  auto& modem = start_peer();
  const std::string long_code(13, '4');
  const char* c = long_code.c_str();
  // The code count must be 1 to 10, so 0 and 11 are refused.
  EXPECT_EQ(ZV_SIM_Operator_Lock(0), -1);
  EXPECT_EQ(ZV_SIM_Operator_Lock(11, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"), -1);
  EXPECT_EQ(ZV_SIM_Operator_Lock(1, "46000\"\r\nAT+CFUN=0"), -1);  // a second command
  // A carriage return or quote in a code is refused, as is an empty code.
  EXPECT_EQ(ZV_SIM_Operator_Lock(1, "460\r"), -1);
  EXPECT_EQ(ZV_SIM_Operator_Lock(1, ""), -1);
  // A null code is refused and logged as a null parameter.
  EXPECT_EQ(ZV_SIM_Operator_Lock(2, "46000", static_cast<const char*>(nullptr)), -1);
  EXPECT_EQ(SdkLog::count("param is null."), 1);
  // Ten 13-character codes and nine commas make 139 bytes, over the 128-byte limit.
  EXPECT_EQ(ZV_SIM_Operator_Lock(10, c, c, c, c, c, c, c, c, c, c), -1);  // 139 bytes joined
  EXPECT_TRUE(modem.received().empty());

  // The codes are joined with commas inside one quoted argument of AT+SIMLOCKCFG=1.
  ASSERT_EQ(ZV_SIM_Operator_Lock(2, "46000", "46011"), 0);
  EXPECT_EQ(modem.received(), std::vector<std::string>{"AT+SIMLOCKCFG=1,\"46000,46011\""});
  int state = -1;
  ASSERT_EQ(ZV_SIM_Get_Operator_Lockstate(&state), 0);
  EXPECT_EQ(state, 1);
  ASSERT_EQ(ZV_SIM_Operator_Unlock(), 0);
  ASSERT_EQ(ZV_SIM_Get_Operator_Lockstate(&state), 0);
  EXPECT_EQ(state, 0);
  // 128 bytes exactly pass.
  const std::string code(64, '1');
  const std::string rest(63, '2');
  ASSERT_EQ(ZV_SIM_Operator_Lock(2, code.c_str(), rest.c_str()), 0);

  // With this lock and code list, the peer's +SIMLOCKSTATE answer is one the SDK cannot analyse,
  // and it logs that.
  modem.set("SimLock", "1");
  modem.set("SimLockCodes", "310260");
  EXPECT_EQ(ZV_SIM_Get_Operator_Lockstate(&state), -1);
  EXPECT_EQ(SdkLog::count("response analyse error."), 1);
  // A +CME ERROR reply has no +SIMLOCKSTATE marker, which is logged as a different error.
  modem.add_command("AT+SIMLOCKSTATE?", [](telhub::sim::ModemPeer&, std::string_view) {
    return std::string("\r\n+CME ERROR: 3\r\n");
  });
  EXPECT_EQ(ZV_SIM_Get_Operator_Lockstate(&state), -1);
  EXPECT_EQ(SdkLog::count("at parsing error, not found string \"+simlockstate\""), 1);
}

TEST_F(ZvSimDev, OwnNumber) {
  auto& modem = start_peer();
  char number[32];
  // The number comes from AT+CNUM. A 6-byte buffer keeps five digits plus the terminator.
  ASSERT_EQ(ZV_SIM_GetNumber(number, sizeof number), 0);
  EXPECT_STREQ(number, "13800138000");
  char small[6];
  ASSERT_EQ(ZV_SIM_GetNumber(small, sizeof small), 0);
  EXPECT_STREQ(small, "13800");
  // Without a number the call still succeeds, with an empty string.
  modem.unset("Number");
  ASSERT_EQ(ZV_SIM_GetNumber(number, sizeof number), 0);
  EXPECT_STREQ(number, "");
  // A reply cut before its closing quote: the number ends with the reply.
  modem.add_command("AT+CNUM", [](telhub::sim::ModemPeer&, std::string_view) {
    return std::string("\r\n+CNUM: \"\",\"1380\r\nOK\r\n");
  });
  ASSERT_EQ(ZV_SIM_GetNumber(number, sizeof number), 0);
  EXPECT_EQ(std::string(number).rfind("1380", 0), 0u);
  EXPECT_LT(std::strlen(number), sizeof number);
}

TEST_F(ZvSimDev, DeviceServiceTriesThreeTimes) {
  start_peer();
  ManualSteadyClock clock;
  // DMS init fails twice and succeeds on the third attempt. One second between attempts puts 2000
  // ms on the manual clock.
  sub::fail_next_client_inits(sub::kDms, 2);
  char imei[20];
  ASSERT_EQ(ZV_DEV_GetImei(imei, sizeof imei), 0) << SdkLog::dump();
  EXPECT_STREQ(imei, "861234567890123");
  EXPECT_EQ(SdkLog::count("[DMS]-Init_instance Again : 1"), 1);
  EXPECT_EQ(SdkLog::count("[DMS]-Init_instance Again : 2"), 1);
  EXPECT_EQ(clock.elapsed(), 2000ms);
  for (const sub::Request& r : sub::requests()) EXPECT_EQ(r.timeout_ms, 10000u);
  // The back-up log line is waited for rather than checked at once.
  EXPECT_TRUE(eventually([] { return SdkLog::count("QMI dms service is back up.") == 1; }, 2s));

  sub::raise_client_error(sub::kDms, QMI_CLIENT_TRANSPORT_ERR);
  sub::wait_idle();
  // After the client error releases it, three failed inits use every attempt, and the call fails
  // with both log lines.
  sub::fail_next_client_inits(sub::kDms, 3);
  EXPECT_EQ(ZV_DEV_GetImei(imei, sizeof imei), -1);
  EXPECT_EQ(SdkLog::count("Init_instance failed. client_err:-3"), 1) << SdkLog::dump();
  EXPECT_EQ(SdkLog::count("[DMS]qmi_dms_init failed."), 1);
}

// Serial numbers are cached only once IMEI, MEID and ESN are all present.
TEST_F(ZvSimDev, SerialNumbersCachedOnceAllThreeAreThere) {
  auto& modem = start_peer();
  char value[40];
  // Only the IMEI: asked again on every call.
  ASSERT_EQ(ZV_DEV_GetMeid(value, sizeof value), 0);
  EXPECT_STREQ(value, "");
  modem.set("Imei", "861234567890124");
  ASSERT_EQ(ZV_DEV_GetImei(value, sizeof value), 0);
  EXPECT_STREQ(value, "861234567890124");
  // Both calls asked the modem because MEID was missing.
  EXPECT_EQ(requests_of(sub::kDms, QMI_DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01), 2);

  // All three, one longer than 32: cut to 32, then cached.
  modem.set("Meid", "A0000012345678");
  // The 40-character ESN is cut to 32. This third request fills the cache, so the zeroed IMEI set
  // next is never read, and the count stays 3.
  modem.set("Esn", std::string(40, '7'));
  ASSERT_EQ(ZV_DEV_GetEsn(value, sizeof value), 0);
  EXPECT_EQ(std::string(value), std::string(32, '7'));
  modem.set("Imei", "000000000000000");
  ASSERT_EQ(ZV_DEV_GetImei(value, sizeof value), 0);
  EXPECT_STREQ(value, "861234567890124");
  char small[5];
  // A 5-byte buffer gets four characters of the cached MEID.
  ASSERT_EQ(ZV_DEV_GetMeid(small, sizeof small), 0);
  EXPECT_STREQ(small, "A000");
  EXPECT_EQ(requests_of(sub::kDms, QMI_DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01), 3);

  ASSERT_EQ(ZV_DEV_GetFirmwareVersion(value, sizeof value), 0);
  EXPECT_STREQ(value, "MDM9607.LE.1.0-TH01");
  // A null output fails and is logged.
  EXPECT_EQ(ZV_DEV_GetImei(nullptr, 10), -1);
  EXPECT_EQ(SdkLog::count("parameter error:imei is null."), 1);
}

TEST_F(ZvSimDev, ModelManufacturerAndHardwareByAt) {
  auto& modem = start_peer();
  char value[32];
  ASSERT_EQ(ZV_DEV_GetDeviceModel(value, sizeof value), 0);
  EXPECT_STREQ(value, "TH-MDM9607");
  ASSERT_EQ(ZV_DEV_GetManufacturer(value, sizeof value), 0);
  EXPECT_STREQ(value, "TelHub");
  ASSERT_EQ(ZV_DEV_GetHardwareVersion(value, sizeof value), 0);
  EXPECT_STREQ(value, "V1.0");
  // Each value costs one AT command, sent in the order called.
  EXPECT_EQ(modem.received(), (std::vector<std::string>{"AT+CGMM", "AT+CGMI", "AT+SFHW"}));
  char small[4];
  // A 4-byte buffer gets "TH-".
  ASSERT_EQ(ZV_DEV_GetDeviceModel(small, sizeof small), 0);
  EXPECT_STREQ(small, "TH-");
  EXPECT_EQ(ZV_DEV_GetDeviceModel(nullptr, 4), -1);
  EXPECT_EQ(SdkLog::count("parameter error:model is null."), 1);
  // A bare OK lacks the +CGMI line, so the call fails and logs an AT response error.
  modem.add_command("AT+CGMI", [](telhub::sim::ModemPeer&, std::string_view) { return std::string("\r\nOK\r\n"); });
  EXPECT_EQ(ZV_DEV_GetManufacturer(value, sizeof value), -1);
  EXPECT_EQ(SdkLog::count("at response error."), 1);
}

}  // namespace
