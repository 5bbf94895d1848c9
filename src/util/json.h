#pragma once
// Lenient JSON reading shared by every record: keys match ignoring case, unknown keys are
// ignored, absent keys keep what the record holds. A record that is also written is written
// through the same table of fields, so that its reader and its writer cannot drift apart.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vesk {

using Json = nlohmann::ordered_json;

// How a present value is decoded into a field and, where the record is written, the value the
// field writes (nullopt leaves it out). A field of a record that is only read has no writer.
struct JsonAccess {
  std::function<Result<>(const Json&)> read;
  std::function<std::optional<Json>()> write = nullptr;
};

// One field of a record: its JSON key and its access.
struct JsonField {
  std::string_view key;
  JsonAccess access;
};

// Decodes obj's members into the fields whose keys match ignoring case, in document order.
// A value of the wrong kind fails the whole read, or with skipWrongKind leaves just that field.
Result<> readObject(const Json& obj, std::span<const JsonField> fields, bool skipWrongKind = false);
// An object of the fields' values in the table's order; fields without a writer are left out.
Json writeObject(std::span<const JsonField> fields);
// Writes a record through the table that its reader binds (fieldsOf(T&)). The table binds a
// record it could read into, so it is given a copy.
template <typename T, typename FieldsOf>
Json writeRecord(T record, FieldsOf fieldsOf) {
  return writeObject(fieldsOf(record));
}

// Scalar and list decoders. JSON null leaves a scalar unchanged and empties a list or map.
Result<> readValue(const Json& v, std::string& out);
Result<> readValue(const Json& v, bool& out);
Result<> readValue(const Json& v, int64_t& out);
Result<> readValue(const Json& v, double& out);
Result<> readValue(const Json& v, std::vector<std::string>& out);
Result<> readValue(const Json& v, std::vector<int64_t>& out);
// Adds the given entries to the map, replacing entries of the same name.
Result<> readValue(const Json& v, std::map<std::string, std::string>& out);

// A list of records: the list takes the array's length and each element is decoded over
// the element that stood at the same index.
template <typename T>
Result<> readList(const Json& v, std::vector<T>& out, Result<> (*readElement)(const Json&, T&)) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return fail("json: cannot unmarshal " + std::string(v.type_name()) + " into a list");
  out.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    VESK_TRY(readElement(v[i], out[i]));
  return {};
}

// The access of a field that is a member of a record: a present value is decoded into it, and
// it is written as it stands.
template <typename T>
JsonAccess into(T& member) {
  return {[&member](const Json& v) { return readValue(v, member); },
          [&member]() -> std::optional<Json> { return Json(member); }};
}
// The same for a member that is left out of the written object while it is empty.
template <typename T>
JsonAccess intoUnlessEmpty(T& member) {
  return {[&member](const Json& v) { return readValue(v, member); },
          [&member]() -> std::optional<Json> {
            if (member.empty()) return std::nullopt;
            return Json(member);
          }};
}
// The reader of a field that is an object of fields itself.
std::function<Result<>(const Json&)> intoObject(std::initializer_list<JsonField> fields);

// Parses text; a syntax error becomes an error value.
Result<Json> parseJson(std::string_view text);

}  // namespace vesk

namespace vesk {
// Serialises without ever throwing: invalid UTF-8 is replaced. indent -1: compact.
template <typename J>
std::string dumpJson(const J& j, int indent = -1) {
  return j.dump(indent, ' ', false, J::error_handler_t::replace);
}
}  // namespace vesk
