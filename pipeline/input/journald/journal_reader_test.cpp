/*
 * Checks the reader that OpenJournal returns against journal files written by WriteJournal into a
 * temporary directory. Most tests write entries built by At, open the directory and compare what
 * comes back, usually through Messages, which reads on to the end. Because a reader keeps its
 * position between calls, the order of reads, seeks and waits within a test matters. The last test
 * covers a path that cannot be opened as a directory.
 */
#include "pipeline/input/journald/journal_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/journal_files.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::journald {
namespace {

using ::testing::HasSubstr;

constexpr char kBootID[] = "0123456789abcdef0123456789abcdef";
// Microseconds, so 1.7 billion seconds after the Unix epoch. Tests place entries at small offsets
// from it.
constexpr uint64_t kT0 = 1'700'000'000'000'000;

fernwick::testing::JournalEntry At(uint64_t realtime,
                                   std::vector<std::pair<std::string, std::string>> fields) {
  // The monotonic time follows the wall clock with kT0 at 1000: an entry at kT0 + 20 gets 1020. A
  // realtime more than 1000 below kT0 would wrap around, as the arithmetic is unsigned.
  return {.RealtimeUsec = realtime,
          .MonotonicUsec = realtime - kT0 + 1000,
          .BootID = kBootID,
          .Fields = std::move(fields)};
}

class JournalReaderTest : public ::testing::Test {
 protected:
  // The directory has to exist before a test writes a journal into it or opens it.
  void SetUp() override { std::filesystem::create_directory(Dir()); }
  std::string Dir() const { return tmp_.Path("journal"); }

  std::unique_ptr<JournalReader> Open() {
    // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and
    // signalled by null; callers assert the pointer before using it.
    core::Result<std::unique_ptr<JournalReader>> r = OpenJournal(Dir());
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(*r) : nullptr;
  }

  // Reads every remaining entry's MESSAGE.
  static std::vector<std::string> Messages(JournalReader& reader) {
    // Leaves the reader at the end, so a second call returns only what a seek or newly written
    // entries put ahead of it. An entry without MESSAGE adds an empty string, since operator[]
    // inserts the missing key.
    std::vector<std::string> out;
    for (;;) {
      core::Result<uint64_t> moved = reader.Next();
      EXPECT_TRUE(moved.ok()) << moved.error().message();
      if (!moved.ok() || *moved == 0) return out;
      core::Result<Entry> e = reader.GetEntry();
      EXPECT_TRUE(e.ok()) << e.error().message();
      if (!e.ok()) return out;
      out.push_back(e->Fields["MESSAGE"]);
    }
  }

  fernwick::testing::TempDir tmp_;
};

TEST_F(JournalReaderTest, ReadsEveryFieldOfEachEntryThenStopsAtTheEnd) {
  // The explicit length keeps the zero byte in the middle, where a plain C string would stop. 23
  // is the 22 characters written plus the literal's own terminating zero, so the value also ends
  // in a zero byte.
  const std::string binary("line one\nline two\0tail", 23);
  ASSERT_TRUE(
      fernwick::testing::WriteJournal(
          Dir() + "/a.journal", {At(kT0, {{"MESSAGE", "first"}, {"PRIORITY", "6"}, {"EQUATION", "a=b=c"}}),
                                 At(kT0 + 5, {{"MESSAGE", binary}, {"EMPTY", ""}})})
          .ok());
  std::unique_ptr<JournalReader> reader = Open();
  ASSERT_TRUE(reader);

  ASSERT_EQ(*reader->Next(), 1u);
  core::Result<Entry> first = reader->GetEntry();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->RealtimeUsec, kT0);
  EXPECT_EQ(first->MonotonicUsec, 1000u);
  EXPECT_EQ(first->BootID, kBootID);
  EXPECT_THAT(first->Cursor, HasSubstr("b=" + std::string(kBootID)));
  // systemd-journal-remote adds fields of its own; ours come back with values split at the first "=".
  EXPECT_EQ(first->Fields["MESSAGE"], "first");
  EXPECT_EQ(first->Fields["PRIORITY"], "6");
  EXPECT_EQ(first->Fields["EQUATION"], "a=b=c");

  ASSERT_EQ(*reader->Next(), 1u);
  core::Result<Entry> second = reader->GetEntry();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->RealtimeUsec, kT0 + 5);
  EXPECT_EQ(second->Fields["MESSAGE"], binary);
  // Uses count because operator[] would create the key and hide a dropped empty field.
  EXPECT_EQ(second->Fields.count("EMPTY"), 1u);
  EXPECT_NE(second->Cursor, first->Cursor);

  // Asked twice: reaching the end is no error, and asking again there still answers 0.
  EXPECT_EQ(*reader->Next(), 0u);
  EXPECT_EQ(*reader->Next(), 0u);
  EXPECT_TRUE(reader->Close().ok());
}

