#include "platform/paths.h"

#include <filesystem>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "platform/syserror_win32.h"
#endif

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
#ifdef _WIN32
  if (rest.empty() && vol > 2) return fromSlash(path);  // a bare UNC volume stays as it is
#endif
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
#ifdef _WIN32
  // The system resolves "\\x" against the current drive and "D:x" against the current
  // directory of drive D:, which joining to the current directory would get wrong.
  const std::wstring wide = win32::widen(p.empty() ? std::string_view(".") : p);
  const DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n != 0) {
    std::wstring full(n, L'\0');
    const DWORD got = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    if (got != 0 && got < n) {
      full.resize(got);
      return clean(win32::narrow(full));
    }
  }
#endif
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
  if (d == "." && vol > 2) d.clear();  // a UNC volume is a directory by itself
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

#ifdef _WIN32
/// `s` upper-cased letter by letter, locale-independently, as the file system compares
/// names (ordinal, not linguistic: "é" and "É" match, "ß" and "SS" do not).
static std::string foldCase(std::string_view s) {
  std::wstring w = win32::widen(s);
  if (w.empty()) return {};
  std::wstring out(w.size(), L'\0');
  const int n =
      ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.data(), static_cast<int>(w.size()),
                      out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
  if (n <= 0) return std::string(s);
  out.resize(static_cast<size_t>(n));
  return win32::narrow(out);
}
#endif

bool sameName(std::string_view a, std::string_view b) {
#ifdef _WIN32
  if (a == b) return true;
  return foldCase(a) == foldCase(b);
#else
  return a == b;
#endif
}

std::string nameKey(std::string_view name) {
#ifdef _WIN32
  return foldCase(name);
#else
  return std::string(name);
#endif
}

}  // namespace tarn::paths
