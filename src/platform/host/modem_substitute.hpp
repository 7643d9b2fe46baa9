#pragma once
// Controls of the host's QMI and data-call substitutes, for the tests: what
// the SDK sent, faults to inject, the modem profiles. Not part of the module
// build.
#include <functional>
#include <optional>
#include <vector>

#include "platform/dsi.hpp"
#include "platform/qmi.hpp"

namespace telhub::platform::modem_substitute {

// QMI service numbers.
inline constexpr int kWds = 0x01;
inline constexpr int kDms = 0x02;
inline constexpr int kNas = 0x03;
inline constexpr int kUim = 0x0B;

struct Request {
  int service;
  unsigned msg_id;
  unsigned timeout_ms;
  int profile_index;  // WDS requests: the profile named; else -1
};

// Forgets requests and counters and injected faults and drops the SIM's PIN
// changes. Open clients, data handles and the modem profiles stay.
void reset();
// Puts the modem profiles back to profile 1 alone (context 1), as at start.
void reset_profiles();

std::vector<Request> requests();
// Calls of the data-call library's eight functions since the last reset.
int dsi_calls();
// Clients opened (qmi_client_init_instance that succeeded) of a service.
int client_inits(int service);
// The next count openings of a service fail.
void fail_next_client_inits(int service, int count);
// Calls the error callbacks of the open clients of a service (on the
// substitute's thread).
void raise_client_error(int service, qmi_client_error_type error);
// Hands raw bytes to the indication callbacks of the open clients of a service.
void deliver_indication(int service, unsigned msg_id, std::vector<unsigned char> bytes);
// Raises an event on a data handle (on the substitute's thread).
void deliver_dsi_event(dsi_hndl_t handle, dsi_net_evt_t event, std::optional<dsi_evt_payload_t> payload);

// The data handle whose call uses a modem profile (the last one made), or
// nullptr.
dsi_hndl_t data_handle(int profile);

// The modem's profile table (3GPP, indexes 1–24): nothing removes a profile.
void set_profile(int index, std::optional<int> pdp_context);
std::optional<wds_profile_settings_v01> profile(int index);

// Looks at modem.ini now instead of at the next poll (every 200 ms).
void check_file_now();
// Waits until every event posted so far has been delivered.
void wait_idle();

}  // namespace telhub::platform::modem_substitute
