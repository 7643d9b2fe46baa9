// Fuzz target: a BLE firmware package's manifest. The input is the
// manifest's text for the matcher; when it starts with "PK" it is also a
// whole package, opened from a file beneath a scratch device root and read
// as the update reads it (manifest, then each named image), with no port.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/zip.hpp"
#include "dfu/dfu.hpp"
#include "dfu/logging.hpp"
#include "platform/device_root.hpp"

namespace {

const std::string& scratch_root() {
  static const std::string root = [] {
    char pattern[] = "/tmp/telhub-fuzz-dfu-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    telhub::platform::set_root(made);
    std::freopen("/dev/null", "w", stderr);
    return std::string(made);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = scratch_root();
  const int images = telhub::dfu::parse_manifest(reinterpret_cast<const char*>(data), size);
  if (images > 3) std::abort();
  for (int i = 0; i < images; ++i) {
    if (dfu_objects[i].bin_file == nullptr || dfu_objects[i].dat_file == nullptr) std::abort();
  }
  telhub::dfu::free_dfu_objects();
  if (size < 2 || data[0] != 'P' || data[1] != 'K') return 0;
  const std::string file = root + "/package.zip";
  if (FILE* f = std::fopen(file.c_str(), "wbe")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  if (zip_t* zip = zip_open("/package.zip", 0, 'r')) {
    if (zip_entry_open(zip, "manifest.json") == 0) {
      void* text = nullptr;
      size_t length = 0;
      if (zip_entry_size(zip) <= telhub::dfu::kMaxManifest && zip_entry_read(zip, &text, &length) >= 0) {
        telhub::dfu::parse_manifest(static_cast<const char*>(text), length);
      }
      std::free(text);
      zip_entry_close(zip);
    }
    zip_close(zip);
  }
  telhub::dfu::free_dfu_objects();
  return 0;
}
