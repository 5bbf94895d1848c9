#pragma once
// The part of the stand-in core that is as strict as the real routing core: the members its
// options accept, references between tags, failures that only a start shows, name resolution of
// a route's own server, and the log lines of a started core (README.md lists the rules).
#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace fakecore {

using json = nlohmann::json;

// Takes the stand-in's own member "fakecore" out of every outbound and endpoint, so that the
// rest is checked as the real core would see it; the members come back by the object's tag.
std::map<std::string, json> takeKnobMembers(json& config);

// Why the configuration does not decode (an unknown or removed member, a value of the wrong
// type, a repeated tag); empty when it decodes. Both `check` and `run` fail on it.
std::string decodeError(const json& config);
// The two lines the real core prints when a route that may look names up has no domain
// resolver while DNS servers exist (removed in 1.14); empty when it has one.
std::string deprecationError(const json& config);
// Why the decoded configuration cannot be built (a domain resolver that names nothing, a bad
// WireGuard endpoint); empty when it builds. Both `check` and `run` fail on it.
std::string buildError(const json& config);
// Why a component fails when it starts (a detour or final that names nothing, a WireGuard key
// of the wrong length); empty when all start. Only `run` sees it.
std::string startError(const json& config);
// Why every connection through the route fails, as the real core logs it with "{}" standing
// for the destination; empty when the route carries. The core runs all the same.
std::string connectionError(const json& config, const json& route);

// True when the route's server is a host name whose resolution would go through the route
// itself: the real core then never connects through it.
bool resolvesThroughItself(const json& config, const json& route);

// One line of the core's log as the real core writes it: to log.output when set, else to
// standard error; the zone offset and the time first when log.timestamp is true; nothing below
// log.level or when log.disabled.
void logLine(const json& config, const std::string& level, const std::string& message);
// The two lines of a core that has started, "sing-box pre-started (…)" and then
// "sing-box started (…)", each with the seconds since the program began.
void logStarted(const json& config);

}  // namespace fakecore
