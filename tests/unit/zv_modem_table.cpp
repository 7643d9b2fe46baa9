// The modem's identities and cell as the SDK reads them from modem.ini and
// the modem peer, and what a missing, torn or malformed modem.ini gives.
#include <gtest/gtest.h>

#include <cstring>

#include "unit/zv_fixture.hpp"
#include "zv_common_api/dev/zv_dev.hpp"
#include "zv_common_api/nw/zv_nw.hpp"
#include "zv_common_api/sim/zv_sim.hpp"

namespace {

using namespace telhub::test;

// SdkTest gives each test a fresh device root and a reset substitute. Each test starts the modem
// peer itself.
class ZvModemTable : public SdkTest {};

// The 'x' fill means stale zero bytes cannot stand in for a terminator the SDK fails to write. Any
// failure returns the marker text instead.
std::string iccid() {
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  if (ZV_SIM_GetICCID(buffer, sizeof buffer) != 0) return "<failed>";
  return buffer;
}

TEST_F(ZvModemTable, IdentitiesAndCellFromTheFile) {
  auto& modem = start_peer();
  struct IccidCase {
    const char* stored;
    const char* read;
  } iccids[] = {
      {"89860012345678901234", "89860012345678901234"},  // 20 digits
      {"8986112233445566778", "8986112233445566778"},    // 19: F filler nibble, no "F"
      {"898611223344556677", "898611223344556677"},      // content ending 0xFF: one pair fewer
  };
  // Each stored ICCID must read back unchanged, with its filler nibble or 0xFF tail dropped.
  for (const IccidCase& c : iccids) {
    modem.set("Iccid", c.stored);
    EXPECT_EQ(iccid(), c.read) << c.stored;
  }
  // Three reads made three UIM transparent-file requests, so each call asks the card again.
  EXPECT_EQ(requests_of(sub::kUim, QMI_UIM_READ_TRANSPARENT_REQ_V01), 3);

  modem.set("Imsi", "460110123456789");
  char imsi[20];
  ASSERT_EQ(ZV_SIM_GetIMSI(imsi, sizeof imsi), 0);
  EXPECT_STREQ(imsi, "460110123456789");

  modem.set("Imei", "861234567890123");
  char imei[20];
  ASSERT_EQ(ZV_DEV_GetImei(imei, sizeof imei), 0);
  EXPECT_STREQ(imei, "861234567890123");

  modem.set("Mcc", "460");
  modem.set("Mnc", "11");
  modem.set("CellId", "1234");
  modem.set("Tac", "99");
  // Rsrp arrives in csq_rssi and Tac in lac_id below.
  modem.set("Rsrp", "-95");
  zv_cellinfo_s_type cell{};
  ASSERT_EQ(ZV_NW_GetCurrCellInfo(&cell), 0);
  EXPECT_STREQ(cell.mcc, "460");
  EXPECT_STREQ(cell.mnc, "11");
  EXPECT_EQ(cell.cell_id, 1234);
  EXPECT_EQ(cell.lac_id, 99);
  EXPECT_EQ(cell.csq_rssi, -95);

  char name[32], mcc[8], mnc[8];
  ASSERT_EQ(ZV_NW_GetNetworkNameMccMnc(name, sizeof name, mcc, sizeof mcc, mnc, sizeof mnc), 0);
  EXPECT_STREQ(name, "CHN-CT");
  EXPECT_STREQ(mcc, "460");
  EXPECT_STREQ(mnc, "11");
  // A three-digit MNC keeps its leading zero in both calls rather than becoming "11".
  modem.set("Mnc", "011");
  // Null outputs with size 0 are skipped, so only the MNC is filled. With all three null the call
  // fails.
  ASSERT_EQ(ZV_NW_GetNetworkNameMccMnc(nullptr, 0, nullptr, 0, mnc, sizeof mnc), 0);
  EXPECT_STREQ(mnc, "011");
  ASSERT_EQ(ZV_NW_GetCurrCellInfo(&cell), 0);
  EXPECT_STREQ(cell.mnc, "011");
  EXPECT_EQ(ZV_NW_GetNetworkNameMccMnc(nullptr, 0, nullptr, 0, nullptr, 0), -1);

  // Every request waited 6000 ms, the device service's 10000 ms.
  for (const sub::Request& r : sub::requests()) {
    // DMS requests carry 10000 ms, and every other service 6000 ms.
    EXPECT_EQ(r.timeout_ms, r.service == sub::kDms ? 10000u : 6000u) << r.service << "/" << r.msg_id;
  }
}

// Without a CellId the call succeeds but writes nothing: every byte keeps the 0x5A fill.
TEST_F(ZvModemTable, CellRecordUntouchedWithoutLteData) {
  auto& modem = start_peer();
  modem.unset("CellId");
  zv_cellinfo_s_type cell;
  std::memset(&cell, 0x5A, sizeof cell);
  ASSERT_EQ(ZV_NW_GetCurrCellInfo(&cell), 0);
  for (size_t i = 0; i < sizeof cell; ++i) EXPECT_EQ(reinterpret_cast<unsigned char*>(&cell)[i], 0x5A);
  EXPECT_EQ(ZV_NW_GetCurrCellInfo(nullptr), -1);
}

TEST_F(ZvModemTable, NeighbourCells) {
  auto& modem = start_peer();
  // Each entry is a cell id and an RSRP in tenths. With two slots the third cell is not written,
  // and the count filled is returned. -1004 (-100.4) rounds to -100.
  modem.set("Neighbours", "101:-955,102:-1004,103:-880");
  zv_cellinfo_s_type cells[2] = {};
  ASSERT_EQ(ZV_NW_GetNgbrCellInfo(cells, 2), 2);
  EXPECT_EQ(cells[0].cell_id, 101);
  EXPECT_EQ(cells[0].csq_rssi, -96);
  EXPECT_EQ(cells[1].cell_id, 102);
  EXPECT_EQ(cells[1].csq_rssi, -100);
  modem.unset("Neighbours");
  EXPECT_EQ(ZV_NW_GetNgbrCellInfo(cells, 2), 0);
}

// Missing, torn or malformed modem.ini: the Parts' -1 or state 7, never a crash.
TEST_F(ZvModemTable, BadModemIniGivesFailuresNotCrashes) {
  // Each content is written as modem.ini in turn. The binary case is built with an explicit length
  // of 14 so its leading NUL stays in it.
  struct BadFile {
    std::string content;
    int sim_state;
  } files[] = {
      {"", E_ZV_SIM_STAT_UNKNOWN},                                       // empty
      {"[Modem]\nIccid=89860012345\nImsi=4601", E_ZV_SIM_STAT_READY},    // torn: the ICCID line is whole
      {"[Modem]\nIccid=8986x\nImsi=46011abc\nRegState=7\nMcc=4600\nMnc=1\nCellId=-1\nImei=\n",
       E_ZV_SIM_STAT_UNKNOWN},                                           // malformed
      {std::string("\x00\xff\x01[Modem\n=\n==\n", 14), E_ZV_SIM_STAT_UNKNOWN},  // binary garbage
      {"[Other]\nIccid=89860012345678901234\n", E_ZV_SIM_STAT_UNKNOWN},   // wrong section
  };
  // Every identity and network read must fail with -1. The SIM state reaches READY only in the
  // torn case, whose Iccid line is whole while its Imsi line is cut.
  for (const BadFile& f : files) {
    const std::string& content = f.content;
    root().write("/sim/modem.ini", content);
    char buffer[32];
    EXPECT_EQ(ZV_SIM_GetIMSI(buffer, sizeof buffer), -1) << content;
    EXPECT_EQ(ZV_DEV_GetImei(buffer, sizeof buffer), -1) << content;
    int tech = 0, state = 0, signal = 0, error_rate = 0;
    EXPECT_EQ(ZV_NW_GetRegState(&tech, &state, &signal, &error_rate), -1) << content;
    char mcc[8];
    EXPECT_EQ(ZV_NW_GetNetworkNameMccMnc(nullptr, 0, mcc, sizeof mcc, nullptr, 0), -1) << content;
    EXPECT_EQ(ZV_SIM_GetState(), f.sim_state) << content;
  }
  // The torn file still gives what it holds whole.
  root().write("/sim/modem.ini", "[Modem]\nIccid=89860012345\nImsi=4601");
  // The eleven digits the torn file holds whole come back as the ICCID.
  EXPECT_EQ(iccid(), "89860012345");
  // No file at all, no AT port: state 7.
  std::filesystem::remove(root().path("/sim/modem.ini"));
  // This test starts no modem peer, so with the file gone the ICCID read fails and the state stays
  // UNKNOWN. The failed AT fallback is logged.
  EXPECT_EQ(iccid(), "<failed>");
  EXPECT_EQ(ZV_SIM_GetState(), E_ZV_SIM_STAT_UNKNOWN);
  EXPECT_GE(SdkLog::count("sim status AT calibration failure."), 1);
  zv_cellinfo_s_type cell{};
  // Cell info and PIN tries fail as well.
  EXPECT_EQ(ZV_NW_GetCurrCellInfo(&cell), -1);
  EXPECT_EQ(ZV_SIM_GetPINTriesCnt(), -1);
}

}  // namespace
