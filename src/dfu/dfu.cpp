/*
 * Updates a device from a ZIP package over a serial link. dfu_send_package reads manifest.json
 * from the package, and parse_manifest splits it with jsmn into the shared json_tokens array. It
 * then walks the tokens in document order against fixed row patterns and fills the shared
 * dfu_objects with each image's kind and its bin and dat entry names. Each image's init packet and
 * firmware are then sent through dfu_serial, with kinds taken in a fixed order. The names are
 * freed before each parse and after each send.
 */
#include "dfu/dfu.hpp"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>

#include "archive/zip.hpp"
#include "dfu/dfu_serial.hpp"
#include "dfu/logging.hpp"
#include "platform/clock.hpp"

#define JSMN_STATIC
#include <jsmn.h>

// One slot per image in manifest order; the bin_file and dat_file strings are owned here and
// released by free_dfu_objects.
struct dfu_object_t dfu_objects[3] = {};
// A manifest needing more than 30 tokens makes jsmn_parse return a negative count, which
// parse_manifest rejects.
jsmntok_t json_tokens[30];

namespace {

// Tells match which field of the object a value row's text goes into.
enum Store : uint8_t { none = 0, firmware = 1, init_packet = 2 };

// One expected token. children must equal jsmn's size field, which is 1 for a key followed by its
// value and the member count for an object.
struct Row {
  jsmntype_t type;
  int children;
  const char* key;  // a key row: the text must equal it
  Store store;
};

// A one-application manifest is 9 tokens: root object, "manifest", image-count object,
// "application", its 2-member object, then "bin_file", its value, "dat_file", its value. kRoot
// takes 2, kOneImage 1, kApplication 6.
constexpr Row kRoot[] = {{JSMN_OBJECT, 1, nullptr, none}, {JSMN_STRING, 1, "manifest", none}};
constexpr Row kOneImage[] = {{JSMN_OBJECT, 1, nullptr, none}};
// The object under "manifest" gives the image count through its member count.
constexpr Row kTwoImages[] = {{JSMN_OBJECT, 2, nullptr, none}};

#define TELHUB_DFU_IMAGE(name)                                                          \
  {JSMN_STRING, 1, name, none}, {JSMN_OBJECT, 2, nullptr, none},                        \
      {JSMN_STRING, 1, "bin_file", none}, {JSMN_STRING, 0, nullptr, firmware},          \
      {JSMN_STRING, 1, "dat_file", none}, { JSMN_STRING, 0, nullptr, init_packet }
constexpr Row kApplication[] = {TELHUB_DFU_IMAGE("application")};
constexpr Row kBootloader[] = {TELHUB_DFU_IMAGE("bootloader")};
constexpr Row kSoftDevice[] = {TELHUB_DFU_IMAGE("softdevice")};
#undef TELHUB_DFU_IMAGE
// This image's object has a third member, whose two primitive sizes are checked for shape but
// never stored.
constexpr Row kSoftDeviceBootloader[] = {
    {JSMN_STRING, 1, "softdevice_bootloader", none},
    {JSMN_OBJECT, 3, nullptr, none},
    {JSMN_STRING, 1, "bin_file", none},
    {JSMN_STRING, 0, nullptr, firmware},
    {JSMN_STRING, 1, "dat_file", none},
    {JSMN_STRING, 0, nullptr, init_packet},
    {JSMN_STRING, 1, "info_read_only_metadata", none},
    {JSMN_OBJECT, 2, nullptr, none},
    {JSMN_STRING, 1, "bl_size", none},
    {JSMN_PRIMITIVE, 0, nullptr, none},
    {JSMN_STRING, 1, "sd_size", none},
    {JSMN_PRIMITIVE, 0, nullptr, none},
};

struct KindPattern {
  int32_t kind;
  std::span<const Row> rows;
};
constexpr KindPattern kKinds[] = {
    {DFU_IMAGE_APPLICATION, kApplication},
    {DFU_IMAGE_BOOTLOADER, kBootloader},
    {DFU_IMAGE_SOFTDEVICE, kSoftDevice},
    {DFU_IMAGE_SOFTDEVICE_BOOTLOADER, kSoftDeviceBootloader},
};

// Checks the type, child count and exact key text; a row without a key accepts any text.
bool token_matches(const jsmntok_t& token, const Row& row, const char* text) {
  if (token.type != row.type || token.size != row.children) return false;
  if (row.key == nullptr) return true;
  const size_t length = std::strlen(row.key);
  return token.start >= 0 && token.end >= token.start && static_cast<size_t>(token.end - token.start) == length &&
         std::memcmp(text + token.start, row.key, length) == 0;
}

// Matches rows from token *at (never past count); on success the stored
// names go into object and *at moves past the rows.
bool match(std::span<const Row> rows, const char* text, int count, int* at, dfu_object_t* object) {
  // Refuses before indexing when fewer tokens remain than the pattern has rows.
  if (*at < 0 || count - *at < static_cast<int>(rows.size())) return false;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!token_matches(json_tokens[*at + static_cast<int>(i)], rows[i], text)) return false;
  }
  if (object != nullptr) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].store == none) continue;
      const jsmntok_t& token = json_tokens[*at + static_cast<int>(i)];
      // Copies only the token's span, since the manifest text is not NUL-terminated there.
      char* name = strndup(text + token.start, static_cast<size_t>(token.end - token.start));
      if (name == nullptr) return false;
      char*& slot = rows[i].store == firmware ? object->bin_file : object->dat_file;
      std::free(slot);
      slot = name;
    }
  }
  *at += static_cast<int>(rows.size());
  // Advancing only on a full match lets the caller try the next pattern from the same token.
  return true;
}

