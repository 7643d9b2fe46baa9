#pragma once
// Time sync from NTP, once per start.

extern "C" {

int load_sntp(void) noexcept;

// The offline store: posts made while the session is down go here (and are
// discarded: 0); the hook runs after each successful subscription.
int save_offline_mqtt_data(const char* data, int length) noexcept;
void offline_data_handle(void) noexcept;

}  // extern "C"
