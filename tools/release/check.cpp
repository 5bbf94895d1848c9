#include "check.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>

#include "app/embedded.h"
#include "check/routes.h"
#include "config/config.h"
#include "keys.h"
#include "scratch.h"
#include "net/address.h"
#include "platform/process.h"
#include "platform/system.h"
#include "singbox/probe.h"
#include "update/update.h"
#include "util/json.h"
#include "util/strings.h"

namespace vesk {
namespace {

using Problems = std::vector<Problem>;

// The top level has an empty path, so its members stand alone: "core" there, then "core.version"
// one level down.
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// A member found ignoring case, as the launcher matches keys; nullptr when absent.
const Json* member(const Json& obj, std::string_view key) {
  // Any kind of value may be passed, so a document with "core": 5 simply has no "version" in it.
  // The pointer leads into obj and lasts no longer than obj does.
  if (!obj.is_object()) return nullptr;
  // Of two keys that differ only in case, the first in the object's order is returned.
  for (const auto& [k, v] : obj.items())
    if (equalFoldAscii(k, key)) return &v;
  return nullptr;
}

// The configuration's shape as the launcher knows it: the built-in configuration, with the node
// record spelled out (the built-in list is empty) and the links map open to any name (null).
const Json& configShape() {
  static const Json shape = [] {
    Json s = *parseJson(builtinConfigText());
    s["links"] = nullptr;
    // Only the names count here, and whether a value is null, an object or an array:
    // unknownMembers never compares the types of plain values, so "" and false are mere fillers.
    s["nodes"] = Json::array({Json{{"id", ""}, {"name", ""}, {"region", ""}, {"kind", ""}, {"disabled", false},
                                   {"outbound", nullptr}}});
    return s;
  }();
  return shape;
}

// Members the launcher does not know: it would ignore them, so whatever they were meant to do
// never happens. A null in the shape takes anything (links, a node's outbound).
void unknownMembers(const Json& doc, const Json& shape, const std::string& path, Problems& out) {
  if (shape.is_null()) return;
  // For {"nodes": [{"nmae": "x"}]} the walk goes from "" to "nodes" to "nodes[0]", and reports
  // "nodes[0].nmae". An unknown member is reported once, without going into it. Where document and
  // shape differ in kind, nothing is reported here.
  if (doc.is_object() && shape.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      const Json* known = member(shape, key);
      if (!known)
        out.push_back({join(path, key), "лаунчер не знает этот член"});
      else
        unknownMembers(value, *known, join(path, key), out);
    }
  } else if (doc.is_array() && shape.is_array() && !shape.empty()) {
    // The shape's first element stands for every element of the document's array; an empty array
    // in the shape would let any element pass, which is why configShape fills in a node.
    for (size_t i = 0; i < doc.size(); ++i) unknownMembers(doc[i], shape[0], fmt::format("{}[{}]", path, i), out);
  }
}

const Json& coreKeys() {
  static const Json keys = *parseJson(kCoreKeys);
  return keys;
}

// Members outside the core's list for this kind of object; kinds the list does not describe pass.
void unknownToCore(const Json& obj, const std::string& listName, const std::string& path, Problems& out) {
  // The name of the list joins the section and the type, such as "endpoints[] type wireguard".
  const Json* list = member(coreKeys(), listName);
  if (!list || !list->is_array()) return;
  // Case counts here, unlike in member(): a key has to equal a listed one exactly.
  for (const auto& [key, value] : obj.items()) {
    if (key == "domain_strategy") continue;  // told on its own
    if (std::find(list->begin(), list->end(), key) == list->end())
      out.push_back({join(path, key), "ядро маршрутизации не знает этот член и не запустится"});
  }
}

// What the routing core 1.14 does with a node's object: strict decoding, removed kinds, and the
// deprecated domain_strategy, which this version treats as fatal at start.
void checkOutbound(const Node& node, const std::string& path, Problems& out) {
  auto parsed = parseJson(node.Outbound);
  if (!parsed || !parsed->is_object()) {
    out.push_back({path, "должен быть объектом ядра маршрутизации"});
    return;
  }
  const Json& obj = *parsed;
  const bool endpoint = node.Kind == "endpoint";
  // A type that is missing or not text becomes empty, so the comparisons below need no further
  // test of its kind.
  const std::string type = obj.contains("type") && obj["type"].is_string() ? obj["type"].get<std::string>() : "";
  if (type.empty()) out.push_back({join(path, "type"), "нет типа"});
  if (!endpoint && (type == "block" || type == "dns"))
    out.push_back({join(path, "type"), fmt::format("тип «{}» убран из ядра 1.13", type)});
  if (!endpoint && type == "wireguard")
    out.push_back({join(path, "type"), "WireGuard — конечная точка с ядра 1.11: узлу нужен \"kind\": \"endpoint\""});
  if (obj.contains("domain_strategy"))
    out.push_back({join(path, "domain_strategy"), "устарело; ядро 1.14 с ним не запускается"});
  unknownToCore(obj, (endpoint ? "endpoints[] type " : "outbounds[] type ") + type, path, out);
  // The check above sees "peers" only as one key of the endpoint; the members of each peer have a
  // list of their own.
  if (endpoint && type == "wireguard" && obj.contains("peers") && obj["peers"].is_array()) {
    const auto& peers = obj["peers"];
    for (size_t i = 0; i < peers.size(); ++i)
      if (peers[i].is_object()) unknownToCore(peers[i], "wireguard peer", fmt::format("{}.peers[{}]", path, i), out);
  }
}

// The whole text has to match: "1.14.0" and "2" pass, while "v1.14", "1.14.", "1.14.0-rc" and an
// empty text do not.
bool plainVersion(const std::string& v) {
  static const std::regex pattern("[0-9]+(\\.[0-9]+)*");
  return std::regex_match(v, pattern);
}

bool hexDigits(const std::string& s, size_t n) {
  // isxdigit is undefined for negative values, and a char of a non-ASCII text may be negative,
  // hence the cast.
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Each node's probe configuration, as the launcher writes it, judged by the routing core's own
// `check`: it sees into node objects (TLS, transports, keys) that no list of members covers.
void checkNodesWithCore(const RemoteConfig& config, const std::filesystem::path& core, Problems& out) {
  const ScratchDir scratch;
  if (scratch.path().empty()) {
    out.push_back({"nodes", "не удалось создать временную папку"});
    return;
  }
  const std::filesystem::path file = scratch.path() / "probe.json";
  for (size_t i = 0; i < config.Nodes.size(); ++i) {
    const Node& node = config.Nodes[i];
    if (node.Disabled || node.Outbound.empty()) continue;
    const std::string path = fmt::format("nodes[{}].outbound", i);
    auto probe = buildProbeConfig(nodeRoute(node, i), 1080, config);
    if (!probe) continue;  // told above: no object
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (auto written = writeNewFile(file, *probe, 0600); !written) {
      out.push_back({path, written.error().text});
      continue;
    }
    auto run = runHidden(core, {"check", "-c", pathToUtf8(file)});
    if (!run)
      out.push_back({path, "ядро маршрутизации не запустилось: " + run.error().text});
    else if (run->exitCode != 0)
      out.push_back({path, "ядро маршрутизации отклонило узел: " + lastLines(run->output, 2)});
  }
}

Problems checkConfig(std::string_view bytes, const std::filesystem::path& coreExe) {
  Problems out;
  auto doc = parseJson(bytes);
  if (!doc || !doc->is_object()) {
    out.push_back({"", "не объект JSON" + (doc ? std::string() : ": " + doc.error().text)});
    return out;
  }
  // Done before parseConfig, so that unknown members are listed even when the parser then refuses
  // the document.
  unknownMembers(*doc, configShape(), "", out);
  const std::string text(bytes);
  auto config = parseConfig(&text);
  if (!config) {
    out.push_back({"", "лаунчер не примет документ: " + config.error().text});
    return out;
  }
  // Asked of the document itself, not of the parsed configuration: only the document shows whether
  // the member was written, whatever its value.
  if (const Json* update = member(*doc, "update"); update && member(*update, "publicKey"))
    out.push_back({"update.publicKey", "ключ выпусков задаётся только при сборке лаунчера; здесь он ничего не меняет"});
  if (!plainVersion(config->Core.Version))
    out.push_back({"core.version", fmt::format("«{}» — не простая версия (цифры и точки)", config->Core.Version)});
  const Json* core = member(*doc, "core");
  const Json* version = core ? member(*core, "version") : nullptr;
  // Compared with the version that parseConfig gives without any document. True only if the
  // document has "core", so core can be dereferenced in the check below.
  const bool newVersion = version && version->is_string() && *version != (*parseConfig(nullptr)).Core.Version;
  // A well-formed sum that the document does not name came from the parser's defaults. It fits the
  // default version, so a document that changes the version has to bring its own sum.
  if (!hexDigits(config->Core.SHA256, 64))
    out.push_back({"core.sha256", "нет контрольной суммы архива ядра (64 шестнадцатеричные цифры)"});
  else if (newVersion && !member(*core, "sha256"))
    out.push_back({"core.sha256", "версия ядра сменилась, а контрольная сумма её архива не названа"});
  for (const RefusedValue& r : config->Refused)
    out.push_back({r.Place, fmt::format("ядро маршрутизации не примет «{}»: {}; лаунчер пропустит это значение", r.Value, r.Why)});
  // An empty address is allowed and not judged.
  if (!config->Server.Address.empty() && !isIPv4(config->Server.Address))
    out.push_back({"server.address", "не IPv4-адрес: маршрут через узел или WARP его не проведёт"});
  for (size_t i = 0; i < config->Nodes.size(); ++i) {
    const Node& node = config->Nodes[i];
    // An outbound may also arrive as the text "null"; like an empty one, it leaves nothing to
    // check.
    if (node.Disabled || node.Outbound.empty() || node.Outbound == "null") continue;
    checkOutbound(node, fmt::format("nodes[{}].outbound", i), out);
  }
  if (!coreExe.empty()) checkNodesWithCore(*config, coreExe, out);
  return out;
}

// The release description as the launcher reads it, then what installation needs of it.
Problems checkDescription(std::string_view fileName, std::string_view bytes) {
  Problems out;
  UpdateInfo info;
  // Both branches fill info for the shared checks below. Unknown members and a missing file or url
  // are looked for only in the JSON form.
  if (fileName == "latest.yml") {
    auto parsed = parseLatestYML(bytes);
    if (!parsed) return {{"", parsed.error().text}};
    info = *parsed;
  } else {
    auto doc = parseJson(bytes);
    if (!doc || !doc->is_object()) return {{"", "не объект JSON"}};
    static const Json shape{{"version", ""}, {"file", ""}, {"url", ""}, {"sha256", ""},
                            {"sha512", ""}, {"size", 0},  {"notes", ""}};
    unknownMembers(*doc, shape, "", out);
    const std::pair<std::string_view, std::string*> texts[] = {{"version", &info.Version}, {"file", &info.File},
                                                               {"url", &info.URL},         {"sha256", &info.SHA256},
                                                               {"sha512", &info.SHA512},   {"notes", &info.Notes}};
    // An absent member leaves its field empty, and the checks below decide whether that matters:
    // notes may be missing, a version may not.
    for (const auto& [key, field] : texts) {
      const Json* v = member(*doc, key);
      if (v && !readValue(*v, *field)) out.push_back({std::string(key), "должен быть текстом"});
    }
    if (const Json* size = member(*doc, "size"); size && !readValue(*size, info.Size))
      out.push_back({"size", "должен быть целым числом"});
    if (info.File.empty() && info.URL.empty()) out.push_back({"file", "не назван файл обновления (file или url)"});
  }
  const std::string versionKey = "version";
  if (info.Version.empty())
    out.push_back({versionKey, "не названа версия"});
  else if (!std::all_of(info.Version.begin(), info.Version.end(), [](char c) {
             // So "1.4.0-rc+2" passes, while "1/4" or "1 4" does not: a slash would split the file
             // name into a folder and a file.
             return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '+';
           }))
    out.push_back({versionKey, "версия становится частью имени файла: только буквы, цифры, «.», «-», «_», «+»"});
  // SHA-512 is 64 bytes: 128 hexadecimal digits, or 22 groups of 4 Base64 characters, 88 with the
  // padding.
  const bool sha512 = (info.SHA512.size() == 88) || hexDigits(info.SHA512, 128);
  // At most one problem comes out of this chain, and sha256 goes first: sha512 is looked at only
  // when there is no sha256.
  if (!info.SHA256.empty() && !hexDigits(info.SHA256, 64))
    out.push_back({"sha256", "не 64 шестнадцатеричные цифры"});
  else if (!info.SHA512.empty() && info.SHA256.empty() && !sha512)
    out.push_back({"sha512", "не 88 знаков Base64 и не 128 шестнадцатеричных цифр"});
  else if (info.SHA256.empty() && info.SHA512.empty())
    out.push_back({"sha256", "нет контрольной суммы файла (sha256 или sha512): лаунчер его не установит"});
  return out;
}

}  // namespace

// Gives the name and version a document goes by. Any name other than the two descriptions counts
// as the configuration, whose version is its number as text, 12 becoming "12". A document that
// cannot be parsed gets an empty version and no message; checkDocument is what reports it.
SignedAs signedAs(std::string_view fileName, std::string_view bytes) {
  if (fileName == "latest.yml") return {"latest.yml", parseLatestYML(bytes).value_or(UpdateInfo{}).Version};
  if (fileName == "latest.json") {
    std::string version;
    if (auto doc = parseJson(bytes); doc && doc->is_object())
      if (const Json* v = member(*doc, "version")) (void)readValue(*v, version);
    return {"latest.json", version};
  }
  const std::string text(bytes);
  auto config = parseConfig(&text);
  return {"config.json", config ? std::to_string(config->ConfigVersion) : std::string()};
}

// The name has to match exactly, and anything else is checked as a configuration. The core's path
// matters only there; an empty one leaves out the run of the core.
std::vector<Problem> checkDocument(std::string_view fileName, std::string_view bytes,
                                   const std::filesystem::path& core) {
  if (fileName == "latest.json" || fileName == "latest.yml") return checkDescription(fileName, bytes);
  return checkConfig(bytes, core);
}

}  // namespace vesk
