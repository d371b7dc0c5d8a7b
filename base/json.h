#pragma once
// JSON documents in the forms the launcher reads and writes.
//
// Reading binds the members of a parsed object to the fields of a plain record: a member
// matches a field by its key, exactly or without regard to letter case; unknown members are
// ignored; a missing member or a null leaves the field as it is; a value of the wrong JSON
// type, or a number that does not fit an int64 field, fails the whole reading.
//
// Writing produces the byte-exact text of the documents other programs (the front end,
// earlier launchers) already read: members in insertion order, <, > and & escaped,
// non-ASCII text as UTF-8.

#include <cstdint>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarn {

/// Objects keep their members in insertion order (document order after parsing).
using Json = nlohmann::ordered_json;

/// Deepest nesting of arrays and objects a document may have.
inline constexpr int kMaxJsonDepth = 10000;

/// Parses one JSON text. Fails on syntax errors, trailing text and nesting deeper than
/// kMaxJsonDepth (refused before parsing, so no input can exhaust the stack). Bytes that are
/// not valid UTF-8 are read as U+FFFD, one per byte.
Result<Json> parseJson(std::string_view text);

class JsonReader;

/// A record is readable when `bindJson(JsonReader&, T&)` (binding its fields) and
/// `jsonTypeName(const T&)` (its name in error messages) are found for it.
template <class T>
concept JsonRecord = requires(JsonReader& r, T& v, const T& cv) {
  bindJson(r, v);
  { jsonTypeName(cv) } -> std::convertible_to<std::string_view>;
};

/// Binds the members of one JSON object to a record's fields. Each `field` call applies
/// every member whose key matches `key` (exactly, or folded the way letter case is ignored
/// for keys), in document order; the first failure stops all further binding and is kept in
/// status(). `key` must be ASCII, and the keys of one record must differ other than by case.
class JsonReader {
 public:
  /// `value` is an object or null (a null binds nothing); `path` names it in messages.
  explicit JsonReader(const Json& value, std::string path = {});

  JsonReader& field(std::string_view key, std::string& out);
  JsonReader& field(std::string_view key, int64_t& out);
  JsonReader& field(std::string_view key, bool& out);
  /// A null empties the list or map.
  JsonReader& field(std::string_view key, std::vector<std::string>& out);
  JsonReader& field(std::string_view key, std::map<std::string, std::string>& out);
  JsonReader& field(std::string_view key,
                    std::map<std::string, std::map<std::string, std::string>>& out);
  template <JsonRecord T>
  JsonReader& field(std::string_view key, std::map<std::string, T>& out);
  template <JsonRecord T>
  JsonReader& field(std::string_view key, std::vector<T>& out);

  bool ok() const { return status_.has_value(); }
  const Status& status() const { return status_; }

  /// Binds a record from a value that must be an object or null (helper of the templates).
  template <JsonRecord T>
  static Status bindRecord(const Json& value, const std::string& path, T& out);
  /// "json: cannot unmarshal <what value is> into field <path> of type <type>".
  static Error typeError(const Json& value, const std::string& path, std::string_view type);

 private:
  /// Calls decode(value, path) for every member matching `key`, in document order.
  template <class Decode>
  void each(std::string_view key, Decode&& decode);

  const Json* object_ = nullptr;
  std::string path_;
  Status status_;
};

/// Decodes a whole JSON text into `out`. The top level must be an object (null leaves
/// `out` as it is).
template <JsonRecord T>
Status decodeJson(std::string_view text, T& out);

// ---- Writing ----

/// The text of `doc`: compact when `indent` < 0, otherwise one member or element per line
/// indented by `indent` spaces per level, empty objects and arrays kept as {} and [].
/// Strings: non-ASCII as UTF-8; <, >, & and control characters as \u00XX (\n, \r, \t, \b,
/// \f, \", \\ in short form); U+2028 and U+2029 escaped; each byte that is not valid UTF-8
/// written as \ufffd. No trailing newline. Floats are written in shortest form, and a
/// non-finite one as null.
std::string toJson(const Json& doc, int indent = -1);

