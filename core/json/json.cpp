#include "core/json/json.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fernwick::core::json {
namespace {

// For each byte below 0x80: 0 when it is copied unchanged, else the character after the backslash ('u' for
// the \u00xx form).
constexpr std::array<char, 128> kEscapes = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; c++) t[c] = 'u';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// The high bit of each of the eight bytes of `w` that needs a closer look: below 0x20, a quote, a backslash,
// or 0x80 and above. The classic SWAR tests may also flag bytes above a flagged one (a borrow runs upward),
// but never miss one, so the lowest flag is exact.
inline uint64_t CareMask(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t quote = (q - kOnes) & ~q;
  const uint64_t b = w ^ (kOnes * '\\');
  const uint64_t backslash = (b - kOnes) & ~b;
  return (below_space | quote | backslash | w) & kHigh;
}

// Skips from p[i] to the first byte that needs a closer look (or to the last few bytes of the input).
inline size_t SkipPlain(const unsigned char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  // Sixteen bytes at a time. Compared as signed bytes, those below 0x20 and those of 0x80 and above are
  // both less than 0x20.
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i care = _mm_or_si128(_mm_cmplt_epi8(v, below),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(care));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t mask = CareMask(w);
    if (mask == 0) {
      i += 8;
      continue;
    }
    if constexpr (std::endian::native == std::endian::little) i += std::countr_zero(mask) / 8;
    return i;
  }
  return i;
}

// Length of the valid UTF-8 sequence at p[0] (a byte of 0x80 or above), or 0 when it is invalid: not a
// lead byte, truncated, overlong, a surrogate half, or above U+10FFFF.
inline size_t SequenceLength(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate half
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The walk shared by every overload. `sink.Put(data, n)` writes and returns false on failure, after which
// nothing more is written.
template <typename Sink>
bool Encode(const unsigned char* p, size_t n, Sink& sink) {
  if (!sink.Put("\"", 1)) return false;
  size_t run = 0;  // start of the bytes not yet written
  size_t i = 0;
  auto flush = [&](size_t end) {
    return end == run || sink.Put(reinterpret_cast<const char*>(p + run), end - run);
  };
  while (i < n) {
    i = SkipPlain(p, i, n);
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      const char e = kEscapes[c];
      if (e == 0) {
        i++;
        continue;
      }
      if (!flush(i)) return false;
      if (e == 'u') {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        if (!sink.Put(esc, 6)) return false;
      } else {
        const char esc[2] = {'\\', e};
        if (!sink.Put(esc, 2)) return false;
      }
      run = ++i;
      continue;
    }
    const size_t len = SequenceLength(p + i, n - i);
    if (len == 0) {
      if (!flush(i) || !sink.Put("\\ufffd", 6)) return false;
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
      if (!flush(i) || !sink.Put(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6)) return false;
      i += 3;
      run = i;
      continue;
    }
    i += len;
  }
  return flush(n) && sink.Put("\"", 1);
}

// Gathers escapes and short runs in a small buffer, so that text with many escapes costs few appends;
// runs of kDirect bytes or more go straight to the string, copied once.
class StringSink {
 public:
  static constexpr size_t kDirect = 64;

  explicit StringSink(std::string& out) : out_(out) {}
  ~StringSink() { Drain(); }
  bool Put(const char* data, size_t n) {
    if (n >= kDirect || len_ + n > sizeof buf_) {
      Drain();
      if (n >= kDirect) {
        out_.append(data, n);
        return true;
      }
    }
    std::memcpy(buf_ + len_, data, n);
    len_ += n;
    return true;
  }

 private:
  void Drain() {
    out_.append(buf_, len_);
    len_ = 0;
  }

  std::string& out_;
  size_t len_ = 0;
  char buf_[256];
};

struct WriterSink {
  Writer& w;
  Written result;
  bool Put(const char* data, size_t n) {
    result.error = w.Write(std::string_view(data, n));
    if (!result.error.ok()) return false;
    result.n += n;
    return true;
  }
};

// Whether every byte of p[0..n) is copied unchanged.
bool AllPlain(const unsigned char* p, size_t n) {
  size_t i = SkipPlain(p, 0, n);
  while (i < n && p[i] < 0x80 && kEscapes[p[i]] == 0) i++;
  return i == n;
}

size_t AppendEncoded(const unsigned char* p, size_t n, std::string& out) {
  const size_t before = out.size();
  out.reserve(before + n + 2);
  // Most texts need no escape: they are copied whole.
  if (AllPlain(p, n)) {
    out += '"';
    out.append(reinterpret_cast<const char*>(p), n);
    out += '"';
    return n + 2;
  }
  {
    StringSink sink(out);
    Encode(p, n, sink);
  }
  return out.size() - before;
}

Written WriteEncoded(const unsigned char* p, size_t n, Writer& w) {
  WriterSink sink{w, {}};
  Encode(p, n, sink);
  return sink.result;
}

}  // namespace

size_t EncodeString(std::string_view text, std::string& out) {
  return AppendEncoded(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
}

size_t EncodeBytes(std::span<const uint8_t> bytes, std::string& out) {
  return AppendEncoded(bytes.data(), bytes.size(), out);
}

Written EncodeString(std::string_view text, Writer& out) {
  return WriteEncoded(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
}

Written EncodeBytes(std::span<const uint8_t> bytes, Writer& out) {
  return WriteEncoded(bytes.data(), bytes.size(), out);
}

}  // namespace fernwick::core::json
