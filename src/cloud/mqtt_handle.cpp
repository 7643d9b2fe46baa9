#include "cloud/mqtt_handle.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/iot_common.hpp"
#include "cloud/sntp_handle.hpp"
#include "common/zavo_common.hpp"
#include "config/iot_config.hpp"
#include "modem/lte_handle.hpp"
#include "platform/clock.hpp"
#include "platform/network.hpp"
#include "power/lpm_handle.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kQos = 1;
// The broker is given this long to accept a connect; the library retries
// unacknowledged packets after this many seconds.
constexpr int kConnectTimeoutSeconds = 3;
constexpr int kRetryIntervalSeconds = 5;
// More unanswered PINGREQs than this and the session counts as lost.
constexpr int kMaxUnansweredPings = 3;
constexpr auto kFirstPassDelay = 40s;
constexpr auto kPassInterval = 10s;

// ---- Session state -----------------------------------------------------------

// Serialises connect, free and publishing. Recursive: connect_mqtt holds it
// around the device-operations call that lands in opencpu_mqtt_connect.
std::recursive_mutex mqtt_mutex;
std::atomic<bool> g_mutex_ready{false};

// Written under mqtt_mutex; the library's callbacks only compare with it.
std::atomic<MQTTAsync> Mqtt_Client{nullptr};
std::atomic<int> mqtt_onSubscribel_success{0};
std::atomic<yun_recv_handler_t> mqtt_callback{nullptr};
char Imei_Buf[20];  // written under mqtt_mutex before the connect starts
// The last topic subscribed; its own small lock, never held while the
// library is called.
std::mutex g_topic_mutex;
char IotReqTopic_Buf[64];
std::atomic<int> g_reboot_counter{0};

// ---- Keep-alive bookkeeping ----------------------------------------------------

std::atomic<int> g_pingreq_cnt{0};
std::atomic<bool> g_console_trace{false};
// The library's trace callback runs under the library's own lock: it never
// calls the library. A session with too many unanswered pings is closed by
// this thread instead.
// Never destroyed: its thread waits on it for the life of the process, and a
// condition variable destroyed under a waiter blocks the exit.
struct Closer {
  std::mutex mutex;
  std::condition_variable wake;
  bool requested = false;  // guarded by mutex
};
Closer& closer() {
  static Closer* const instance = new Closer;
  return *instance;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

void print_settings_text(const char* title, const char* text, size_t size) {
  std::printf("%s%.*s\r", title, static_cast<int>(strnlen(text, size)), text);
}

// Destroys the client, if any; the caller holds mqtt_mutex.
void destroy_client_locked() {
  if (Mqtt_Client == nullptr) return;
  MQTTAsync client = Mqtt_Client;
  Mqtt_Client = nullptr;
  MQTTAsync_destroy(&client);
}

// The service's view of a lost session: the flag down and the loss printed.
void session_lost(const char* function) {
  mqtt_onSubscribel_success = 0;
  std::printf(" %d /%s \n", __LINE__, function);
}

void close_for_unanswered_pings() {
  {
    std::lock_guard lock(mqtt_mutex);
    if (Mqtt_Client != nullptr) {
      // An orderly disconnect we ask for calls no lost callback, and it stops
      // the library's own reconnecting: supervision rebuilds the session.
      MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
      options.timeout = 0;
      MQTTAsync_disconnect(Mqtt_Client, &options);
    }
  }
  session_lost("MQTT_Connect_Lost");
}

void closer_loop() {
  name_thread("mqtt_keepalive");
  for (;;) {
    std::unique_lock lock(closer().mutex);
    closer().wake.wait(lock, [] { return closer().requested; });
    closer().requested = false;
    lock.unlock();
    close_for_unanswered_pings();
  }
}

void request_close() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread(closer_loop).detach();
    } catch (const std::exception&) {
      std::printf("%d/%s thread start failed\n", __LINE__, "mqtt_keepalive");
    }
  });
  {
    std::lock_guard lock(closer().mutex);
    closer().requested = true;
  }
  closer().wake.notify_one();
}

void trace_callback(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
  if (message == nullptr) return;
  if (level == MQTTASYNC_TRACE_PROTOCOL && g_console_trace) std::printf("mqtt [%s]\n", message);
  telhub::cloud::on_protocol_trace(message);
}