/// An object holding the map's members, in ascending byte order of the keys.
Json jsonObject(const std::map<std::string, std::string>& map);
template <class V, class F>
Json jsonObject(const std::map<std::string, V>& map, F&& toValue);

/// A list that exists is written as an array ([] when empty); an absent one as null.
Json jsonArray(const std::optional<std::vector<std::string>>& list);
template <class T, class F>
Json jsonArray(const std::optional<std::vector<T>>& list, F&& toValue);

/// Sets `object[key]` unless the value is empty, zero or false: for the members that are
/// left out of a document when empty.
void setOmitEmpty(Json& object, std::string_view key, const std::string& value);
void setOmitEmpty(Json& object, std::string_view key, int64_t value);
void setOmitEmpty(Json& object, std::string_view key, bool value);
void setOmitEmpty(Json& object, std::string_view key, const char* value) = delete;

// ---- Template definitions ----

namespace json_detail {
bool keyMatches(std::string_view memberKey, std::string_view fieldKey);
std::string childPath(const std::string& parent, std::string_view key);
std::string indexPath(const std::string& parent, size_t index);
}  // namespace json_detail

template <class Decode>
void JsonReader::each(std::string_view key, Decode&& decode) {
  if (!status_ || object_ == nullptr) return;
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    if (!json_detail::keyMatches(it.key(), key)) continue;
    Status s = decode(it.value(), json_detail::childPath(path_, key));
    if (!s) {
      status_ = std::move(s);
      return;
    }
  }
}

template <JsonRecord T>
Status JsonReader::bindRecord(const Json& value, const std::string& path, T& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(typeError(value, path, jsonTypeName(out)));
  JsonReader reader(value, path);
  bindJson(reader, out);
  return reader.status();
}

template <JsonRecord T>
JsonReader& JsonReader::field(std::string_view key, std::map<std::string, T>& out) {
  each(key, [&out](const Json& v, const std::string& path) -> Status {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) {
      return std::unexpected(typeError(v, path, "map[string]" + std::string(jsonTypeName(T{}))));
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      T element{};
      if (Status s = bindRecord(it.value(), json_detail::childPath(path, it.key()), element); !s) {
        return s;
      }
      out.insert_or_assign(it.key(), std::move(element));
    }
    return {};
  });
  return *this;
}

template <JsonRecord T>
JsonReader& JsonReader::field(std::string_view key, std::vector<T>& out) {
  each(key, [&out](const Json& v, const std::string& path) -> Status {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) {
      return std::unexpected(typeError(v, path, "[]" + std::string(jsonTypeName(T{}))));
    }
    // Elements decode into the existing ones, as a repeated member merges into what an
    // earlier one left.
    out.resize(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if (Status s = bindRecord(v[i], json_detail::indexPath(path, i), out[i]); !s) return s;
    }
    return {};
  });
  return *this;
}

template <JsonRecord T>
Status decodeJson(std::string_view text, T& out) {
  try {
    Result<Json> doc = parseJson(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!doc->is_null() && !doc->is_object()) {
      return std::unexpected(JsonReader::typeError(*doc, {}, jsonTypeName(out)));
    }
    return JsonReader::bindRecord(*doc, {}, out);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("json: out of memory"));
  }
}

template <class V, class F>
Json jsonObject(const std::map<std::string, V>& map, F&& toValue) {
  Json object = Json::object();
  for (const auto& [key, value] : map) object[key] = toValue(value);
  return object;
}

template <class T, class F>
Json jsonArray(const std::optional<std::vector<T>>& list, F&& toValue) {
  if (!list) return Json(nullptr);
  Json array = Json::array();
  for (const auto& element : *list) array.push_back(toValue(element));
  return array;
}

}  // namespace tarn
