/*
 * Turns the text of a process's proc files into a procSample and capability masks. SplitStat cuts
 * the stat line into views that FillStat then stores by index, while ReadIO and ReadStatus go line
 * by line and match keys. Keys and indexes become counters by their offset from a first Counter,
 * so the tables here and the enum must keep the same order. The readers add to what the sample
 * already holds, so each reading needs a fresh one.
 */
#include "pipeline/input/system/proc/process_files.h"

#include "core/log/log.h"
#include "core/strings.h"
#include "pipeline/input/system/files.h"

namespace fernwick::pipeline::input::system::proc {
namespace {

// Indexed by Counter, so the names must follow the enum's order. A name too many does not compile,
// but one too few leaves an empty name at the end.
constexpr std::string_view kCounterNames[kCounters] = {
    "io_rchar",
    "io_wchar",
    "io_syscr",
    "io_syscw",
    "io_read_bytes",
    "io_write_bytes",
    "io_cancelled_write_bytes",
    "oom_score",
    "session",
    "tty_nr",
    "tpgid",
    "flags",
    "minflt",
    "cminflt",
    "majflt",
    "cmajflt",
    "utime",
    "stime",
    "cutime",
    "cstime",
    "priority",
    "nice",
    "num_threads",
    "guest_time",
    "cguest_time",
    "uid_real",
    "uid_effective",
    "uid_saved_set",
    "uid_filesystem",
    "gid_real",
    "gid_effective",
    "gid_saved_set",
    "gid_filesystem",
    "fdsize",
    "vmsize",
    "vmlck",
    "vmpin",
    "vmrss",
    "rssanon",
    "rssfile",
    "rssshmem",
    "vmdata",
    "vmstk",
    "vmexe",
    "vmlib",
    "vmpte",
    "vmpmd",
    "vmswap",
    "voluntary_ctxt_switches",
    "nonvoluntary_ctxt_switches",
};

// The stat fields kept as counters, by their index in the line.
constexpr int kStatFields = 52;
// Counted from 0, like the indexes in StatCounter; the manual of the proc file system counts from
// 1 and lists starttime as field 22.
constexpr int kStarttimeIndex = 21;
std::optional<Counter> StatCounter(size_t index) {
  // Fields 5 to 19 lie in the enum without a gap from kSession on: index 13 becomes kSession + 8,
  // which is kUTime.
  if (index >= 5 && index <= 19) return static_cast<Counter>(kSession + static_cast<int>(index - 5));
  if (index == 42) return kGuestTime;
  if (index == 43) return kCGuestTime;
  return std::nullopt;
}

// The io keys, in the order of their counters from kIORChar.
constexpr std::string_view kIOKeys[] = {
    "rchar", "wchar", "syscr", "syscw", "read_bytes", "write_bytes", "cancelled_write_bytes"};

// The status keys of single values, in the order of their counters from kFDSize.
constexpr std::string_view kStatusKeys[] = {"FDSize",
                                            "VmSize",
                                            "VmLck",
                                            "VmPin",
                                            "VmRSS",
                                            "RssAnon",
                                            "RssFile",
                                            "RssShmem",
                                            "VmData",
                                            "VmStk",
                                            "VmExe",
                                            "VmLib",
                                            "VmPTE",
                                            "VmPMD",
                                            "VmSwap",
                                            "voluntary_ctxt_switches",
                                            "nonvoluntary_ctxt_switches"};

// Gives -1 for any other character. Callers must test for it before narrowing, since -1 as a
// uint8_t would set every bit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// value × 1024, held at the ends of the range.
int64_t KiB(int64_t value) {
  int64_t scaled = 0;
  // The largest value that still fits is 2^53 - 1; from 2^53 on the product passes INT64_MAX and
  // is held there.
  if (__builtin_mul_overflow(value, int64_t{1024}, &scaled)) return value < 0 ? INT64_MIN : INT64_MAX;
  return scaled;
}

}  // namespace

// The counter must be below kCounters, which is the size of the table and not an entry.
std::string_view CounterName(Counter c) { return kCounterNames[c]; }

// A counter added to the enum counts as a current value unless it is listed here or lies within
// the io range.
bool IsCumulative(Counter c) {
  switch (c) {
    case kUTime:
    case kSTime:
    case kCUTime:
    case kCSTime:
    case kMinFlt:
    case kCMinFlt:
    case kMajFlt:
    case kCMajFlt:
    case kGuestTime:
    case kCGuestTime:
    case kVoluntaryCtxtSwitches:
    case kNonvoluntaryCtxtSwitches:
      return true;
    default:
      // Relies on the io counters being contiguous in the enum; oom_score, right behind them, is a
      // current value.
      return c >= kIORChar && c <= kIOCancelledWriteBytes;
  }
}

void procSample::Add(Counter c, int64_t value) { s[c] = AddSaturating(s[c], value); }

// The fields are views into content and, for a joined name, into scratch. Both must outlive them
// and stay unchanged. The last ")" is found first, because a command name may itself hold blanks
// and parentheses.
bool SplitStat(std::string_view content, std::vector<std::string_view>& fields, std::string& scratch) {
  fields.clear();
  const size_t last_paren = content.rfind(')');
  size_t start = 0;  // of the current field
  size_t i = 0;
  while (i < content.size()) {
    const char c = content[i];
    if (c == '(') {
      // Both tests are needed: npos is the largest size_t, so a missing ")" would not count as
      // lying before i. A second "(" behind the name also ends up here and drops the whole line,
      // so scratch is never rewritten while a field points into it.
      if (last_paren == std::string_view::npos || last_paren < i) {
        fields.clear();
        return false;
      }
      // In "7 (a (b) c) S" the "(" is at 2 and the last ")" at 10, so 7 characters from 3 on give
      // "a (b) c".
      const std::string_view name = content.substr(i + 1, last_paren - i - 1);
      if (i == start) {
        fields.push_back(name);
      } else {
        scratch.assign(content.substr(start, i - start));
        scratch.append(name);
        fields.push_back(scratch);
      }
      // Past the ")" and the blank behind it.
      i = last_paren + 2;
      start = i;
      continue;
    }
    if (c == ' ') {
      // A field is stored only when a blank follows it, which is why the text behind the last
      // blank is dropped.
      fields.push_back(content.substr(start, i - start));
      start = i + 1;
    }
    i++;
  }
  // True says only that there is some field, not that the line is complete; FillStat copes with a
  // short one.
  return !fields.empty();
}

void FillStat(const std::vector<std::string_view>& fields, const std::string& path, procSample& p) {
  std::string* texts[] = {&p.f.pid, &p.f.comm, &p.f.state, &p.f.ppid, &p.f.pgrp};
  // Takes what a short line has and ignores fields beyond the known ones.
  const size_t n = std::min(fields.size(), static_cast<size_t>(kStatFields));
  for (size_t i = 0; i < n; i++) {
    if (i < std::size(texts)) {
      texts[i]->assign(fields[i]);
      continue;
    }
    const std::optional<Counter> counter = StatCounter(i);
    // Skipped before parsing, because fields that are not kept may not fit an int64_t, such as
    // 18446744073709551615 at index 24, and would cause a warning on each reading.
    if (!counter && i != kStarttimeIndex) continue;
    int64_t value = 0;
    if (core::Error err = ParseInt64(fields[i], value); !err.ok()) {
      core::log::Warn().Printf("failed to parse value {} (index={}) from {}. {}", value, i, path, err);
      continue;
    }
    if (counter) {
      p.Add(*counter, value);
    } else {
      p.f.starttime = value;
    }
  }
}

void ReadIO(std::string_view content, const std::string& path, procSample& p) {
  ForEachLine(content, [&](std::string_view line) {
    const size_t sep = line.find(": ");
    // Exactly one ": " is accepted, so "read_bytes: 1: 2" is left out rather than read as 1.
    if (sep == std::string_view::npos || line.find(": ", sep + 2) != std::string_view::npos) {
      core::log::Debug().Printf("unparsable line {} from {}", line, path);
      return;
    }
    int64_t value = 0;
    if (core::Error err = ParseInt64(core::TrimSpace(line.substr(sep + 2)), value); !err.ok()) {
      core::log::Debug().Printf("Failed to parse value on line {} from {}", line, path);
      return;
    }
    const std::string_view key = line.substr(0, sep);
    for (size_t k = 0; k < std::size(kIOKeys); k++) {
      // The position in kIOKeys is the offset from kIORChar: write_bytes, at 5, becomes
      // kIOWriteBytes.
      if (key == kIOKeys[k]) p.Add(static_cast<Counter>(kIORChar + static_cast<int>(k)), value);
    }
  });
}

void ReadStatus(std::string_view content, const std::string& path, std::vector<std::string_view>& scratch,
                procSample& p) {
  ForEachLine(content, [&](std::string_view line) {
    if (core::IsBlank(line)) return;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      core::log::Debug().Printf("unparsable line {} from {}", line, path);
      return;
    }
    const std::string_view key = line.substr(0, colon);
    const std::string_view rest = line.substr(colon + 1);
    if (key == "Uid" || key == "Gid") {
      SplitFields(rest, scratch);
      // The four ids are told apart only by position, so a line with another number of them is
      // dropped whole.
      if (scratch.size() != 4) return;
      const Counter first = key == "Uid" ? kUIDReal : kGIDReal;
      for (size_t i = 0; i < 4; i++) {
        int64_t value = 0;
        if (core::Error err = ParseInt64(scratch[i], value); !err.ok()) {
          core::log::Debug().Printf("failed to parse uid {} is int from {}", value, path);
          // Only this id is left out and the others keep their places: "5 x 7 8" gives 5, 0, 7 and
          // 8.
          continue;
        }
        p.Add(static_cast<Counter>(first + static_cast<int>(i)), value);
      }
      return;
    }
    // Matches with case, so "vmrss" is not taken for VmRSS.
    const auto* found = std::find(std::begin(kStatusKeys), std::end(kStatusKeys), key);
    if (found == std::end(kStatusKeys)) return;
    SplitFields(rest, scratch);
    if (scratch.empty()) return;
    int64_t value = 0;
    if (core::Error err = ParseInt64(scratch[0], value); !err.ok()) {
      // The parser holds a number out of the range at its nearest end, and anything else at 0.
      if (value != 0) {
        core::log::Debug().Printf("{}", err);
      } else {
        core::log::Debug().Printf("Failed to parse value on line {} from {}. {}", line, path, err);
      }
      // A number out of range is left out as well, although the parser has put the nearest end in
      // value.
      return;
    }
    // Only the exact unit kB is scaled: "1024 kB" becomes 1048576, while "3 MB" stays 3.
    if (scratch.size() == 2 && scratch[1] == "kB") value = KiB(value);
    p.Add(static_cast<Counter>(kFDSize + (found - std::begin(kStatusKeys))), value);
  });
}

