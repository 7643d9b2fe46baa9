// Fuzz target: arbitrary bytes as a modem's answer on the AT port. Every
// examiner of the module SDK (PSRAT both ways, CPIN, SIMLOCKSTATE, CNUM,
// CGMM/CGMI/SFHW lines) and of the service's AT channel (echo, LCTSN, CSQ,
// PSRAT class, NV and EFS markers and length thresholds, the context list,
// interface names and the route lines built from them, the ICCID packing)
// reads the bytes as they are, unterminated. Nothing reads outside them, and
// what comes out keeps each examiner's promise.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/zavo_common.hpp"
#include "modem/at_reply.hpp"
#include "modem/lte_handle.hpp"
#include "zv_common_api/at/zv_at_reply.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// A view that lies inside the reply.
bool inside(std::string_view part, std::string_view reply) {
  return part.empty() || (part.data() >= reply.data() && part.data() + part.size() <= reply.data() + reply.size());
}

void sdk_examiners(std::string_view reply, size_t max_chars) {
  namespace zat = telhub::zv::at;
  const int index = zat::psrat_index(reply);
  require(index >= 0 && index < 16);
  require(index == 0 || reply.find(zat::psrat_name(index)) != std::string_view::npos);
  const int technology = zat::psrat_radio_technology(index);
  require(technology >= 0 && technology <= 7);

  if (const auto state = zat::cpin_sim_state(reply)) require(*state == 0 || *state == 5);
  const zat::LockState lock = zat::simlockstate(reply);
  if (lock.kind == zat::LockState::Kind::Value) require(lock.value == 0 || lock.value == 1);

  const std::string number = zat::cnum_number(reply, max_chars);
  require(number.size() <= max_chars && number.find('"') == std::string::npos);
  require(number.empty() || reply.find(number) != std::string_view::npos);

  for (std::string_view prefix : {"+CGMM: ", "+CGMI: ", "HardwareVersion: "}) {
    if (const auto text = zat::text_after(reply, prefix)) {
      require(inside(*text, reply) && text->find_first_of("\r\n") == std::string_view::npos);
    }
  }
  zat::holds_any(reply, {"OK", "+CME ERROR"});
}

void channel_examiners(std::string_view reply) {
  namespace ar = telhub::modem::at_reply;
  for (std::string_view command : {"AT+CSQ\r\n", "at+nvrw=0,850\r\n", "AT\r\n", "AT", ""}) {
    const bool echo = ar::is_echo(reply, command);
    require(!echo || (command.size() >= 4 && reply.size() >= command.size() - 3));
  }
  require(ar::is_echo(reply, reply) == (reply.size() >= 4));

  if (const auto serial = ar::lctsn_serial(reply)) {
    require(inside(*serial, reply) && serial->size() < ar::kSerialLookedAt);
    require(serial->find('"') == std::string_view::npos);
  }
  if (const auto rssi = ar::csq_rssi(reply)) require(*rssi <= 31 || *rssi == 99);
  const int standard = ar::standard_class(reply);
  require(standard >= 0 && standard <= 3);

  struct Check {
    std::string_view marker;
    size_t min_length;
  };
  for (const Check& c : {Check{"VRW:\"0001", 16}, Check{"VRW:\"0000", 16}, Check{"VRW:\"0002", 6},
                         Check{"EFSRW:01", 6}, Check{"EFSRW:00", 6}}) {
    const ar::NvRead read = ar::examine_nv(reply, c.marker, c.min_length);
    require((read == ar::NvRead::Unreadable) == (reply.size() < c.min_length));
    require(read != ar::NvRead::Correct || reply.find(c.marker) != std::string_view::npos);
  }
  ar::examine_nvburs(reply);
  if (const auto twice = ar::cgdcont_duplicate(reply)) require(*twice >= 1 && *twice <= 8);
  ar::pack_iccid(reply);

  // The reply as the interface name the modem reports.
  const std::string name(reply.substr(0, reply.find('\0')));
  const bool valid = ar::valid_interface_name(name);
  require(!valid || (!name.empty() && name.size() <= 15 && name.find_first_of(" ;$'`\"\\|&<>()\r\n/") == std::string::npos));
  ZV_wwan_ip_addr_t addresses{};
  addresses.v4_valid = 1;
  auto& own = reinterpret_cast<sockaddr_in&>(addresses.v4.iface_addr_s);
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = 0x0201400A;
  const auto lines = telhub::modem::route_commands(name.c_str(), addresses, true);
  require(lines.empty() != valid);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mLogInit(0, 0);
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  sdk_examiners(reply, size > 0 ? data[0] % 64 : 0);
  channel_examiners(reply);
  return 0;
}
