#include "base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <new>

namespace tarn {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  size_t size;
};

/// Decodes the UTF-8 sequence at s[i]. Anything that is not a complete, shortest-form
/// encoding of a scalar value decodes as U+FFFD of size 1, so each bad byte is one error.
Rune decodeRune(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  const auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
    return i + k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1, 0x80, 0xBF)) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF)) {
      return {static_cast<char32_t>((b0 & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)),
              3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)) {
      return {static_cast<char32_t>((b0 & 0x07) << 18 | (byte(1) & 0x3F) << 12 |
                                    (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F)),
              4};
    }
  }
  return {kRuneError, 1};
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (r.value == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.value == kRuneError && r.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

/// The library's messages start with "[json.exception.parse_error.101] "; the tag says
/// nothing to a reader of the log.
std::string parseErrorText(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    const size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

/// Builds the document from parser events. Unlike the library's own builder it keeps every
/// member of an object, a repeated key included, so that the reader can apply them in
/// document order; and it refuses nesting beyond kMaxJsonDepth (the parser itself does not
/// recurse, so no document can exhaust the stack).
class DocumentBuilder {
 public:
  static constexpr size_t kObjectRoom = 8;

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(Json::number_integer_t v) { return add(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return add(v); }
  // Copied, not moved: the lexer keeps its buffer and its capacity for the next token,
  // instead of growing a new one from nothing for every string of a document.
  bool string(std::string& v) { return add(std::string(v)); }
  bool binary(Json::binary_t&) {
    error_ = "json: binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) {
    // Room for a record's members at once: a manifest holds tens of thousands of small
    // objects, and growing each from one member up would move them three times.
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(kObjectRoom);
    return open(std::move(object));
  }
  bool key(std::string& k) {
    key_ = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = parseErrorText(e);
    return false;
  }

  const std::string& error() const { return error_; }
  Json document() && { return std::move(root_); }

 private:
  template <class V>
  Json* addValue(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.emplace_back(std::forward<V>(v));
      return &elements.back();
    }
    // The container's own insert would fold a repeated key into the first one.
    auto& members = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
    members.emplace_back(std::move(key_), Json(std::forward<V>(v)));
    return &members.back().second;
  }
  template <class V>
  bool add(V&& v) {
    addValue(std::forward<V>(v));
    return true;
  }
  bool open(Json container) {
    if (static_cast<int>(open_.size()) >= kMaxJsonDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    open_.push_back(addValue(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> open_;
  std::string key_;
  std::string error_;
};

std::string_view kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

/// The upper-case ASCII letter a key character folds to, the way letter case is ignored
/// when keys are matched, or 0 for a character that can only match itself. Besides ASCII
/// letters, four other characters fold onto ASCII ones: İ and ı onto I, ſ onto S, and
/// the Kelvin sign onto K.
char foldedAscii(char32_t r) {
  if (r >= 'a' && r <= 'z') return static_cast<char>(r - 'a' + 'A');
  if (r < 0x80) return static_cast<char>(r);
  switch (r) {
    case 0x0130:
    case 0x0131:
      return 'I';
    case 0x017F:
      return 'S';
    case 0x212A:
      return 'K';
    default:
      return 0;
  }
}

Error intoError(std::string_view what, const std::string& path, std::string_view type) {
  if (path.empty()) {
    return Error(fmt::format("json: cannot unmarshal {} into value of type {}", what, type));
  }
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, path, type));
}

Status decodeString(const Json& v, const std::string& path, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(JsonReader::typeError(v, path, "string"));
  out = v.get_ref<const std::string&>();
  return {};
}

}  // namespace

namespace json_detail {

bool keyMatches(std::string_view memberKey, std::string_view fieldKey) {
  if (memberKey == fieldKey) return true;
  size_t i = 0;
  for (const char f : fieldKey) {
    if (i >= memberKey.size()) return false;
    const Rune r = decodeRune(memberKey, i);
    i += r.size;
    const char folded = foldedAscii(r.value);
    if (folded == 0 || folded != foldedAscii(static_cast<unsigned char>(f))) return false;
  }
  return i == memberKey.size();
}

std::string childPath(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string path = parent;
  path += '.';
  path += key;
  return path;
}

std::string indexPath(const std::string& parent, size_t index) {
  return fmt::format("{}[{}]", parent, index);
}

}  // namespace json_detail

Result<Json> parseJson(std::string_view text) {
  try {
    std::string sanitized;
    if (!validUtf8(text)) {
      sanitized = replaceInvalidUtf8(text);
      text = sanitized;
    }
    DocumentBuilder builder;
    if (!Json::sax_parse(text, &builder)) return fail(builder.error());
    return std::move(builder).document();
  } catch (const Json::exception& e) {
    return fail(parseErrorText(e));
  } catch (const std::bad_alloc&) {
    return fail("json: out of memory");
  }
}

// ---- JsonReader ----

JsonReader::JsonReader(const Json& value, std::string path)
    : object_(value.is_object() ? &value : nullptr), path_(std::move(path)) {}

Error JsonReader::typeError(const Json& value, const std::string& path, std::string_view type) {
  return intoError(kindOf(value), path, type);
}

JsonReader& JsonReader::field(std::string_view key, std::string& out) {
  each(key, [&out](const Json& v, const std::string& path) { return decodeString(v, path, out); });
  return *this;
}

JsonReader& JsonReader::field(std::string_view key, int64_t& out) {
  each(key, [&out](const Json& v, const std::string& path) -> Status {
    switch (v.type()) {
      case Json::value_t::null:
        return {};
      case Json::value_t::number_integer:
        out = v.get<int64_t>();
        return {};
      case Json::value_t::number_unsigned: {
        const uint64_t u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          out = static_cast<int64_t>(u);
          return {};
        }
        break;
      }
      case Json::value_t::number_float:
        break;
      default:
        return std::unexpected(typeError(v, path, "int64"));
    }
    // A number with a fraction or exponent, or out of range: name it as written.
    return std::unexpected(intoError("number " + v.dump(), path, "int64"));
  });
  return *this;
}

JsonReader& JsonReader::field(std::string_view key, bool& out) {
  each(key, [&out](const Json& v, const std::string& path) -> Status {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return std::unexpected(typeError(v, path, "bool"));
    out = v.get<bool>();
    return {};
  });
  return *this;
}

JsonReader& JsonReader::field(std::string_view key, std::vector<std::string>& out) {
  each(key, [&out](const Json& v, const std::string& path) -> Status {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return std::unexpected(typeError(v, path, "[]string"));
    out.resize(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if (Status s = decodeString(v[i], json_detail::indexPath(path, i), out[i]); !s) return s;
    }
    return {};
  });
  return *this;
}

JsonReader& JsonReader::field(std::string_view key, std::map<std::string, std::string>& out) {
  each(key, [&out](const Json& v, const std::string& path) -> Status {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return std::unexpected(typeError(v, path, "map[string]string"));
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string element;
      if (Status s = decodeString(it.value(), json_detail::childPath(path, it.key()), element);
          !s) {
        return s;
      }
      out.insert_or_assign(it.key(), std::move(element));
    }
    return {};
  });
  return *this;
}

JsonReader& JsonReader::field(std::string_view key,
                              std::map<std::string, std::map<std::string, std::string>>& out) {
  each(key, [&out](const Json& v, const std::string& path) -> Status {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) {
      return std::unexpected(typeError(v, path, "map[string]map[string]string"));
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string innerPath = json_detail::childPath(path, it.key());
      const Json& inner = it.value();
      std::map<std::string, std::string> element;
      if (!inner.is_null() && !inner.is_object()) {
        return std::unexpected(typeError(inner, innerPath, "map[string]string"));
      }
      if (inner.is_object()) {
        for (auto jt = inner.begin(); jt != inner.end(); ++jt) {
          std::string value;
          if (Status s =
                  decodeString(jt.value(), json_detail::childPath(innerPath, jt.key()), value);
              !s) {
            return s;
          }
          element.insert_or_assign(jt.key(), std::move(value));
        }
      }
      out.insert_or_assign(it.key(), std::move(element));
    }
    return {};
  });
  return *this;
}

