/*
 * Feeds endpoints in the kernel's form to ParseIPAndPort and compares the text FormatIP makes of
 * the result. The first test uses literal table texts, good and bad; the second builds them from
 * readable IPv6 addresses through KernelIPv6, to check how zero groups are shortened.
 */
#include "pipeline/input/system/netsockettable/endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace fernwick::pipeline::input::system::netsockettable {
namespace {

// Takes the length from FormatIP's result, so a wrong count shows up as a wrong text.
std::string Text(const IP& ip) {
  char out[kMaxIPText + 1];
  return std::string(out, FormatIP(ip, out));
}

// An IPv6 address as the kernel's tables write it: four 32-bit words, each in little-endian order.
std::string KernelIPv6(const char* address) {
  uint8_t b[16];
  EXPECT_EQ(inet_pton(AF_INET6, address, b), 1) << address;
  std::string text;
  for (int w = 0; w < 4; w++) {
    // inet_pton gives network order, so each word is walked backwards: the last word of "::1", 00
    // 00 00 01, becomes "01000000".
    for (int i = 3; i >= 0; i--) text += fmt::format("{:02X}", b[4 * w + i]);
  }
  return text;
}

TEST(Endpoint, DecodesTheKernelsTexts) {
  // "0100007F:001" has 12 characters and so fails in the IPv6 decoder, on its length;
  // "0100007G:0016" has 13 and fails in the IPv4 one, on a digit.
  struct Case {
    std::string text;
    std::string address;
    uint16_t port;
  } cases[] = {
      {"0100007F:0016", "127.0.0.1", 22},
      {"00000000:0000", "0.0.0.0", 0},
      {"0500000A:9C40", "10.0.0.5", 40000},
      {"0100007f:01bb", "127.0.0.1", 443},
      {"0000000000000000FFFF00000100007F:01BB", "127.0.0.1", 443},
      {"00000000000000000000000001000000:0050", "::1", 80},
      {"00000000000000000000000000000000:0000", "::", 0},
      // What does not decode has no address and port 0.
      {"0100007G:0016", "", 0},
      {"0100007F-0016", "", 0},
      {"0100007F:001", "", 0},
      {"", "", 0},
      {"00000000000000000000000001000000-0050", "", 0},
      {"0000000000000000000000000100000X:0050", "", 0},
      {"00000000000000000000000001000000:0050:", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IP ip;
    // Starts at 7 so that a failed decode must be seen to set it to 0.
    uint16_t port = 7;
    ParseIPAndPort(c.text, ip, port);
    EXPECT_EQ(Text(ip), c.address);
    EXPECT_EQ(port, c.port);
  }
}

TEST(Endpoint, IPv6InItsCanonicalForm) {
  struct Case {
    const char* address;
    const char* text;
  } cases[] = {
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0DB8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // the first of two longest runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                  // one zero group stays
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
      {"::2:3", "::2:3"},  // not written as an embedded IPv4 address
      {"1::", "1::"},
      {"fe80::a:b:c:d", "fe80::a:b:c:d"},
      {"ABCD:EF01::", "abcd:ef01::"},
      {"::ffff:10.1.2.3", "10.1.2.3"},  // IPv4-mapped: the IPv4 address
      {"::ffff:0:10.1.2.3", "::ffff:0:a01:203"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    IP ip;
    uint16_t port = 0;
    // 0x1F90 is 31 * 256 + 144 = 8080.
    ParseIPAndPort(KernelIPv6(c.address) + ":1F90", ip, port);
    EXPECT_EQ(Text(ip), c.text);
    EXPECT_EQ(port, 8080);
  }
}

}  // namespace
}  // namespace fernwick::pipeline::input::system::netsockettable
