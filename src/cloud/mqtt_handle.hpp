#pragma once
// The MQTT session: connect, subscribe, publish, supervision and the
// telemetry thread, on the Paho asynchronous client.
#include <MQTTAsync.h>

#include <chrono>

#include "core/dev_ops.hpp"

extern "C" {

// Device-operations slots 2-6.
int opencpu_mqtt_connect(mqtt_info_t* settings) noexcept;
int opencpu_mqtt_disconnect(void) noexcept;
int opencpu_mqtt_pub(const char* data, int length) noexcept;
int opencpu_mqtt_post(const char* topic, const char* data, int length) noexcept;
int opencpu_mqtt_recv_register(yun_recv_handler_t handler) noexcept;

// Session control.
int init_mqtt(void) noexcept;
int connect_mqtt(void) noexcept;
void free_mqtt(void) noexcept;
int get_mqqt_connected(void) noexcept;
int get_mqtt_subscribel(void) noexcept;
int get_mqtt_status(void) noexcept;
int check_mqqt_connected(void) noexcept;
void mqtt_lock(void) noexcept;
void mqtt_unlock(void) noexcept;
int init_rq410x(void) noexcept;
void check_loop(void) noexcept;

// Keep-alive bookkeeping beside the library, and its console switch.
void reset_pingreq_cnt(void) noexcept;
void enable_mqtt_console_log(void) noexcept;

// Callbacks handed to the library.
void onConnect_Success(void* context, MQTTAsync_successData* response) noexcept;
void onConnect_Failure(void* context, MQTTAsync_failureData* response) noexcept;
void onSubscribe_Success(void* context, MQTTAsync_successData* response) noexcept;
void onSubscribe_Failure(void* context, MQTTAsync_failureData* response) noexcept;
void onSend(void* context, MQTTAsync_successData* response) noexcept;
void MQTT_Connect_Lost(void* context, char* cause) noexcept;
int MQTT_Message_Arrivd(void* context, char* topic, int topic_length, MQTTAsync_message* message) noexcept;

}  // extern "C"

namespace telhub::cloud {

// PINGREQs sent since the last PINGRESP (kept across reconnects).
int pingreq_count() noexcept;
// Feeds one line of the library's protocol trace to the keep-alive counter
// (the library's trace callback does this; tests call it directly).
void on_protocol_trace(const char* line) noexcept;
// Failed supervision passes since the last reboot decision.
int reboot_counter() noexcept;
// Waits until the broker has acknowledged the last message the calling
// thread published (QoS 1), at most limit; false when it did not in time or
// the thread published nothing.
bool wait_last_publish(std::chrono::milliseconds limit) noexcept;

}  // namespace telhub::cloud