// Called once for each thread with the same masks, which must start at zero since bits are only
// ever added.
void MergeCapabilities(std::string_view content, const std::string& path,
                       std::array<CapabilityDigits, kCapabilitySets>& masks) {
  ForEachLine(content, [&](std::string_view line) {
    if (core::IsBlank(line)) return;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      core::log::Debug().Printf("Unparsable line {} from {}", line, path);
      return;
    }
    const std::string_view key = line.substr(0, colon);
    for (int set = 0; set < kCapabilitySets; set++) {
      // The status file writes the keys as "CapEff", the table as "capeff", hence the comparison
      // without case.
      if (!core::EqualFoldAscii(key, kCapabilityKeys[set])) continue;
      const std::string_view digits = core::TrimSpace(line.substr(colon + 1));
      CapabilityDigits& mask = masks[set];
      // Digits are matched from the left, so the masks line up only when written at full width. A
      // shorter one touches just the leading digits, and what goes beyond 16 is ignored.
      for (size_t j = 0; j < mask.size() && j < digits.size(); j++) {
        // A character that is not a digit adds nothing.
        const int d = HexDigit(digits[j]);
        // Each digit holds four bits of its own, so OR needs no carry: 1 from one thread and 2
        // from another give 3.
        if (d >= 0) mask[j] |= static_cast<uint8_t>(d);
      }
      return;
    }
  });
}

void CMDLine(std::string_view content, std::string& out) {
  // Trimming comes before the NULs are replaced; the other way round, the blank made from the last
  // NUL would be cut off too.
  out.assign(core::TrimSpace(content));
  for (char& c : out) {
    if (c == '\0') c = ' ';
  }
}

std::string CapabilityText(const CapabilityDigits& digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(digits.size(), '0');
  // The mask keeps the index within the 16 characters of kHex for any byte.
  for (size_t j = 0; j < digits.size(); j++) text[j] = kHex[digits[j] & 0xF];
  return text;
}

}  // namespace fernwick::pipeline::input::system::proc
