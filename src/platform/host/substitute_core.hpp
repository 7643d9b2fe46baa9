#pragma once
// Inside the host's substitutes: the one thread that delivers their events
// and watches modem.ini, and the bookkeeping the controls see.
#include <functional>
#include <mutex>

#include "platform/host/modem_ini.hpp"
#include "platform/host/modem_substitute.hpp"

namespace telhub::platform::substitute {

// Runs the event on the substitute's thread, after the events posted before
// it, with no lock of the substitutes held.
void post(std::function<void()> event);

// Called on the substitute's thread whenever modem.ini was rewritten (or
// appeared, or vanished), with the new state.
void on_file_changed(const std::function<void(const modem_ini::State&)>& listener);

void note_request(int service, unsigned msg_id, unsigned timeout_ms, int profile_index);
void note_dsi_call();

// Reset hooks of the QMI and DSI parts.
void qmi_reset();
void qmi_reset_profiles();
void qmi_fail_next_inits(int service, int count);
int qmi_client_inits(int service);
void qmi_raise_error(int service, qmi_client_error_type error);
void qmi_deliver_indication(int service, unsigned msg_id, std::vector<unsigned char> bytes);
void qmi_set_profile(int index, std::optional<int> pdp_context);
std::optional<wds_profile_settings_v01> qmi_profile(int index);
dsi_hndl_t dsi_handle_of_profile(int profile);
void dsi_deliver_event(dsi_hndl_t handle, dsi_net_evt_t event, std::optional<dsi_evt_payload_t> payload);

}  // namespace telhub::platform::substitute
