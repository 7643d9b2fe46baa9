#pragma once
// The cloud request router, command handlers, message formats and OTA worker.

extern "C" {

int init_torva_handle(void) noexcept;
int dev_yun_recv_handler(const char* topic, const char* payload, int length) noexcept;

}  // extern "C"
