#include "pipeline/input/system/proc/process_files.h"

#include <gtest/gtest.h>

namespace fernwick::pipeline::input::system::proc {
namespace {

// The stat line of a sleeping process, as the kernel writes it: 52 fields.
constexpr std::string_view kStat =
    "4452 (cat) S 4449 4449 11055 0 -1 4194304 100 0 3 0 7 5 0 0 20 0 1 0 832578 3133440 418 "
    "18446744073709551615 94689741922304 94689741942185 140723237933920 0 0 0 0 0 0 0 0 0 17 6 0 0 0 11 12 "
    "94689741958192 94689741959808 94689946902528 140723237935739 140723237935759 140723237935759 "
    "140723237937131 0\n";

std::vector<std::string> Split(std::string_view content) {
  std::vector<std::string_view> fields;
  std::string scratch;
  SplitStat(content, fields, scratch);
  return {fields.begin(), fields.end()};
}

TEST(SplitStat, FieldsOfTheKernelsLines) {
  const std::vector<std::string> kernel = Split(kStat);
  // The last field (exit_code) is never given.
  ASSERT_EQ(kernel.size(), 51u);
  EXPECT_EQ(kernel[1], "cat");
  EXPECT_EQ(kernel[21], "832578");

  // A command name holding blanks and parentheses keeps the indexes of the fields behind it.
  const std::vector<std::string> odd = Split("7 (a (b) c) S 1 7 0 0 -1\n");
  EXPECT_EQ(odd, (std::vector<std::string>{"7", "a (b) c", "S", "1", "7", "0", "0"}));
  // Text before the "(" joins the name.
  EXPECT_EQ(Split("7 x(y) S 1\n"), (std::vector<std::string>{"7", "xy", "S"}));
}

TEST(SplitStat, OddLinesAreNeverReadPastTheirEnd) {
  struct Case {
    std::string_view content;
    std::vector<std::string> fields;
  } cases[] = {
      {"", {}},
      {"12 (cat", {}},               // cut inside the name: no ")" behind the "("
      {"12 cat) (S 1 2\n", {}},      // the last ")" before the "("
      {"12 (cat)", {"12", "cat"}},   // nothing behind the ")"
      {"12 (cat) ", {"12", "cat"}},  // nor behind its blank
      {"12 ()) S 1 ", {"12", ")", "S", "1"}},
      {"(", {}},
      {")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(Split(c.content), c.fields);
  }
}

TEST(FillStat, TextsCountersAndStartTime) {
  std::vector<std::string_view> fields;
  std::string scratch;
  ASSERT_TRUE(SplitStat(kStat, fields, scratch));
  procSample p;
  FillStat(fields, "/proc/4452/stat", p);
  EXPECT_EQ(p.f.pid, "4452");
  EXPECT_EQ(p.f.comm, "cat");
  EXPECT_EQ(p.f.state, "S");
  EXPECT_EQ(p.f.ppid, "4449");
  EXPECT_EQ(p.f.pgrp, "4449");
  EXPECT_EQ(p.f.starttime, 832578);
  EXPECT_EQ(p.s[kSession], 11055);
  EXPECT_EQ(p.s[kTTYNr], 0);
  EXPECT_EQ(p.s[kTPGid], -1);
  EXPECT_EQ(p.s[kMinFlt], 100);
  EXPECT_EQ(p.s[kMajFlt], 3);
  EXPECT_EQ(p.s[kUTime], 7);
  EXPECT_EQ(p.s[kSTime], 5);
  EXPECT_EQ(p.s[kPriority], 20);
  EXPECT_EQ(p.s[kNumThreads], 1);
  EXPECT_EQ(p.s[kGuestTime], 11);
  EXPECT_EQ(p.s[kCGuestTime], 12);

  // A value that is not a number is left out; a short line gives what it has.
  fields = {"1", "init", "S", "0", "1", "x", "0", "0", "0", "1", "2", "3", "4", "5", "6"};
  procSample q;
  FillStat(fields, "stat", q);
  EXPECT_EQ(q.s[kSession], 0);
  EXPECT_EQ(q.s[kCMajFlt], 4);
  EXPECT_EQ(q.s[kSTime], 6);
  EXPECT_FALSE(q.f.starttime);
}

TEST(ReadStatus, MemoryInBytesIdentitiesAndOddLines) {
  procSample p;
  std::vector<std::string_view> scratch;
  ReadStatus(
      "Name:\tcat\n"
      "Uid:\t1000\t1001\t1002\t1003\n"
      "Gid:\t5\tx\t7\t8\n"
      "Gid:\t1\t2\n"  // not four fields: nothing
      "FDSize:\t64\n"
      "VmRSS:\t    1024 kB\n"
      "VmHWM:\t    2048 kB\n"  // not reported
      "VmSwap:\n"              // nothing behind the colon
      "VmLck:\t   abc kB\n"
      "VmPin:\t99999999999999999999 kB\n"  // out of range: left out
      "VmData:\t9007199254740993 kB\n"     // in range, but not once multiplied: held at the end
      "RssAnon 12 kB\n"                    // no colon
      "voluntary_ctxt_switches:\t5\n"
      "vmrss:\t7 kB\n"  // keys match with their case
      "VmStk:\t3 MB\n"  // only kB is scaled
      "VmExe:\t4 kB",   // no line break: the end of the data
      "status", scratch, p);
  EXPECT_EQ(p.s[kUIDReal], 1000);
  EXPECT_EQ(p.s[kUIDEffective], 1001);
  EXPECT_EQ(p.s[kUIDSavedSet], 1002);
  EXPECT_EQ(p.s[kUIDFilesystem], 1003);
  EXPECT_EQ(p.s[kGIDReal], 5);
  EXPECT_EQ(p.s[kGIDEffective], 0);
  EXPECT_EQ(p.s[kGIDFilesystem], 8);
  EXPECT_EQ(p.s[kFDSize], 64);
  EXPECT_EQ(p.s[kVmRSS], 1048576);
  EXPECT_EQ(p.s[kVmSwap], 0);
  EXPECT_EQ(p.s[kVmLck], 0);
  EXPECT_EQ(p.s[kVmPin], 0);
  EXPECT_EQ(p.s[kVmData], INT64_MAX);
  EXPECT_EQ(p.s[kRssAnon], 0);
  EXPECT_EQ(p.s[kVoluntaryCtxtSwitches], 5);
  EXPECT_EQ(p.s[kVmStk], 3);
  EXPECT_EQ(p.s[kVmExe], 0);
}

TEST(ReadIO, KeyValueLines) {
  procSample p;
  ReadIO(
      "rchar: 6976\nwchar: 12\nsyscr: x\nsyscw 4\nread_bytes: 1: 2\nwrite_bytes:  7 \nother: 3\n"
      "cancelled_write_bytes: 9",
      "io", p);
  EXPECT_EQ(p.s[kIORChar], 6976);
  EXPECT_EQ(p.s[kIOWChar], 12);
  EXPECT_EQ(p.s[kIOSyscR], 0);
  EXPECT_EQ(p.s[kIOSyscW], 0);
  EXPECT_EQ(p.s[kIOReadBytes], 0);
  EXPECT_EQ(p.s[kIOWriteBytes], 7);
  EXPECT_EQ(p.s[kIOCancelledWriteBytes], 0);
}

TEST(MergeCapabilities, UnionOfThreadsDigitByDigit) {
  std::array<CapabilityDigits, kCapabilitySets> masks{};
  MergeCapabilities("CapInh:\t0000000000000000\nCapEff:\t0000000000000001\nCapBnd:\t000001ffffffffff\n",
                    "task/1/status", masks);
  MergeCapabilities(
      "CapEff:\t0000000000000002\nCapBnd:\t0\nCapAmb:\tzz0000000000000f00\n"
      "CapPrm:\t00000000000000000000000000ff\nbroken line\n",
      "task/2/status", masks);
  EXPECT_EQ(CapabilityText(masks[0]), "0000000000000000");
  EXPECT_EQ(CapabilityText(masks[1]), "0000000000000000");  // only the first 16 digits count
  EXPECT_EQ(CapabilityText(masks[2]), "0000000000000003");
  EXPECT_EQ(CapabilityText(masks[3]), "000001ffffffffff");
  EXPECT_EQ(CapabilityText(masks[4]), "000000000000000f");  // characters that are not digits add nothing
}

TEST(CMDLine, ArgumentsJoinedByBlanks) {
  std::string out;
  CMDLine(std::string_view("sleep\0"
                           "10\0",
                           9),
          out);
  EXPECT_EQ(out, "sleep 10 ");
  CMDLine("  \n", out);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace fernwick::pipeline::input::system::proc
