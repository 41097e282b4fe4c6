// Endpoints of the kernel's socket tables (tcp, tcp6, udp, udp6 under a proc net directory): an address in
// hexadecimal, ":" and the port as four hexadecimal digits. IPv4 addresses are one 32-bit word, IPv6 ones
// four, each word in the host's (little-endian) byte order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fernwick::pipeline::input::system::netsockettable {

// An address as it is written: IPv4 (IPv4-mapped IPv6 addresses included) or IPv6, or none when an
// endpoint did not decode. Two addresses are equal exactly when their texts are.
struct IP {
  uint8_t family = 0;  // 0 none, 4 (the first four bytes), 6
  std::array<uint8_t, 16> bytes{};
  bool operator==(const IP&) const = default;
};

// The longest address text: an IPv6 address of eight full groups.
inline constexpr size_t kMaxIPText = 39;

// Decodes one endpoint; on failure logs at debug level and gives no address and port 0.
void ParseIPAndPort(std::string_view text, IP& ip, uint16_t& port);

// Writes the address into `out` and returns its length: IPv4 in dotted decimal, IPv6 in the canonical
// form of RFC 5952 (lower case, no leading zeros, the first longest run of two or more zero groups as
// "::"); no address writes nothing.
size_t FormatIP(const IP& ip, char (&out)[kMaxIPText + 1]);

}  // namespace fernwick::pipeline::input::system::netsockettable