// ---- Writing ----

namespace {

constexpr char kHex[] = "0123456789abcdef";

void writeString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool safe = b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
          break;
      }
      start = ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (r.value == kRuneError && r.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators are valid in JSON but end lines in JavaScript.
    if (r.value == 0x2028 || r.value == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  out += '"';
}

void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  const double a = std::fabs(f);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, f,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // 1e-07 is written 1e-7.
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

void writeValue(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        writeString(out, it.key());
        out += indent >= 0 ? ": " : ":";
        writeValue(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Json& element : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        writeValue(out, element, indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      writeFloat(out, v.get<double>());
      return;
    default:
      out += "null";
      return;
  }
}

}  // namespace

std::string toJson(const Json& doc, int indent) {
  std::string out;
  writeValue(out, doc, indent, 0);
  return out;
}

Json jsonObject(const std::map<std::string, std::string>& map) {
  return jsonObject(map, [](const std::string& v) { return Json(v); });
}

Json jsonArray(const std::optional<std::vector<std::string>>& list) {
  return jsonArray(list, [](const std::string& v) { return Json(v); });
}

void setOmitEmpty(Json& object, std::string_view key, const std::string& value) {
  if (!value.empty()) object[std::string(key)] = value;
}

void setOmitEmpty(Json& object, std::string_view key, int64_t value) {
  if (value != 0) object[std::string(key)] = value;
}

void setOmitEmpty(Json& object, std::string_view key, bool value) {
  if (value) object[std::string(key)] = value;
}

}  // namespace tarn
