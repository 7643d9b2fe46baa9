/*
 * Builds the read-only shell pipeline that prints the USB controller's wake-lock count, resolving
 * the wakeup-sources node beneath the device root and quoting that path only when it holds
 * characters outside a plain set.
 */
#include "platform/power.hpp"

#include <algorithm>

#include "platform/device_root.hpp"

namespace telhub::platform {
namespace {

bool shell_safe(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  });
}

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so "/a b's" becomes '/a b'\''s'.
std::string shell_quote(const std::string& text) {
  if (shell_safe(text)) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string usb_wakelock_pipeline() {
  const std::string node = path("/sys/kernel/debug/wakeup_sources");
  if (node.empty()) return {};
  return "cat " + shell_quote(node) + " | grep msm_otg  | awk '{print($6)}'";
}

}  // namespace telhub::platform
