#pragma once
// DNS questions put straight to one given server over UDP, bypassing the system's resolver.
#include <chrono>
#include <string>
#include <vector>

namespace vesk {

// The host's IPv4 addresses as that one server answers them on port 53; an empty list on
// any failure (no answer within the timeout, no such name, no IPv4 address).
std::vector<std::string> resolveViaServer(const std::string& host, const std::string& server,
                                          std::chrono::milliseconds timeout);

// Tests run their DNS responder on a loopback port of their own when port 53 is taken or
// not theirs to bind; nothing else changes the port.
void setDnsPortForTests(int port);

}  // namespace vesk