// Arriving messages reach the receive handler on a thread of ours, in the
// order they came: the handler may wait (the router holds a second after a
// bike command), and the library runs its callbacks under its own lock, so a
// handler waiting there would stall every publish and the keep-alive.
struct Delivery {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<std::string, std::string>> queue;  // topic, payload
};
constexpr size_t kMaxQueuedMessages = 64;

Delivery& delivery() {
  static Delivery* const instance = new Delivery;  // its thread waits on it for ever
  return *instance;
}

void delivery_loop() {
  name_thread("mqtt_deliver");
  Delivery& d = delivery();
  for (;;) {
    std::unique_lock lock(d.mutex);
    d.wake.wait(lock, [&] { return !d.queue.empty(); });
    const auto [topic, payload] = std::move(d.queue.front());
    d.queue.pop_front();
    lock.unlock();
    if (const yun_recv_handler_t handler = mqtt_callback.load()) {
      handler(topic.c_str(), payload.c_str(), static_cast<int>(payload.size()));
    }
  }
}

void deliver(std::string topic, std::string payload) {
  static std::once_flag started;
  std::call_once(started, [] { std::thread(delivery_loop).detach(); });
  Delivery& d = delivery();
  {
    std::lock_guard lock(d.mutex);
    if (d.queue.size() >= kMaxQueuedMessages) {
      std::printf("%d/%s : %zu messages waiting, message dropped\n", __LINE__, "MQTT_Message_Arrivd", d.queue.size());
      return;
    }
    d.queue.emplace_back(std::move(topic), std::move(payload));
  }
  d.wake.notify_one();
}

// The token of the last message this thread published (see wait_last_publish).
thread_local MQTTAsync_token t_last_token = 0;
thread_local bool t_has_token = false;

// Publishes one message; the caller holds mqtt_mutex and checked the client.
int send_locked(const char* topic, const char* data, int length) {
  MQTTAsync_message message = MQTTAsync_message_initializer;
  message.payload = const_cast<char*>(data);
  message.payloadlen = length;
  message.qos = kQos;
  message.retained = 0;
  MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
  options.onSuccess = onSend;
  options.context = Mqtt_Client;
  const int rc = MQTTAsync_sendMessage(Mqtt_Client, topic, &message, &options);
  if (rc == MQTTASYNC_SUCCESS) {
    t_last_token = options.token;
    t_has_token = true;
  }
  return rc;
}

int subscribe(MQTTAsync client, const char* topic) {
  MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
  options.onSuccess = onSubscribe_Success;
  options.onFailure = onSubscribe_Failure;
  options.context = client;
  return MQTTAsync_subscribe(client, topic, kQos, &options);
}

void rp410s_handle_loop() {
  name_thread("rp410s_handle");
  telhub::platform::sleep_for(kFirstPassDelay);
  for (;;) {
    check_loop();
    telhub::platform::sleep_for(kPassInterval);
  }
}

}  // namespace

namespace telhub::cloud {

int pingreq_count() noexcept { return g_pingreq_cnt.load(); }

int reboot_counter() noexcept { return g_reboot_counter.load(); }

void on_protocol_trace(const char* line) noexcept {
  if (std::strstr(line, " -> PINGREQ") != nullptr) {
    const int count = ++g_pingreq_cnt;
    mlog(2, "%d/%s -- pingreq_cnt:%d.\n", __LINE__, "on_protocol_trace", count);
    if (count > kMaxUnansweredPings) {
      mlog(0, "Error sending PINGREQ number %ddisconnecting", count);
      request_close();
    }
  } else if (std::strstr(line, " <- PINGRESP") != nullptr) {
    reset_pingreq_cnt();
  }
}

}  // namespace telhub::cloud

