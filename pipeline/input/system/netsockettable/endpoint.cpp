/*
 * Decodes the hexadecimal endpoints of the kernel's socket tables and writes addresses as text.
 * ParseIPAndPort picks the IPv4 or IPv6 decoder by the length of the text; both turn the bytes of
 * each address word around, so that IP holds them in the order they are written. FormatIP relies
 * on that order and on the family set here.
 */
#include "pipeline/input/system/netsockettable/endpoint.h"

#include <cstring>

#include "core/log/log.h"

namespace fernwick::pipeline::input::system::netsockettable {
namespace {

constexpr size_t kIPv4Endpoint = 13;  // 8 digits, ":", 4 digits
constexpr size_t kIPv6Endpoint = 37;  // 32 digits, ":", 4 digits

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of `n` pairs of hexadecimal digits, in text order.
bool HexBytes(std::string_view text, uint8_t* out, size_t n) {
  // Reads 2 * n characters without a length check; the callers have settled the length before.
  for (size_t i = 0; i < n; i++) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The port behind the address's digits: ":" and four hexadecimal digits.
bool Port(std::string_view text, size_t colon, uint16_t& port) {
  if (text[colon] != ':') return false;
  uint8_t bytes[2];
  if (!HexBytes(text.substr(colon + 1), bytes, 2)) return false;
  // The port is written high digits first, unlike the address words: "0016" gives 0x00 and 0x16,
  // port 22.
  port = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  return true;
}

bool ParseIPv4(std::string_view text, IP& ip, uint16_t& port) {
  uint8_t word[4];
  if (!HexBytes(text, word, 4) || !Port(text, 8, port)) return false;
  ip.family = 4;
  // "0100007F" is read as 01 00 00 7F and reversed to 127.0.0.1.
  for (int i = 0; i < 4; i++) ip.bytes[i] = word[3 - i];
  return true;
}

bool ParseIPv6(std::string_view text, IP& ip, uint16_t& port) {
  // Texts of every length but 13 arrive here, the empty one included, so this check guards the
  // reads below.
  if (text.size() != kIPv6Endpoint) return false;
  uint8_t words[16];
  if (!HexBytes(text, words, 16) || !Port(text, 32, port)) return false;
  for (int w = 0; w < 4; w++) {
    for (int i = 0; i < 4; i++) ip.bytes[4 * w + i] = words[4 * w + 3 - i];
  }
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Compared after the words are turned around, since the prefix is in written order.
  if (std::memcmp(ip.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    ip.family = 4;
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    // Zeroing the rest makes a mapped address equal to the same plain IPv4 one, as == compares all
    // sixteen bytes.
    std::memset(ip.bytes.data() + 4, 0, 12);
  } else {
    ip.family = 6;
  }
  return true;
}

// Returns the end of the digits and writes no terminator. For 105 the middle digit is 105 / 10 %
// 10 = 0, so inner zeros are kept.
char* Decimal(char* out, unsigned v) {
  if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
  if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
  *out++ = static_cast<char>('0' + v % 10);
  return out;
}

// `v` is one 16-bit group: 0x0a01 gives "a01". The last digit is written even when it is 0, so a
// zero group gives "0".
char* Hex(char* out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = v >> shift & 0xF;
    if (d != 0 || started || shift == 0) {
      *out++ = kDigits[d];
      started = true;
    }
  }
  return out;
}

}  // namespace

void ParseIPAndPort(std::string_view text, IP& ip, uint16_t& port) {
  // ParseIPv4 fills four bytes, so the other twelve must be zero already for == to work.
  ip = IP();
  port = 0;
  const bool ok = text.size() == kIPv4Endpoint ? ParseIPv4(text, ip, port) : ParseIPv6(text, ip, port);
  if (ok) return;
  if (text.size() == kIPv4Endpoint) {
    core::log::Debug().Printf("failed to parse ipv4 {}", text);
  } else {
    core::log::Debug().Printf("failed to parse ipv6 {}", text);
  }
  ip = IP();
  port = 0;
}

size_t FormatIP(const IP& ip, char (&out)[kMaxIPText + 1]) {
  char* p = out;
  if (ip.family == 4) {
    for (int i = 0; i < 4; i++) {
      if (i > 0) *p++ = '.';
      p = Decimal(p, ip.bytes[i]);
    }
  } else if (ip.family == 6) {
    unsigned groups[8];
    for (int i = 0; i < 8; i++) groups[i] = static_cast<unsigned>(ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1]);
    // The first longest run of zero groups, when it is at least two long.
    int best = -1, bestLen = 1;
    for (int i = 0; i < 8;) {
      if (groups[i] != 0) {
        i++;
        continue;
      }
      int j = i;
      while (j < 8 && groups[j] == 0) j++;
      // Strictly longer, so the earlier of two equal runs wins; bestLen starts at 1, so a lone
      // zero group is not shortened.
      if (j - i > bestLen) {
        best = i;
        bestLen = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; i++) {
      if (i == best) {
        *p++ = ':';
        *p++ = ':';
        // The loop's own i++ steps over the last group of the run.
        i += bestLen - 1;
        continue;
      }
      // "::" already separates the group behind it: with best 2 and bestLen 2, group 4 gets no
      // colon. Without a run the sum is -1 + 1 = 0, which excludes no further group.
      if (i > 0 && i != best + bestLen) *p++ = ':';
      p = Hex(p, groups[i]);
    }
  }
  *p = '\0';
  return static_cast<size_t>(p - out);
}

}  // namespace fernwick::pipeline::input::system::netsockettable
