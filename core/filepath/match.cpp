#include "core/filepath/match.h"

#include "core/utf8.h"

namespace fernwick::core::filepath {

namespace {

Error BadPattern() { return Error("syntax error in pattern", ErrorKind::kInvalid); }

struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off the leading stars and the text up to the next star outside a class.
Chunk ScanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) i++;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One character of a class: a rune, or a quoted one.
Error GetEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return BadPattern();
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return BadPattern();
  }
  DecodedRune d = DecodeRune(chunk);
  Error err;
  if (d.rune == kRuneError && d.width == 1) err = BadPattern();
  r = d.rune;
  chunk.remove_prefix(d.width);
  if (chunk.empty()) err = BadPattern();
  return err;
}

// Matches `chunk` against the start of `s`; on success `rest` is what follows. After a mismatch the chunk
// is still read to its end, to report a malformed pattern.
Error MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest, bool& ok) {
  ok = false;
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          DecodedRune d = DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.width);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          FW_RETURN_IF_ERROR(GetEsc(chunk, lo));
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            FW_RETURN_IF_ERROR(GetEsc(chunk, hi));
          }
          if (lo <= r && r <= hi) match = true;
          ranges++;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).width);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return BadPattern();
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return {};
  rest = s;
  ok = true;
  return {};
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    bool ok = false;
    Error err = MatchChunk(c.chunk, name, t, ok);
    // The last chunk must use up the name; otherwise a star may still find a later match.
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (!err.ok()) return err;
    bool matched_later = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        FW_RETURN_IF_ERROR(MatchChunk(c.chunk, name.substr(i + 1), t, ok));
        if (ok) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          matched_later = true;
          break;
        }
      }
    }
    if (matched_later) continue;
    // Not matched: the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      std::string_view unused;
      FW_RETURN_IF_ERROR(MatchChunk(rest.chunk, "", unused, ok));
    }
    return false;
  }
  return name.empty();
}

}  // namespace fernwick::core::filepath