extern "C" {

// ---- Device operations ------------------------------------------------------------

int opencpu_mqtt_connect(mqtt_info_t* settings) noexcept {
  std::lock_guard lock(mqtt_mutex);
  // A live client would keep reconnecting with the same id and push the new
  // one off the broker: it goes first.
  destroy_client_locked();
  char client_id[32] = {};
  if (get_imei(client_id) < 10) return -1;
  if (get_imei(Imei_Buf) < 10) {
    mlog(0, " %d /%s  get imei failed:\n", __LINE__, __func__);
    return -1;
  }
  if (settings == nullptr) return -1;

  char service[128] = {};
  std::snprintf(service, sizeof service, "tcp://%s:%d", settings->hostip, settings->port);
  if (!telhub::platform::may_connect(settings->hostip)) {
    // As a server that cannot be reached: no client, the next pass counts.
    mlog(0, "Failed to start connect, return code %d\n", MQTTASYNC_FAILURE);
    return -1;
  }
  MQTTAsync client = nullptr;
  int rc = MQTTAsync_create(&client, service, client_id, MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (rc != MQTTASYNC_SUCCESS) {
    mlog(0, "Failed to start connect, return code %d\n", rc);
    return -1;
  }
  mlog(2, "Login Mqtt Service:%s\n", service);
  std::printf("#imei--> %s", client_id);
  std::printf("#service--> %s", service);
  MQTTAsync_setCallbacks(client, client, MQTT_Connect_Lost, MQTT_Message_Arrivd, nullptr);

  MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
  options.keepAliveInterval = settings->keepalive;
  options.cleansession = 1;
  options.username = settings->username;
  options.password = settings->password;
  options.connectTimeout = kConnectTimeoutSeconds;
  options.retryInterval = kRetryIntervalSeconds;
  options.onSuccess = onConnect_Success;
  options.onFailure = onConnect_Failure;
  options.context = client;
  options.automaticReconnect = 1;
  rc = MQTTAsync_connect(client, &options);
  if (rc != MQTTASYNC_SUCCESS) {
    mlog(0, "Failed to start connect, return code %d\n", rc);
    MQTTAsync_destroy(&client);
    return -1;
  }
  Mqtt_Client = client;

  std::printf("________________________opencpu_mqtt_connect()___________________________\r");
  print_settings_text("mqtt_conf->user_name:", settings->username, sizeof settings->username);
  print_settings_text(" mqtt_conf->user_pass:", settings->password, sizeof settings->password);
  print_settings_text("ClientID_Buf:", client_id, sizeof client_id);
  print_settings_text("MqttService_Buf:", service, sizeof service);
  std::printf("__________________________________________________________________________\r");
  std::fflush(stdout);
  return 0;
}

int opencpu_mqtt_disconnect(void) noexcept { return 0; }

int opencpu_mqtt_pub(const char* data, int length) noexcept try {
  dhex("--->>> mqtt send --->>>", data, length);
  if (mqtt_onSubscribel_success == 0) {
    std::printf(" ## mqtt_onSubscribel_success == 0 ");
    return 0;
  }
  if (data == nullptr || length < 0) return 0;
  std::lock_guard lock(mqtt_mutex);
  if (Mqtt_Client == nullptr) {
    std::printf(" ## Mqtt_Client == NULL \r");
    return 0;
  }
  const std::string topic = std::string("/iotresp") + "/" + Imei_Buf;
  std::printf(" ## ready to send \r");
  const int rc = send_locked(topic.c_str(), data, length);
  if (rc == MQTTASYNC_SUCCESS) {
    std::printf(" ##send Message successed ");
    std::printf(" ## OTO_EXIT");
    return 1;
  }
  std::printf("Failed to start sendMessage, return code %d\n", rc);
  std::printf(" ## OTO_EXIT");
  std::printf(" ##rc != 1");
  return 0;
} catch (...) {
  return 0;
}

int opencpu_mqtt_post(const char* topic, const char* data, int length) noexcept {
  dhex("--->>> mqtt post --->>>", data, length);
  if (mqtt_onSubscribel_success == 0) {
    std::printf("opencpu_mqtt_post:---> save_offline_mqtt_data \r");
    save_offline_mqtt_data(data, length);
    return 0;
  }
  if (topic == nullptr || data == nullptr || length < 0) return 0;
  {
    std::lock_guard lock(mqtt_mutex);
    if (Mqtt_Client == nullptr) {
      std::printf(" ## Mqtt_Client == NULL \r");
    } else {
      const int rc = send_locked(topic, data, length);
      if (rc == MQTTASYNC_SUCCESS) {
        std::printf(" ##send Message successed ");
        return 1;
      }
      std::printf("Failed to start sendMessage, return code %d\n", rc);
    }
  }
  std::printf(" rc != 1 ");
  save_offline_mqtt_data(data, length);
  return 0;
}

int opencpu_mqtt_recv_register(yun_recv_handler_t handler) noexcept {
  mqtt_callback = handler;
  return 0;
}

// ---- Session control ----------------------------------------------------------------

int init_mqtt(void) noexcept {
  MQTTAsync_setTraceCallback(trace_callback);
  MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_PROTOCOL);
  g_mutex_ready = true;
  return 0;
}

int connect_mqtt(void) noexcept {
  std::lock_guard lock(mqtt_mutex);
  mqtt_info_t settings{};
  if (get_mqttinfo(&settings) != 1) {
    std::printf("%s get_mqttinfo failed\n", __func__);
    return 0;
  }
  dev_mqtt_connect(&settings);
  return 0;
}

void free_mqtt(void) noexcept {
  mlog(2, " %d /%s \n", __LINE__, __func__);
  {
    std::lock_guard lock(mqtt_mutex);
    if (Mqtt_Client != nullptr) {
      char topic[sizeof IotReqTopic_Buf];
      {
        std::lock_guard topic_lock(g_topic_mutex);
        std::memcpy(topic, IotReqTopic_Buf, sizeof topic);
      }
      if (MQTTAsync_unsubscribe(Mqtt_Client, topic, nullptr) == MQTTASYNC_SUCCESS) {
        std::printf("%s MQTTAsync_unsubscribe success\n", __func__);
      } else {
        std::printf("%s MQTTAsync_unsubscribe failed\n", __func__);
      }
      destroy_client_locked();
    }
  }
  mqtt_onSubscribel_success = 0;
}

int get_mqqt_connected(void) noexcept {
  // Under the lock: the client is never one being destroyed.
  std::lock_guard lock(mqtt_mutex);
  return Mqtt_Client != nullptr && MQTTAsync_isConnected(Mqtt_Client) && mqtt_onSubscribel_success == 1 ? 1 : 0;
}

int get_mqtt_subscribel(void) noexcept { return mqtt_onSubscribel_success.load(); }

int get_mqtt_status(void) noexcept { return mqtt_onSubscribel_success == 1 ? 1 : 0; }

int check_mqqt_connected(void) noexcept {
  if (mqtt_onSubscribel_success == 1) return 0;
  free_mqtt();
  connect_mqtt();
  // The first pass that finds the session down rebuilds it; the next one,
  // whenever it comes, restarts the box. Success never resets the count.
  if (g_reboot_counter == 0) {
    g_reboot_counter = 1;
    return 0;
  }
  g_reboot_counter = 0;
  std::printf("%d/%s -- reboot_system \n", __LINE__, __func__);
  reboot_system();
  return 0;
}

void mqtt_lock(void) noexcept {
  if (g_mutex_ready) mqtt_mutex.lock();
}

void mqtt_unlock(void) noexcept {
  if (g_mutex_ready) mqtt_mutex.unlock();
}

int init_rq410x(void) noexcept {
  try {
    std::thread(rp410s_handle_loop).detach();
  } catch (const std::exception&) {
    std::printf("%d/%s thread start failed\n", __LINE__, __func__);
    return 0;
  }
  return 1;
}

void check_loop(void) noexcept {
  if (get_workingMode() == 0) return;
  // A box asleep on purpose (radio off) has no session to watch; the process
  // runs on while the kernel would have suspended it.
  if (sys_sleeping.load() != 0) return;
  if (get_mqtt_status() == 1) {
    post_iot_common_data_message();
    return;
  }
  std::printf("%d/%s,  waiting_mqtt_connect \n", __LINE__, __func__);
  if (get_lpm_status() != IOT_LPM_MAIN_BATTERY) {
    // A backup-battery cycle brings the radio up from airplane mode: the
    // session is rebuilt, and a slow network is not counted toward a reboot.
    free_mqtt();
    connect_mqtt();
    return;
  }
  check_mqqt_connected();
}

void reset_pingreq_cnt(void) noexcept {
  g_pingreq_cnt = 0;
  mlog(2, "%d/%s -- reset_pingreq_cnt.\n", __LINE__, __func__);
}

void enable_mqtt_console_log(void) noexcept { g_console_trace = true; }

// ---- Callbacks ----------------------------------------------------------------------

void onConnect_Success(void* context, MQTTAsync_successData*) noexcept {
  // The library holds its own lock here, and the session lock is taken
  // before the library's everywhere else: it is not taken here. The client
  // cannot be destroyed while this runs (destroying takes the library's
  // lock); a callback of a client already replaced subscribes nothing.
  if (context == nullptr || context != Mqtt_Client.load()) return;
  MQTTAsync client = context;
  struct Subscription {
    const char* format;
    const char* print;
    bool log;
  };
  static constexpr Subscription kTopics[] = {
      {"/iotreq/%s", " %d /%s : Successful connection,topic:%s\n", false},
      {"tv/ebike/devices/%s/extra_data/request/+", " %d /%s : extra data topic:%s\n", true},
      {"tv/ebike/devices/%s/cmd/request/+", " %d /%s : cmd topic:%s\n", true},
      {"tv/ebike/devices/%s/ota/request/+", " %d /%s : ota topic:%s\n", true},
      {"tv/ebike/devices/%s/adv/request/+", " %d /%s : adv topic:%s\n", true},
  };
  for (const Subscription& s : kTopics) {
    char topic[sizeof IotReqTopic_Buf];
    std::snprintf(topic, sizeof topic, s.format, Imei_Buf);
    {
      std::lock_guard lock(g_topic_mutex);
      std::memcpy(IotReqTopic_Buf, topic, sizeof topic);
    }
    std::printf(s.print, __LINE__, __func__, topic);
    if (s.log) mlog(2, s.print, __LINE__, __func__, topic);
    const int rc = subscribe(client, topic);
    if (rc != MQTTASYNC_SUCCESS) {
      mlog(0, "Failed to start subscribe, return code %d\n", rc);
      if (s.log) std::printf("Failed to start subscribe, return code %d\n", rc);
    }
  }
  std::fflush(stdout);
}

void onConnect_Failure(void*, MQTTAsync_failureData*) noexcept {
  std::printf(" %d /%s \n", __LINE__, __func__);
  mqtt_onSubscribel_success = 0;
}

void onSubscribe_Success(void*, MQTTAsync_successData*) noexcept {
  mqtt_onSubscribel_success = 1;
  set_dial_mqtt_success();
  std::printf("%d /%s \n", __LINE__, __func__);
  offline_data_handle();
}

void onSubscribe_Failure(void*, MQTTAsync_failureData* response) noexcept {
  std::printf("Subscribe failed, rc %d\n", response != nullptr ? response->code : 0);
  mqtt_onSubscribel_success = 0;
}

void onSend(void*, MQTTAsync_successData*) noexcept {}

void MQTT_Connect_Lost(void*, char*) noexcept { session_lost(__func__); }

int MQTT_Message_Arrivd(void*, char* topic, int, MQTTAsync_message* message) noexcept {
  // Every message is consumed, even one without a payload: one left
  // unconsumed would be delivered again for ever.
  if (message == nullptr || message->payload == nullptr) {
    std::printf(message == nullptr ? "%d/%s : message is NULL\n" : "%d/%s : message payload is NULL\n", __LINE__,
                __func__);
    if (message != nullptr) MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
  }
  const int length = message->payloadlen;
  std::printf("%d/%s : msg len:%d\n", __LINE__, __func__, length);
  if (mqtt_callback.load() != nullptr) {
    try {
      // The payload carries no terminator: the handler gets a terminated copy.
      deliver(topic != nullptr ? topic : "",
              std::string(static_cast<const char*>(message->payload), static_cast<size_t>(length > 0 ? length : 0)));
    } catch (const std::exception&) {
      std::printf("%d/%s : message dropped\n", __LINE__, __func__);
    }
  }
  std::printf(" ## topicName = %s \n", topic != nullptr ? topic : "");
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  return 1;
}

}  // extern "C"

namespace telhub::cloud {

bool wait_last_publish(std::chrono::milliseconds limit) noexcept {
  if (!t_has_token) return false;
  // Held while waiting: the client is not destroyed under the wait.
  std::lock_guard lock(mqtt_mutex);
  if (Mqtt_Client == nullptr) return false;
  return MQTTAsync_waitForCompletion(Mqtt_Client, t_last_token, static_cast<unsigned long>(limit.count())) ==
         MQTTASYNC_SUCCESS;
}

}  // namespace telhub::cloud