// Reads the open entry whole into a new buffer (NUL-terminated), refusing
// one larger than limit before reading.
void* read_entry(zip_t* zip, size_t limit, size_t* size) {
  // Rejects by the declared size before decompressing; the read length is checked again below.
  if (zip_entry_size(zip) > limit) return nullptr;
  void* data = nullptr;
  size_t length = 0;
  if (zip_entry_read(zip, &data, &length) < 0 || length > limit) {
    std::free(data);
    return nullptr;
  }
  *size = length;
  return data;
}

// Closes the package on every return path of dfu_send_package.
struct ZipCloser {
  void operator()(zip_t* zip) const { zip_close(zip); }
};

}  // namespace

namespace telhub::dfu {

void free_dfu_objects() {
  for (dfu_object_t& object : dfu_objects) {
    std::free(object.bin_file);
    std::free(object.dat_file);
    object = {};
  }
}

int parse_manifest(const char* text, size_t length) {
  // Clears names left from an earlier parse so they cannot leak or be reused.
  free_dfu_objects();
  jsmn_parser parser;
  jsmn_init(&parser);
  const int count = jsmn_parse(&parser, text, length, json_tokens, std::size(json_tokens));
  if (count < 0) {
    logger_error("Cannot parse package manifest json (%d)!", count);
    return -1;
  }
  int at = 0;
  if (!match(kRoot, text, count, &at, nullptr)) {
    logger_error("Cannot get json manifest object!");
    return -1;
  }
  int declared = 0;
  // A one-member object is tried first, then a two-member one; anything else fails.
  if (match(kOneImage, text, count, &at, nullptr)) {
    declared = 1;
  } else if (match(kTwoImages, text, count, &at, nullptr)) {
    declared = 2;
  } else {
    logger_error("Cannot get json number of DFU images!");
    return -1;
  }
  int found = 0;
  while (at < count) {
    // Stops at a third image is fine, but a fourth image object has no slot.
    if (found == static_cast<int>(std::size(dfu_objects))) {
      logger_error("No data storage for json DFU image object!");
      return -1;
    }
    bool matched = false;
    for (const KindPattern& pattern : kKinds) {
      if (match(pattern.rows, text, count, &at, &dfu_objects[found])) {
        dfu_objects[found].kind = pattern.kind;
        matched = true;
        break;
      }
    }
    if (!matched) {
      logger_error("Cannot find json DFU image object!");
      return -1;
    }
    ++found;
  }
  // Every remaining token must belong to an image pattern, and the count must match the declared
  // one.
  if (found != declared) {
    logger_error("Incoherent json object structure detected!");
    return -1;
  }
  return found;
}

}  // namespace telhub::dfu

