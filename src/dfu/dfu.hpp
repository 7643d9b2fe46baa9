#pragma once
// A BLE firmware package: a zip holding "manifest.json" and, per image, an
// init packet and a firmware file named there; each image goes to the
// bootloader as a command object and data objects.
#include <cstddef>
#include <cstdint>

#include "dfu/uart_linux.hpp"

extern "C" {

enum dfu_image_kind : int32_t {
  DFU_IMAGE_APPLICATION = 1,
  DFU_IMAGE_BOOTLOADER = 2,
  DFU_IMAGE_SOFTDEVICE = 3,
  DFU_IMAGE_SOFTDEVICE_BOOTLOADER = 4,
};

struct dfu_object_t {
  int32_t kind;
  char* bin_file;  // owned
  char* dat_file;  // owned
};

// The update: the port and the package's path (a device path).
struct dfu_param_t {
  struct uart_drv_t* uart;
  const char* package;
};

extern struct dfu_object_t dfu_objects[3];

// 0 on success; 2 for an offset or CRC mismatch, 1 for any other failure.
int dfu_send_package(struct dfu_param_t* update) noexcept;
// One image from the open package.
int dfu_send_object(struct uart_drv_t* uart, const char* dat_file, const char* bin_file, struct zip_t* package) noexcept;
// Waits 5 s (the chip restarts between two images).
void delay_connect(void) noexcept;

}  // extern "C"

namespace telhub::dfu {

constexpr size_t kMaxManifest = 64 * 1024;
constexpr size_t kMaxImage = 1024 * 1024;

// Fills dfu_objects from the manifest text (names owned there, freed by
// free_dfu_objects): the number of images, or -1 after logging the error.
int parse_manifest(const char* text, size_t length);
void free_dfu_objects();

}  // namespace telhub::dfu
