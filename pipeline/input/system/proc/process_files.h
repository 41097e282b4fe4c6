// One process as the kernel shows it in its directory under the proc file system, and the readers of that
// directory's files (stat, status, io, cmdline and the status files of its threads). The readers take the
// file's content, so that they are checked on any bytes; a short or odd line is logged and skipped, and no
// value is ever read past the end of its line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick::pipeline::input::system::proc {

// The counters of a process. A value its files do not give reads as 0; a value given twice adds up.
enum Counter : int {
  // io
  kIORChar,
  kIOWChar,
  kIOSyscR,
  kIOSyscW,
  kIOReadBytes,
  kIOWriteBytes,
  kIOCancelledWriteBytes,
  // oom_score
  kOOMScore,
  // stat
  kSession,
  kTTYNr,
  kTPGid,
  kFlags,
  kMinFlt,
  kCMinFlt,
  kMajFlt,
  kCMajFlt,
  kUTime,
  kSTime,
  kCUTime,
  kCSTime,
  kPriority,
  kNice,
  kNumThreads,
  kGuestTime,
  kCGuestTime,
  // status
  kUIDReal,
  kUIDEffective,
  kUIDSavedSet,
  kUIDFilesystem,
  kGIDReal,
  kGIDEffective,
  kGIDSavedSet,
  kGIDFilesystem,
  kFDSize,
  kVmSize,
  kVmLck,
  kVmPin,
  kVmRSS,
  kRssAnon,
  kRssFile,
  kRssShmem,
  kVmData,
  kVmStk,
  kVmExe,
  kVmLib,
  kVmPTE,
  kVmPMD,
  kVmSwap,
  kVoluntaryCtxtSwitches,
  kNonvoluntaryCtxtSwitches,
  kCounters,
};

// The counter's name: "io_rchar", "utime", "vmrss", ...
std::string_view CounterName(Counter c);
// Whether the counter only grows, so that a poll reports its growth rather than its value.
bool IsCumulative(Counter c);

// The five capability sets of the status files, in their order there.
inline constexpr int kCapabilitySets = 5;
inline constexpr const char* kCapabilityKeys[kCapabilitySets] = {"capinh", "capprm", "capeff", "capbnd",
                                                                 "capamb"};
// A capability mask as its 16 hexadecimal digits, each digit's value 0 to 15.
using CapabilityDigits = std::array<uint8_t, 16>;

// What a process's event says about it, besides its counters.
struct ProcessFields {
  std::string pid, comm, state, ppid, pgrp;  // stat fields 0 to 4
  std::optional<int64_t> starttime;          // stat field 21: clock ticks after boot
  std::optional<std::string> cpuset;         // absent when the file cannot be read
  std::string cmdline;
  // The union over all threads of each capability set; absent when the task directory cannot be listed.
  std::optional<std::array<CapabilityDigits, kCapabilitySets>> capabilities;
};

// One process: its counters by Counter, and its fields.
struct procSample {
  std::array<int64_t, kCounters> s{};
  ProcessFields f;

  void Add(Counter c, int64_t value);
};

// The stat line split into its fields. The command name (field 1) is the text between the first "(" and
// the last ")", whatever it holds; the line's last field is never given (the kernel ends the line with
// exit_code, which no one reads). A line with a "(" but no ")" behind it gives no field. `scratch` keeps a
// command name that text before its "(" joins. Returns whether any field was found.
bool SplitStat(std::string_view content, std::vector<std::string_view>& fields, std::string& scratch);

// The stat fields into the sample: 0 to 4 and starttime as fields, the counters of fields 5 to 19, 42 and
// 43. A value that is not a number is warned about and left out. `path` names the file in messages.
void FillStat(const std::vector<std::string_view>& fields, const std::string& path, procSample& p);

// The io file's "key: value" lines into the io counters; other keys are read and left out.
void ReadIO(std::string_view content, const std::string& path, procSample& p);

// The status file's identity, memory and context-switch lines; memory in kB becomes bytes.
void ReadStatus(std::string_view content, const std::string& path, std::vector<std::string_view>& scratch,
                procSample& p);

// Combines one thread's status file into the capability masks, digit by digit.
void MergeCapabilities(std::string_view content, const std::string& path,
                       std::array<CapabilityDigits, kCapabilitySets>& masks);

// The command line: surrounding white space removed, then every NUL as a blank (the NUL that ends the last
// argument becomes a trailing blank).
void CMDLine(std::string_view content, std::string& out);

// A mask as 16 lower-case hexadecimal digits.
std::string CapabilityText(const CapabilityDigits& digits);

}  // namespace fernwick::pipeline::input::system::proc