extern "C" {

void delay_connect(void) noexcept { telhub::platform::sleep_for(std::chrono::seconds(5)); }

// Reads the dat and bin entries whole, then opens the link, sends the init packet and firmware,
// and closes it. Each step runs only if the previous one returned 0. Package errors return 1,
// otherwise the first failing serial result is returned.
int dfu_send_object(uart_drv_t* uart, const char* dat_file, const char* bin_file, zip_t* package) noexcept {
  using telhub::dfu::kMaxImage;
  size_t dat_size = 0;
  size_t bin_size = 0;
  if (zip_entry_open(package, dat_file) != 0) {
    logger_error("Cannot open package DAT file!");
    return 1;
  }
  void* dat = read_entry(package, kMaxImage, &dat_size);
  zip_entry_close(package);
  if (dat == nullptr) {
    logger_error("Cannot read package DAT file!");
    return 1;
  }
  if (zip_entry_open(package, bin_file) != 0) {
    std::free(dat);
    logger_error("Cannot open package BIN file!");
    return 1;
  }
  void* bin = read_entry(package, kMaxImage, &bin_size);
  zip_entry_close(package);
  if (bin == nullptr) {
    std::free(dat);
    logger_error("Cannot read package BIN file!");
    return 1;
  }
  int result = dfu_serial_open(uart);
  if (result == 0) result = dfu_serial_send_init_packet(uart, static_cast<uint8_t*>(dat), static_cast<uint32_t>(dat_size));
  if (result == 0) result = dfu_serial_send_firmware(uart, static_cast<uint8_t*>(bin), static_cast<uint32_t>(bin_size));
  if (result == 0) result = dfu_serial_close(uart);
  std::free(dat);
  std::free(bin);
  return result;
}

int dfu_send_package(dfu_param_t* update) noexcept {
  // A missing parameter or package path counts as a failure, like the errors below.
  if (update == nullptr || update->package == nullptr) return 1;
  std::unique_ptr<zip_t, ZipCloser> package(zip_open(update->package, 0, 'r'));
  if (!package) {
    logger_error("Cannot open ZIP package file!");
    return 1;
  }
  if (zip_entry_open(package.get(), "manifest.json") != 0) {
    logger_error("Cannot open package manifest file!");
    return 1;
  }
  size_t length = 0;
  char* manifest = static_cast<char*>(read_entry(package.get(), telhub::dfu::kMaxManifest, &length));
  zip_entry_close(package.get());
  if (manifest == nullptr) {
    logger_error("Cannot read package manifest file!");
    return 1;
  }
  const int images = telhub::dfu::parse_manifest(manifest, length);
  std::free(manifest);
  // A failed parse leaves result at 1, so the send loops below do nothing.
  int result = images < 0 ? 1 : 0;
  struct Step {
    int32_t kind;
    const char* text;
  };
  constexpr Step kOrder[] = {{DFU_IMAGE_SOFTDEVICE_BOOTLOADER, "Sending SoftDevice+Bootloader image."},
                             {DFU_IMAGE_SOFTDEVICE, "Sending SoftDevice image."},
                             {DFU_IMAGE_BOOTLOADER, "Sending Bootloader image."},
                             {DFU_IMAGE_APPLICATION, "Sending Application image."}};
  // The outer loop over kinds sends softdevice and bootloader images before the application,
  // whatever their order in the manifest.
  for (const Step& step : kOrder) {
    for (int i = 0; result == 0 && i < images; ++i) {
      const dfu_object_t& object = dfu_objects[i];
      if (object.kind != step.kind) continue;
      logger_info_1("%s", step.text);
      result = dfu_send_object(update->uart, object.dat_file, object.bin_file, package.get());
      // With two images, a five-second pause follows each non-application image before the next is
      // sent.
      if (result == 0 && images == 2 && step.kind != DFU_IMAGE_APPLICATION) delay_connect();
    }
  }
  // Releases the names whether or not sending succeeded.
  telhub::dfu::free_dfu_objects();
  return result;
}

}  // extern "C"
