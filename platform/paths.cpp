#include "platform/paths.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace tarn::paths {

#ifdef _WIN32
const char kSeparator = '\\';
static bool isSep(char c) { return c == '\\' || c == '/'; }
// Length of a volume prefix: "C:" or "\\server\share".
static size_t volumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
    size_t n = 3;
    while (n < p.size() && !isSep(p[n])) ++n;
    if (n >= p.size() - 1) return 0;
    ++n;
    while (n < p.size() && !isSep(p[n])) ++n;
    return n;
  }
  return 0;
}
#else
const char kSeparator = '/';
static bool isSep(char c) { return c == '/'; }
static size_t volumeLen(std::string_view) { return 0; }
#endif

std::string clean(std::string_view path) {
  const size_t vol = volumeLen(path);
  std::string_view rest = path.substr(vol);
  const bool rooted = !rest.empty() && isSep(rest[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    const std::string_view elem = rest.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out(path.substr(0, vol));
#ifdef _WIN32
  for (auto& c : out) {
    if (c == '/') c = '\\';
  }
#endif
  if (rooted) out += kSeparator;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += kSeparator;
    out += parts[k];
  }
  if (out.size() == vol) out += '.';
  return out;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : clean(b);
  if (b.empty()) return clean(a);
  std::string s(a);
  s += kSeparator;
  s += b;
  return clean(s);
}

std::string join(std::string_view a, std::string_view b, std::string_view c) {
  return join(join(a, b), c);
}

bool isAbs(std::string_view p) {
#ifdef _WIN32
  const size_t vol = volumeLen(p);
  if (vol == 0) return false;
  if (vol > 2) return true;  // UNC
  return p.size() > 2 && isSep(p[2]);
#else
  return !p.empty() && p[0] == '/';
#endif
}

std::string abs(std::string_view p) {
  if (isAbs(p)) return clean(p);
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return clean(p);
  return join(cwd, p);
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && isSep(p.back())) p.remove_suffix(1);
  p = p.substr(volumeLen(p));
  size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1])) --i;
  p = p.substr(i);
  if (p.empty()) return std::string(1, kSeparator);
  return std::string(p);
}

std::string dir(std::string_view p) {
  const size_t vol = volumeLen(p);
  size_t i = p.size();
  while (i > vol && !isSep(p[i - 1])) --i;
  std::string d = clean(p.substr(vol, i - vol));
  if (d == "." && vol > 0) d.clear();
  return std::string(p.substr(0, vol)) + d;
}

std::string fromSlash(std::string_view p) {
  std::string s(p);
  for (auto& c : s) {
    if (c == '/') c = kSeparator;
  }
  return s;
}

std::string toSlash(std::string_view p) {
  std::string s(p);
  for (auto& c : s) {
    if (c == kSeparator) c = '/';
  }
  return s;
}

bool sameName(std::string_view a, std::string_view b) {
#ifdef _WIN32
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
#else
  return a == b;
#endif
}

std::string nameKey(std::string_view name) {
  std::string key(name);
#ifdef _WIN32
  for (auto& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
#endif
  return key;
}

}  // namespace tarn::paths
