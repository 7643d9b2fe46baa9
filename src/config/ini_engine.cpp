// The INI engine: one configuration file held in memory, scanned line by line.
//
// The loaded file is an immutable buffer behind a shared pointer. A reader
// takes its own reference under a short lock and scans without holding it, so
// a rewrite that swaps in a new buffer never frees the one a reader scans.
// Rewrites (and loads) are serialised by a second lock so that two setters
// never lose each other's change.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/small_file.hpp"
#include "config/iot_config.hpp"

namespace {

using Buffer = std::shared_ptr<const std::string>;

// The file every write goes to, relative to the working directory.
constexpr const char* kConfigFile = "iot/conf/iot.ini";
// A line whose content is longer than this is never matched.
constexpr size_t kMaxContent = 63;
// A configuration file is a few hundred bytes; anything beyond this is not one
// and is neither loaded nor written.
constexpr size_t kMaxFileBytes = 4u << 20;

std::mutex g_buffer_mutex;  // guards g_buffer itself, held only to copy or swap it
Buffer g_buffer;            // nullptr when nothing is loaded
std::mutex g_write_mutex;   // serialises loads, frees and rewrites

Buffer snapshot() {
  std::lock_guard lock(g_buffer_mutex);
  return g_buffer;
}

void install(Buffer buffer) {
  Buffer old;
  {
    std::lock_guard lock(g_buffer_mutex);
    old = std::exchange(g_buffer, std::move(buffer));
  }
  // The old buffer goes when its last reader lets go of it, outside the lock.
}

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_line_end(char c) { return c == '\r' || c == '\n' || c == '\0'; }
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view strip(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

struct Line {
  int kind;
  size_t start;          // first byte of the line
  size_t content_begin;  // first byte of the content
  size_t content_end;    // one past the last byte of the content
  size_t tail;           // what a rewrite of the line keeps: the blanks before a comment, or the line end
  size_t next;           // first byte of the next line
  bool ended;            // false for a last line without a line end

  std::string_view content(std::string_view buf) const {
    return buf.substr(content_begin, content_end - content_begin);
  }
};

Line scan_line(std::string_view buf, size_t pos) {
  const size_t n = buf.size();
  if (pos >= n) return {INI_LINE_EMPTY, n, n, n, n, n, false};
  size_t i = pos;
  size_t comment = std::string_view::npos;
  char quote = 0;
  for (; i < n && !is_line_end(buf[i]); ++i) {
    if (comment != std::string_view::npos) continue;
    const char c = buf[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';' || c == '#') {
      comment = i;
    }
  }
  const size_t line_end = i;
  const size_t stop = comment == std::string_view::npos ? line_end : comment;
  size_t begin = pos;
  while (begin < stop && is_blank(buf[begin])) ++begin;
  size_t end = stop;
  while (end > begin && is_blank(buf[end - 1])) --end;

  Line line{INI_LINE_OTHER, pos, begin, end, comment == std::string_view::npos ? line_end : end,
            line_end < n ? line_end + 1 : n, line_end < n};
  const std::string_view content = line.content(buf);
  if (content.empty()) {
    line.kind = INI_LINE_EMPTY;
  } else if (content.size() > kMaxContent) {
    line.kind = INI_LINE_OTHER;
  } else if (content.front() == '[' && content.back() == ']' && content.size() >= 2) {
    line.kind = INI_LINE_SECTION;
  } else if (content.find('=') != std::string_view::npos) {
    line.kind = INI_LINE_KEY;
  }
  return line;
}

std::string_view section_name(std::string_view content) {
  return strip(content.substr(1, content.size() - 2));
}

std::pair<std::string_view, std::string_view> split_key(std::string_view content) {
  const size_t eq = content.find('=');
  return {strip(content.substr(0, eq)), strip(content.substr(eq + 1))};
}

// The value of key in section (nullptr: the keys before the first section);
// nothing when the key is missing or its value is empty.
std::optional<std::string_view> find_value(std::string_view buf, const char* section, const char* key) {
  bool entered = false;
  for (size_t pos = 0; pos < buf.size();) {
    const Line line = scan_line(buf, pos);
    pos = line.next;
    if (line.kind == INI_LINE_SECTION) {
      // The wanted keys have all been seen once the next section begins.
      if (section == nullptr || entered) break;
      if (same_name(section_name(line.content(buf)), section)) entered = true;
    } else if (line.kind == INI_LINE_KEY) {
      if (section != nullptr && !entered) continue;
      const auto [k, v] = split_key(line.content(buf));
      if (!same_name(k, key)) continue;
      if (v.empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

// Where the line after this one begins for a rewrite. The scanner ends a line
// at the CR of a CR LF pair and sees an empty line before the LF; a rewrite
// keeps the pair together, so that no line is left with a bare CR or LF.
size_t after_line_end(std::string_view buf, const Line& line) {
  if (line.ended && line.next < buf.size() && buf[line.next - 1] == '\r' && buf[line.next] == '\n') {
    return line.next + 1;
  }
  return line.next;
}

// The line end of the lines a rewrite adds: CR LF when the file's first line
// ends so, LF otherwise.
std::string_view new_line_end(std::string_view buf) {
  const size_t end = buf.find_first_of("\r\n");
  return end != std::string_view::npos && buf.substr(end, 2) == "\r\n" ? "\r\n" : "\n";
}

// The file text after setting (value) or removing (nullptr) key in section;
// nothing when there is nothing to write.
std::optional<std::string> edited(std::string_view buf, const char* section, const char* key, const char* value) {
  bool found = section == nullptr;  // the keys before the first section always exist
  bool entered = false;
  size_t insert_at = 0;        // just after the section's last key line (or its header)
  bool insert_ended = true;    // whether that line has a line end
  std::optional<Line> hit;
  for (size_t pos = 0; pos < buf.size();) {
    const Line line = scan_line(buf, pos);
    pos = line.next;
    if (line.kind == INI_LINE_SECTION) {
      if (section == nullptr || entered) break;
      if (same_name(section_name(line.content(buf)), section)) {
        entered = found = true;
        insert_at = after_line_end(buf, line);
        insert_ended = line.ended;
      }
    } else if (line.kind == INI_LINE_KEY) {
      if (section != nullptr && !entered) continue;
      insert_at = after_line_end(buf, line);
      insert_ended = line.ended;
      if (!hit && same_name(split_key(line.content(buf)).first, key)) hit = line;
    }
  }

  std::string out;
  if (hit) {
    out.append(buf.substr(0, hit->start));
    if (value == nullptr) {
      out.append(buf.substr(after_line_end(buf, *hit)));
    } else {
      out.append(key).append(" = ").append(value);
      out.append(buf.substr(hit->tail));
    }
    return out;
  }
  if (value == nullptr) return std::nullopt;
  const std::string_view eol = new_line_end(buf);
  const std::string entry = std::string(key).append(" = ").append(value).append(eol);
  if (found) {
    out.append(buf.substr(0, insert_at));
    // A last line without a line end must not run into the new one.
    if (!insert_ended) out.append(eol);
    out.append(entry);
    out.append(buf.substr(insert_at));
  } else {
    out.append(buf);
    out.append(eol).append("[").append(section).append("]").append(eol).append(entry);
  }
  return out;
}

bool has_line_end(const char* text) { return text != nullptr && std::strpbrk(text, "\r\n") != nullptr; }

void copy_cut(char* out, int size, std::string_view text) {
  if (out == nullptr || size <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
  std::memmove(out, text.data(), n);  // a caller may pass its own buffer as the default
  out[n] = '\0';
}

int clamp_to_int(long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The whole file, or nothing when it cannot be read or is larger than any
// configuration file (one byte past the limit is enough to tell).
std::optional<std::string> read_whole_file(const char* path) {
  std::optional<std::string> text = telhub::common::read_capped(path, kMaxFileBytes + 1);
  if (text && text->size() > kMaxFileBytes) text.reset();
  return text;
}

}  // namespace

extern "C" {

int GetLine(const char* buffer, int length, int start, int* content_start, int* content_length,
            int* next_start) noexcept {
  std::string_view buf;
  if (buffer != nullptr && length > 0) buf = std::string_view(buffer, static_cast<size_t>(length));
  const Line line = scan_line(buf, start < 0 ? buf.size() : static_cast<size_t>(start));
  if (content_start != nullptr) *content_start = static_cast<int>(line.content_begin);
  if (content_length != nullptr) *content_length = static_cast<int>(line.content_end - line.content_begin);
  if (next_start != nullptr) *next_start = static_cast<int>(line.next);
  return line.kind;
}

int iniFileLoad(const char* path) noexcept try {
  std::lock_guard write_lock(g_write_mutex);
  // The new content replaces the old in one step: readers meanwhile keep
  // seeing the old file, never an empty engine. A failed load leaves it empty.
  Buffer fresh;
  try {
    if (std::optional<std::string> text = path != nullptr ? read_whole_file(path) : std::nullopt) {
      fresh = std::make_shared<const std::string>(std::move(*text));
    }
  } catch (const std::bad_alloc&) {
    fresh = nullptr;
  }
  const int loaded = fresh != nullptr ? 1 : 0;
  install(std::move(fresh));
  return loaded;
} catch (...) {
  return 0;
}

void iniFileFree(void) noexcept {
  std::lock_guard write_lock(g_write_mutex);
  install(nullptr);
}

int iniGetValue(const char* section, const char* key, char* out, int size, const char* def) noexcept {
  const Buffer buffer = snapshot();
  if (buffer == nullptr || key == nullptr) {
    copy_cut(out, size, "");
    return 0;
  }
  if (const auto value = find_value(*buffer, section, key)) {
    copy_cut(out, size, *value);
    return 1;
  }
  copy_cut(out, size, def != nullptr ? def : "");
  return 0;
}

int iniGetString(const char* section, const char* key, char* out, int size, const char* def) noexcept {
  // Unlike iniGetValue, every miss (no file loaded and a NULL key included)
  // delivers the default.
  const Buffer buffer = snapshot();
  if (buffer == nullptr || key == nullptr) {
    copy_cut(out, size, def != nullptr ? def : "");
    return 0;
  }
  if (auto value = find_value(*buffer, section, key)) {
    std::string_view v = *value;
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    copy_cut(out, size, v);
    return 1;
  }
  copy_cut(out, size, def != nullptr ? def : "");
  return 0;
}

int iniGetInt(const char* section, const char* key, int def) noexcept {
  char text[kMaxContent + 1];
  if (iniGetValue(section, key, text, sizeof text, nullptr) == 0) return def;
  return clamp_to_int(std::strtol(text, nullptr, 0));
}

double iniGetDouble(const char* section, const char* key, double def) noexcept {
  char text[kMaxContent + 1];
  if (iniGetValue(section, key, text, sizeof text, nullptr) == 0) return def;
  return std::trunc(std::strtod(text, nullptr));
}

int iniSetString(const char* section, const char* key, const char* value) noexcept try {
  // A line end inside a name or value would smuggle extra lines into the file.
  if (key == nullptr || has_line_end(key) || has_line_end(section) || has_line_end(value)) return 0;
  std::lock_guard write_lock(g_write_mutex);
  const Buffer buffer = snapshot();
  if (buffer == nullptr) return 0;
  try {
    std::optional<std::string> text = edited(*buffer, section, key, value);
    // Never write a file that the next start would refuse to load.
    if (!text || text->size() > kMaxFileBytes) return 0;
    if (!telhub::common::replace_whole(kConfigFile, *text)) return 0;
    // What is now on disk is the loaded file.
    install(std::make_shared<const std::string>(std::move(*text)));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
} catch (...) {
  return 0;
}

int iniSetInt(const char* section, const char* key, int number, int base) noexcept {
  char text[16];
  if (base == 8) {
    std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(number));
  } else if (base == 16) {
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(number));
  } else {
    std::snprintf(text, sizeof text, "%d", number);
  }
  return iniSetString(section, key, text);
}

char* StrStrip(char* text) noexcept {
  if (text == nullptr) return nullptr;
  const std::string_view stripped = strip(text);
  std::memmove(text, stripped.data(), stripped.size());
  text[stripped.size()] = '\0';
  return text;
}

int StriCmp(const char* a, const char* b) noexcept {
  if (a == nullptr || b == nullptr) return (a == b) ? 0 : (a == nullptr ? -1 : 1);
  for (;; ++a, ++b) {
    const int ca = static_cast<unsigned char>(fold(*a));
    const int cb = static_cast<unsigned char>(fold(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
}

}  // extern "C"
