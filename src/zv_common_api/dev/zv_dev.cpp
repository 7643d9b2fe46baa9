/*
 * Answers device-identity queries for C callers. The serial numbers and the firmware version come
 * from QMI DMS and are cached in one process-wide st_dev_info guarded by g_cache_mutex. Model,
 * manufacturer and hardware version are fetched by a fresh AT exchange on every call. Each entry
 * point first rejects a null buffer or a length below 1 through missing, then zeroes the buffer
 * and fills it with copy_out.
 */
#include "zv_common_api/dev/zv_dev.hpp"

#include <cstring>
#include <mutex>
#include <string>

#include "zv_common_api/at/zv_at.hpp"
#include "zv_common_api/at/zv_at_reply.hpp"
#include "zv_common_api/qmi/dms/src/zv_qmi_dms.hpp"
#include "zv_common_api/zv_sdk.hpp"

namespace {

using namespace telhub::zv;

constexpr const char* kFile = "dev/zv_dev";

std::mutex g_cache_mutex;
// Zero-initialised, so every access flag starts at 0. It is read and written only with
// g_cache_mutex held.
st_dev_info g_dev_info{};

// strnlen is bounded by the array size, so a QMI field with no terminator yields at most size
// characters.
std::string_view text_of(const char* field, size_t size) { return {field, ::strnlen(field, size)}; }

enum class Serial { Imei, Meid, Esn };

// Under g_cache_mutex: the three serial numbers, asked for until all three
// were non-empty once.
bool load_serial_numbers() {
  st_serial_numbers& cache = g_dev_info.serial_numbers;
  // Once the flag is set, no further QMI request is made. While any serial is still empty (for
  // example, no MEID), every call asks again.
  if (cache.serial_numbers_access_flag) return true;
  dms_get_device_serial_numbers_resp_msg_v01 resp{};
  if (zv_qmi_dms_get_serial_numbers(&resp) != 0) return false;
  g_dev_info.qmi_dms_init_flag = 1;
  // Each cut to 32 characters.
  copy_out(cache.imei, sizeof cache.imei, resp.imei_valid ? text_of(resp.imei, sizeof resp.imei) : "");
  copy_out(cache.meid, sizeof cache.meid, resp.meid_valid ? text_of(resp.meid, sizeof resp.meid) : "");
  copy_out(cache.esn, sizeof cache.esn, resp.esn_valid ? text_of(resp.esn, sizeof resp.esn) : "");
  // Set only when all three are non-empty. An absent or invalid field keeps the cache open to
  // retries.
  cache.serial_numbers_access_flag = cache.imei[0] != '\0' && cache.meid[0] != '\0' && cache.esn[0] != '\0';
  return true;
}

int serial(Serial which, char* buffer, int length) {
  // Zeroed before taking the lock and before the query, so a caller that gets -1 is left holding
  // an empty string.
  std::memset(buffer, 0, static_cast<size_t>(length));
  std::lock_guard lock(g_cache_mutex);
  if (!load_serial_numbers()) return -1;
  const st_serial_numbers& cache = g_dev_info.serial_numbers;
  const char* value = which == Serial::Imei ? cache.imei : which == Serial::Meid ? cache.meid : cache.esn;
  copy_out(buffer, static_cast<size_t>(length), text_of(value, 33));
  return 0;
}

bool missing(const char* buffer, int length, const char* name, const char* function, int line) {
  // A negative length must not reach memset, where static_cast<size_t> would turn it into a huge
  // size.
  if (buffer != nullptr && length >= 1) return false;
  zv_ol_log(ZV_OL_LOG_WARNING, kFile, function, line, "parameter error:%s is null.", name);
  return true;
}

// "AT+CGMM" and the like: the text after the marker up to the line end.
int by_at(const char* command, std::string_view marker, char* buffer, int length, const char* function) try {
  std::memset(buffer, 0, static_cast<size_t>(length));
  // Only "OK" ends the wait early. A reply without the marker text, or an exchange that fails,
  // gives -1 with the buffer left zeroed.
  const auto reply = at::exchange(command, {"OK"});
  const auto value = reply ? at::text_after(*reply, marker) : std::nullopt;
  if (!value) {
    zv_ol_log(ZV_OL_LOG_ERROR, kFile, function, __LINE__, "at response error.");
    return -1;
  }
  copy_out(buffer, static_cast<size_t>(length), *value);
  return 0;
} catch (...) {
  return -1;
}

}  // namespace

extern "C" {

int ZV_DEV_GetImei(char* imei, int length) noexcept {
  if (missing(imei, length, "imei", __func__, __LINE__)) return -1;
  return serial(Serial::Imei, imei, length);
}

int ZV_DEV_GetMeid(char* meid, int length) noexcept {
  if (missing(meid, length, "meid", __func__, __LINE__)) return -1;
  return serial(Serial::Meid, meid, length);
}

int ZV_DEV_GetEsn(char* esn, int length) noexcept {
  if (missing(esn, length, "esn", __func__, __LINE__)) return -1;
  return serial(Serial::Esn, esn, length);
}

int ZV_DEV_GetFirmwareVersion(char* version, int length) noexcept {
  if (missing(version, length, "version", __func__, __LINE__)) return -1;
  std::memset(version, 0, static_cast<size_t>(length));
  std::lock_guard lock(g_cache_mutex);
  st_sw_version& cache = g_dev_info.sw_version;
  // Cached only when the version came back non-empty; an empty answer is asked for again on the
  // next call.
  if (!cache.version_access_flag) {
    dms_get_sw_version_resp_msg_v01 resp{};
    if (zv_qmi_dms_get_sw_version(&resp) != 0) return -1;
    g_dev_info.qmi_dms_init_flag = 1;
    copy_out(cache.sw_version, sizeof cache.sw_version, text_of(resp.sw_version, sizeof resp.sw_version));
    cache.version_access_flag = cache.sw_version[0] != '\0';
  }
  copy_out(version, static_cast<size_t>(length), text_of(cache.sw_version, sizeof cache.sw_version));
  return 0;
}

int ZV_DEV_GetDeviceModel(char* model, int length) noexcept {
  if (missing(model, length, "model", __func__, __LINE__)) return -1;
  return by_at("AT+CGMM", "+CGMM: ", model, length, __func__);
}

int ZV_DEV_GetManufacturer(char* mfr, int length) noexcept {
  if (missing(mfr, length, "mfr", __func__, __LINE__)) return -1;
  return by_at("AT+CGMI", "+CGMI: ", mfr, length, __func__);
}

int ZV_DEV_GetHardwareVersion(char* version, int length) noexcept {
  if (missing(version, length, "version", __func__, __LINE__)) return -1;
  return by_at("AT+SFHW", "HardwareVersion: ", version, length, __func__);
}

}  // extern "C"
