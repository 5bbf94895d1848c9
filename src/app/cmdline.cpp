#include "app/cmdline.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <variant>

namespace vesk {
namespace {

struct FlagDef {
  std::string_view name;
  std::variant<bool Flags::*, std::string Flags::*, int64_t Flags::*> field;
};

// Sorted by name, as the usage lists them.
const std::array<FlagDef, 11> kFlags{{
    {"archive", &Flags::Archive},
    {"bin", &Flags::Bin},
    {"core", &Flags::Core},
    {"ctl", &Flags::Ctl},
    {"nowindow", &Flags::NoWindow},
    {"parent", &Flags::Parent},
    {"port", &Flags::Port},
    {"remote", &Flags::Remote},
    {"route", &Flags::Route},
    {"run", &Flags::Run},
    {"uninstall", &Flags::Uninstall},
}};

const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlags)
    if (f.name == name) return &f;
  return nullptr;
}

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// from_chars accepts no leading plus, so it is cut off first. The whole text must be a number
// within 64 bits: "+80" gives 80, while "80x", an empty text or an overflow gives nothing.
std::optional<int64_t> parseInt(std::string_view v) {
  int64_t n = 0;
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::vector<std::string> filterArgs(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (const auto& a : args) {
    if (a.starts_with("-")) {
      std::string_view name(a);
      // For a lone "-" the search returns npos, which min turns into the full length, so the name
      // ends up empty and the argument is dropped. "--port=80" is looked up as "port".
      name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
      name = name.substr(0, name.find('='));
      if (findFlag(name)) kept.push_back(a);
    } else if (!a.starts_with("/")) {
      kept.push_back(a);
    }
  }
  return kept;
}

Result<Flags> parseFlags(const std::vector<std::string>& args) {
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(fmt::format("bad flag syntax: {}", a));
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = body.substr(eq + 1);
    const FlagDef* def = findFlag(name);
    if (!def) return fail(fmt::format("flag provided but not defined: -{}", name));

    if (auto* b = std::get_if<bool Flags::*>(&def->field)) {
      // A boolean never takes the next argument as its value: after "-name false" the flag is
      // true, and "false", having no dash, ends the parsing.
      if (!value) {
        flags.*(*b) = true;
        continue;
      }
      auto parsed = parseBool(*value);
      if (!parsed) return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      flags.*(*b) = *parsed;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (auto* s = std::get_if<std::string Flags::*>(&def->field)) {
      flags.*(*s) = std::string(*value);
    } else {
      auto n = parseInt(*value);
      if (!n) return fail(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
      // Booleans and strings are handled above, so the variant can only hold the integer member
      // here and get does not throw.
      flags.*std::get<int64_t Flags::*>(def->field) = *n;
    }
  }
  return flags;
}

std::string usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) {
    std::string line = fmt::format("  -{}", f.name);
    if (std::holds_alternative<std::string Flags::*>(f.field)) line += " string";
    if (std::holds_alternative<int64_t Flags::*>(f.field)) line += " int";
    out += line + (line.size() <= 4 ? "\t" : "\n    \t") + "\n";
  }
  return out;
}

}  // namespace vesk
