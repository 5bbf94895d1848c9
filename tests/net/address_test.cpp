// The address rule of the page's fetches, judged on addresses alone: nothing here connects.
#include "net/address.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Each row goes through both functions. isPublicAddress judges the address itself, and mayConnect
// must agree with it at port 443 as long as no loopback port is allowed. Host names and the empty
// string count as not public, because only numeric text can pass.
TEST(AddressRule, OnlyPublicAddressesAreReachable) {
  struct Case {
    const char* ip;
    bool isPublic;
  };
  const Case cases[] = {
      {"127.0.0.1", false},       {"127.255.1.2", false},    {"::1", false},              // loopback
      {"10.0.0.1", false},        {"172.16.0.1", false},     {"172.31.255.254", false},  // private
      {"192.168.1.1", false},     {"fd00::1", false},        {"fc12:3456::1", false},    //
      {"169.254.169.254", false}, {"fe80::1", false},        {"febf::1", false},         // link-local
      {"224.0.0.1", false},       {"239.255.255.250", false}, {"ff02::1", false},        // multicast
      {"0.0.0.0", false},         {"0.1.2.3", false},        {"::", false},              // unspecified
      {"::ffff:127.0.0.1", false}, {"::ffff:192.168.0.1", false}, {"::ffff:10.1.1.1", false},  // IPv4-mapped
      {"::ffff:93.184.216.34", true},                                                    //
      {"100.64.0.1", false},      {"100.127.255.254", false}, {"100.63.255.255", true},  // carrier NAT
      {"100.128.0.1", true},                                                             //
      {"198.18.0.1", false},      {"198.19.255.254", false}, {"198.17.255.255", true},   // fake-IP range
      {"198.20.0.1", true},                                                              //
      {"192.0.0.8", false},       {"192.0.1.1", true},                                   // protocol assignments
      {"240.0.0.1", false},       {"255.255.255.254", false}, {"255.255.255.255", false},  // reserved, broadcast
      {"64:ff9b::10.0.0.1", false}, {"64:ff9b::7f00:1", false}, {"64:ff9b::93.184.216.34", true},  // NAT64
      {"64:ff9b:1::1.1.1.1", false},                                                     //
      {"2002:c0a8:101::1", false}, {"2002:7f00:1::", false},  {"2002:5db8:d822::1", true},  // 6to4
      {"::10.0.0.1", false},      {"::93.184.216.34", false}, {"::127.0.0.1", false},    // IPv4-compatible
      {"::ffff:0:10.0.0.1", false}, {"::ffff:0:93.184.216.34", false},                    // IPv4-translated
      {"93.184.216.34", true},    {"1.1.1.1", true},         {"172.15.255.255", true},   // public
      {"172.32.0.1", true},       {"192.169.0.1", true},     {"223.255.255.255", true},  //
      {"2606:4700:4700::1111", true}, {"2001:db8::1", true}, {"fec0::1", false},         //
      {"localhost", false},       {"example.org", false},    {"", false},                // not numeric
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPublicAddress(c.ip), c.isPublic) << c.ip;
    EXPECT_EQ(mayConnect(c.ip, 443), c.isPublic) << c.ip;
  }
}

TEST(AddressRule, TheAllowedLoopbackPortOpensLoopbackThereOnly) {
  // The allowance outlasts this call and stays in force for later mayConnect calls until it is
  // changed.
  allowLoopbackPort(8123);
  struct Case {
    const char* ip;
    int port;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", 8123, true},  {"::1", 8123, true},          {"127.0.0.2", 8123, true},
      {"127.0.0.1", 8124, false}, {"::1", 80, false},           {"10.0.0.1", 8123, false},
      {"192.168.1.1", 8123, false}, {"0.0.0.0", 8123, false},   {"::ffff:127.0.0.1", 8123, false},
      {"93.184.216.34", 8124, true},
  };
  for (const Case& c : cases) EXPECT_EQ(mayConnect(c.ip, c.port), c.allowed) << c.ip << " port " << c.port;
  // Zero withdraws the allowance; without this step loopback would stay reachable at 8123 for
  // tests that run later in the same process.
  allowLoopbackPort(0);
  EXPECT_FALSE(mayConnect("127.0.0.1", 8123));
}

}  // namespace
}  // namespace vesk