TEST_F(JournalReaderTest, SeeksByRealtimeAndSkips) {
  ASSERT_TRUE(fernwick::testing::WriteJournal(
                  Dir() + "/a.journal", {At(kT0, {{"MESSAGE", "a"}}), At(kT0 + 10, {{"MESSAGE", "b"}}),
                                         At(kT0 + 20, {{"MESSAGE", "c"}}), At(kT0 + 30, {{"MESSAGE", "d"}})})
                  .ok());
  std::unique_ptr<JournalReader> reader = Open();
  ASSERT_TRUE(reader);

  struct Case {
    uint64_t seek;
    std::vector<std::string> rest;
  };
  // One reader serves all cases, so each seek also has to work from the end where the previous
  // case stopped. The last case seeks past the final entry, at kT0 + 30, and finds nothing.
  for (const Case& c : std::vector<Case>{{kT0 + 10, {"b", "c", "d"}},  // an entry's own time
                                         {kT0 + 11, {"c", "d"}},       // between: the one after
                                         {0, {"a", "b", "c", "d"}},
                                         {kT0 + 31, {}}}) {
    ASSERT_TRUE(reader->SeekRealTimeUsec(c.seek).ok());
    EXPECT_EQ(Messages(*reader), c.rest) << c.seek;
  }

  ASSERT_TRUE(reader->SeekRealTimeUsec(0).ok());
  // From before "a", three steps land on "c". Only "d" is left after that, so a skip of 5 reports
  // 1.
  EXPECT_EQ(*reader->NextSkip(3), 3u);
  EXPECT_EQ(reader->GetEntry()->Fields["MESSAGE"], "c");
  EXPECT_EQ(*reader->NextSkip(5), 1u);

  // At gives the entry at kT0 + 20 the monotonic time 1020, which is "c".
  ASSERT_TRUE(reader->SeekMonotonicUsec(kBootID, 1000 + 20).ok());
  EXPECT_EQ(Messages(*reader), (std::vector<std::string>{"c", "d"}));
  // The message carries the requested microseconds, 7, then the rejected boot id, then the error
  // number; 22 is EINVAL on Linux.
  core::Error bad = reader->SeekMonotonicUsec("not-a-boot-id", 7);
  EXPECT_EQ(bad.message(), "failed to sd_id128_from_string = 7 (not-a-boot-id): 22");
}

TEST_F(JournalReaderTest, WaitReturnsWhenNothingChanges) {
  ASSERT_TRUE(fernwick::testing::WriteJournal(Dir() + "/a.journal", {At(kT0, {{"MESSAGE", "a"}})}).ok());
  std::unique_ptr<JournalReader> reader = Open();
  ASSERT_TRUE(reader);
  EXPECT_EQ(Messages(*reader), std::vector<std::string>{"a"});
  // Below one microsecond is a timeout of 0: an immediate answer.
  EXPECT_TRUE(reader->Wait(std::chrono::nanoseconds(999)).ok());
  EXPECT_TRUE(reader->Wait(std::chrono::milliseconds(1)).ok());
}

TEST_F(JournalReaderTest, SeesEntriesAppendedAfterOpening) {
  ASSERT_TRUE(fernwick::testing::WriteJournal(Dir() + "/a.journal", {At(kT0, {{"MESSAGE", "a"}})}).ok());
  std::unique_ptr<JournalReader> reader = Open();
  ASSERT_TRUE(reader);
  // Consumes "a" first, so that only later entries can show up in the loop below.
  EXPECT_EQ(Messages(*reader), std::vector<std::string>{"a"});
  ASSERT_TRUE(fernwick::testing::WriteJournal(Dir() + "/a.journal", {At(kT0 + 1, {{"MESSAGE", "b"}})}).ok());
  ASSERT_TRUE(fernwick::testing::WriteJournal(Dir() + "/b.journal", {At(kT0 + 2, {{"MESSAGE", "c"}})}).ok());
  // The wait takes note of the changed and the new file.
  std::vector<std::string> seen;
  // One wait may reveal only one of the two files' entries, so results are gathered over several
  // rounds. The waits add up to about 5 seconds at most before the comparison fails.
  for (int i = 0; i < 50 && seen.size() < 2; i++) {
    ASSERT_TRUE(reader->Wait(std::chrono::milliseconds(100)).ok());
    for (std::string& m : Messages(*reader)) seen.push_back(std::move(m));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
}

TEST(OpenJournal, FailsOnWhatIsNotADirectory) {
  fernwick::testing::TempDir tmp;
  const std::string file = tmp.Path("plain");
  std::ofstream(file) << "x";
  core::Result<std::unique_ptr<JournalReader>> r = OpenJournal(file);
  ASSERT_FALSE(r.ok());
  // 20 is ENOTDIR on Linux.
  EXPECT_EQ(r.error().message(), "failed to sd_journal_open_directory from " + file + ": 20");
}

}  // namespace
}  // namespace fernwick::pipeline::input::journald
