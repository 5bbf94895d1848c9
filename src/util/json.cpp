#include "util/json.h"

#include <limits>

#include "util/strings.h"

namespace vesk {
namespace {

Result<> wrongKind(const Json& v, std::string_view want) {
  return fail("json: cannot unmarshal " + std::string(v.type_name()) + " into " + std::string(want));
}

}  // namespace

Result<> readObject(const Json& obj, std::span<const JsonField> fields, bool skipWrongKind) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return wrongKind(obj, "an object");
  for (const auto& [key, value] : obj.items()) {
    const JsonField* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
      if (!match && equalFoldAscii(f.key, key)) match = &f;
    }
    if (!match) continue;
    if (auto r = match->access.read(value); !r) {
      if (skipWrongKind) continue;
      return fail(r.error().text + " (\"" + key + "\")");
    }
  }
  return {};
}

Json writeObject(std::span<const JsonField> fields) {
  Json obj = Json::object();
  for (const auto& f : fields)
    if (f.access.write)
      if (auto value = f.access.write()) obj[std::string(f.key)] = std::move(*value);
  return obj;
}

std::function<Result<>(const Json&)> intoObject(std::initializer_list<JsonField> fields) {
  // The list is copied into a vector because an initializer_list's backing array does not live as
  // long as the returned function.
  return [list = std::vector<JsonField>(fields)](const Json& v) { return readObject(v, list); };
}

Result<> readValue(const Json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return wrongKind(v, "string");
  out = v.get<std::string>();
  return {};
}

Result<> readValue(const Json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return wrongKind(v, "bool");
  out = v.get<bool>();
  return {};
}

Result<> readValue(const Json& v, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  // The parser stores non-negative integers as unsigned, so ordinary values arrive here.
  // 9223372036854775807 is accepted; one more falls through to the error instead of wrapping
  // negative.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return wrongKind(v, "int64");
}

Result<> readValue(const Json& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return wrongKind(v, "float64");
  out = v.get<double>();
  return {};
}

Result<> readValue(const Json& v, std::vector<std::string>& out) {
  return readList<std::string>(v, out, [](const Json& e, std::string& s) { return readValue(e, s); });
}

Result<> readValue(const Json& v, std::vector<int64_t>& out) {
  return readList<int64_t>(v, out, [](const Json& e, int64_t& n) { return readValue(e, n); });
}

Result<> readValue(const Json& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return wrongKind(v, "map[string]string");
  for (const auto& [key, value] : v.items()) {
    // Starting from the present entry makes a null value keep it; a null under a new key adds an
    // empty string.
    std::string s = out.contains(key) ? out[key] : std::string();
    VESK_TRY(readValue(value, s));
    out[key] = s;
  }
  return {};
}

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {  // a syntax error, or a number beyond a double's range
    return fail(e.what());
  }
}

}  // namespace vesk
