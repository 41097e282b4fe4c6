#include "pipeline/input/journald/input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/database/db.h"
#include "core/duration.h"
#include "core/metrics/metrics.h"
#include "pipeline/input/journald/position.h"
#include "pipeline/input/journald/tracker.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/pipeline_builder.h"
#include "testing/pipeline_fakes.h"
#include "testing/journal_files.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::journald {
namespace {

using namespace std::chrono_literals;
using core::database::ByteValue;
using core::database::StringValue;
using core::database::UInt64Value;
using fernwick::testing::JournalEntry;
using fernwick::testing::MessageEntry;

constexpr const char* kBoot = fernwick::testing::kTestBootID;
constexpr char kOtherBoot[] = "fedcba9876543210fedcba9876543210";
// The manual clock's start, in microseconds: entries are written around it.
constexpr uint64_t kNow = 1'700'000'000'000'000;
constexpr uint64_t kMinute = 60'000'000;

int64_t WarnCount() { return core::metrics::GetCounter("logger_warn_counter")->Get(); }

// A reader that fails one chosen call and otherwise passes every call to a real one. It cuts fields at the
// data threshold, as libsystemd does with fields it has to decompress.
class FailingOnce final : public JournalReader {
 public:
  FailingOnce(std::unique_ptr<JournalReader> real, std::atomic<int>* get_entry_failures)
      : real_(std::move(real)), get_entry_failures_(get_entry_failures) {}
  core::Error Close() override { return real_->Close(); }
  core::Result<Entry> GetEntry() override {
    if (get_entry_failures_->load() > 0) {
      get_entry_failures_->fetch_sub(1);
      return core::Error("failed to sd_journal_get_cursor: 5");
    }
    FW_ASSIGN_OR_RETURN(Entry entry, real_->GetEntry());
    for (auto& [name, value] : entry.Fields) {
      if (name.size() + 1 + value.size() > threshold_) value.resize(threshold_ - name.size() - 1);
    }
    return entry;
  }
  core::Result<uint64_t> Next() override { return real_->Next(); }
  core::Result<uint64_t> NextSkip(uint64_t n) override { return real_->NextSkip(n); }
  core::Error SeekMonotonicUsec(std::string_view b, uint64_t u) override {
    return real_->SeekMonotonicUsec(b, u);
  }
  core::Error SeekRealTimeUsec(uint64_t u) override { return real_->SeekRealTimeUsec(u); }
  core::Error Wait(core::Duration d) override { return real_->Wait(d); }
  core::Error SeekCursor(std::string_view c) override { return real_->SeekCursor(c); }
  core::Result<bool> TestCursor(std::string_view c) override { return real_->TestCursor(c); }
  core::Error SetDataThreshold(size_t bytes) override {
    threshold_ = bytes;
    return real_->SetDataThreshold(bytes);
  }

 private:
  std::unique_ptr<JournalReader> real_;
  std::atomic<int>* get_entry_failures_;
  size_t threshold_ = 64 << 10;  // libsystemd's default
};

class JournaldInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(tmp_.Path("db"));
    OpenDB();
  }

  void OpenDB() {
    core::Result<std::unique_ptr<core::database::DB>> db =
        core::database::OpenWithConfiguration(tmp_.Path("db"), {});
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
  }
  // What a restart of the daemon does to the state database.
  void ReopenDB() {
    ASSERT_TRUE(db_->Close().ok());
    OpenDB();
  }

  std::string JournalDir() const { return tmp_.Path("journal"); }
  void Write(const std::string& file, const std::vector<JournalEntry>& entries) {
    std::filesystem::create_directories(JournalDir());
    core::Error err = fernwick::testing::WriteJournal(JournalDir() + "/" + file, entries);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  struct Options {
    core::Duration start_from_rel{};
    core::Duration ack_wait = 0s;  // most tests close with entries unacknowledged
    core::Duration reopen_interval{};
    EventAnnotations annotations;
    int64_t max_field_size = 1 << 20;
  };
  std::shared_ptr<pipeline::Input> NewJournalInput(Options o) {
    EventFields base = NewEventFields();
    base.V.emplace("cluster", "c1");
    ReaderFactory counting = [this](const std::string& path) -> core::Result<std::unique_ptr<JournalReader>> {
      opens_++;
      FW_ASSIGN_OR_RETURN(std::unique_ptr<JournalReader> reader, OpenJournal(path));
      return std::unique_ptr<JournalReader>(std::make_unique<FailingOnce>(std::move(reader), &failures_));
    };
    core::Result<std::shared_ptr<pipeline::Input>> in =
        NewInput(JournalDir(), o.annotations, base, 1s, o.ack_wait, o.start_from_rel, *db_, o.reopen_interval,
                 o.max_field_size, counting, clock_);
    EXPECT_TRUE(in.ok()) << in.error().message();
    if (!in.ok()) return nullptr;
    core::Result<std::shared_ptr<const PipelineConfiguration>> conf = (*in)->Initialize(BackgroundCtx());
    EXPECT_TRUE(conf.ok());
    return *in;
  }
  std::shared_ptr<pipeline::Input> NewJournalInput() { return NewJournalInput(Options{}); }

  // The next event, kept until the test ends; fails the test on anything else.
  Event* NextEvent(pipeline::Input& in) {
    core::Result<EventPtr> r = in.Next(BackgroundCtx());
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return nullptr;
    handed_out_.push_back(std::move(*r));
    return handed_out_.back().get();
  }
  std::string NextMessage(pipeline::Input& in) {
    Event* e = NextEvent(in);
    return e ? std::string(e->Message.view()) : "<none>";
  }
  // What a test leaves unacknowledged was never delivered.
  void TearDown() override {
    for (EventPtr& e : handed_out_) e->GiveUpAck();
  }

  std::optional<AckData> Stored() {
    core::Result<std::shared_ptr<core::database::Table>> t = db_->GetTable("journald");
    EXPECT_TRUE(t.ok());
    core::Result<std::optional<AckData>> p = LoadPosition(**t);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : std::nullopt;
  }

  fernwick::testing::TempDir tmp_;
  core::ManualClock clock_{core::Time(std::chrono::microseconds(kNow))};
  std::unique_ptr<core::database::DB> db_;
  std::atomic<int> opens_{0};
  std::atomic<int> failures_{0};
  std::vector<EventPtr> handed_out_;
};

TEST_F(JournaldInputTest, TurnsEntriesIntoEvents) {
  const std::string binary("first line\nsecond\0line\n", 24);
  Write("a.journal", {{.RealtimeUsec = kNow - 3 * kMinute,
                       .MonotonicUsec = 42,
                       .BootID = kBoot,
                       .Fields = {{"MESSAGE", "hello"},
                                  {"PRIORITY", "3"},
                                  {"SYSLOG_IDENTIFIER", "sshd"},
                                  {"SYSLOG_FACILITY", "4"},
                                  {"SYSLOG_PID", "812"}}},
                      {.RealtimeUsec = kNow - 2 * kMinute,
                       .MonotonicUsec = 43,
                       .BootID = kBoot,
                       .Fields = {{"MESSAGE", binary}}},
                      {.RealtimeUsec = kNow - kMinute,
                       .MonotonicUsec = 44,
                       .BootID = kBoot,
                       .Fields = {{"CODE_LINE", "1"}}}});
  std::shared_ptr<pipeline::Input> in =
      NewJournalInput({.annotations = {.Type = "journald", .Index = "os", .Host = "node-1"}});
  EXPECT_EQ(in->Name(), "journald");

  Event* e = NextEvent(*in);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Time, core::Time(std::chrono::microseconds(kNow - 3 * kMinute)));
  EXPECT_EQ(e->Message, "hello");
  EXPECT_EQ(e->Annotations(),
            (EventAnnotations{.Source = "journald", .Type = "journald", .Index = "os", .Host = "node-1"}));
  ASSERT_TRUE(e->BaseFields());
  EXPECT_EQ(*e->BaseFields()->Find("cluster")->text(), "c1");
  EXPECT_EQ(e->Fields.V.size(), 4u);
  EXPECT_EQ(*e->Fields.Find("priority")->text(), "3");
  EXPECT_EQ(*e->Fields.Find("syslog_component")->text(), "sshd");
  EXPECT_EQ(*e->Fields.Find("syslog_facility")->text(), "4");
  EXPECT_EQ(*e->Fields.Find("syslog_pid")->text(), "812");
  EXPECT_EQ(e->AckID(), "journald");
  ASSERT_TRUE(e->CanAck());
  ASSERT_NE(e->AckPosition().get<EntrySpan>(), nullptr);
  EXPECT_EQ(e->AckPosition().get<EntrySpan>()->begin, 0);

  // A binary message comes through byte for byte.
  Event* bin = NextEvent(*in);
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->Message, binary);
  EXPECT_EQ(bin->BaseFields(), e->BaseFields());  // shared, not copied

  // No MESSAGE and no syslog fields: empty message and four empty fields.
  Event* bare = NextEvent(*in);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Message, "");
  for (const char* name : {"priority", "syslog_component", "syslog_facility", "syslog_pid"}) {
    ASSERT_NE(bare->Fields.Find(name), nullptr) << name;
    EXPECT_EQ(*bare->Fields.Find(name)->text(), "") << name;
  }

  core::Result<EventPtr> end = in->Next(BackgroundCtx());
  EXPECT_TRUE(end.error().Is(core::ErrorKind::kNoData));
}

TEST_F(JournaldInputTest, FirstStartReadsFromTheHeadOrFromTheRelativeStart) {
  Write("a.journal",
        {MessageEntry(kNow - 180 * kMinute, "3h ago"), MessageEntry(kNow - 90 * kMinute, "90m ago"),
         MessageEntry(kNow - 60 * kMinute, "1h ago"), MessageEntry(kNow - 30 * kMinute, "30m ago")});
  struct Case {
    core::Duration start_from_rel;
    std::string first;
  };
  for (const Case& c :
       std::vector<Case>{{0s, "3h ago"}, {-1h, "1h ago"}, {-100min, "90m ago"}, {-20min, "<nothing>"}}) {
    std::shared_ptr<pipeline::Input> in = NewJournalInput({.start_from_rel = c.start_from_rel});
    core::Result<EventPtr> r = in->Next(BackgroundCtx());
    EXPECT_EQ(r.ok() ? std::string((*r)->Message.view()) : "<nothing>", c.first)
        << core::FormatDuration(c.start_from_rel);
    if (r.ok()) (*r)->GiveUpAck();
    ASSERT_TRUE(in->Close().ok());
  }
}

TEST_F(JournaldInputTest, RestartContinuesAfterTheLastAcknowledgedEntry) {
  Write("a.journal", {MessageEntry(kNow - 5 * kMinute, "m1"), MessageEntry(kNow - 4 * kMinute, "m2"),
                      MessageEntry(kNow - 3 * kMinute, "m3"), MessageEntry(kNow - 2 * kMinute, "m4")});
  std::shared_ptr<pipeline::Input> in = NewJournalInput({.ack_wait = 12500ms});
  Event* m1 = NextEvent(*in);
  Event* m2 = NextEvent(*in);
  Event* m3 = NextEvent(*in);  // handed out, never acknowledged
  ASSERT_TRUE(m1 && m2 && m3);
  m1->Ack();
  m2->Ack();
  EXPECT_EQ(Stored(), (AckData{kBoot, kNow - 4 * kMinute, 0}));

  // Closed, it waits for m3 until the acknowledgement wait has passed on the clock.
  ASSERT_TRUE(in->Close().ok());
  EXPECT_TRUE(in->Next(BackgroundCtx()).error().Is(core::ErrorKind::kWaiting));
  clock_.Advance(12500ms);
  EXPECT_TRUE(in->Next(BackgroundCtx()).error().Is(core::ErrorKind::kExhausted));
  EXPECT_TRUE(in->Next(BackgroundCtx()).error().Is(core::ErrorKind::kExhausted));
  in.reset();

  ReopenDB();
  // A relative start no longer matters once a position is stored.
  in = NewJournalInput({.start_from_rel = -1h});
  EXPECT_EQ(NextMessage(*in), "m3");
  EXPECT_EQ(NextMessage(*in), "m4");
}

TEST_F(JournaldInputTest, AStoredEntryThatIsGoneIsNotSkippedOver) {
  // Two files; the one with the stored entry is vacuumed while the daemon is down.
  Write("old.journal", {MessageEntry(kNow - 5 * kMinute, "m1"), MessageEntry(kNow - 4 * kMinute, "m2")});
  std::shared_ptr<pipeline::Input> in = NewJournalInput();
  Event* m1 = NextEvent(*in);
  Event* m2 = NextEvent(*in);
  ASSERT_TRUE(m1 && m2);
  m1->Ack();
  m2->Ack();
  ASSERT_TRUE(in->Close().ok());
  in.reset();
  ReopenDB();

  std::filesystem::remove(JournalDir() + "/old.journal");
  Write("new.journal", {MessageEntry(kNow - 3 * kMinute, "m3"), MessageEntry(kNow - 2 * kMinute, "m4")});
  in = NewJournalInput();
  EXPECT_EQ(NextMessage(*in), "m3");
  EXPECT_EQ(NextMessage(*in), "m4");
  ASSERT_TRUE(in->Close().ok());
  in.reset();

  // The same time on another boot is another entry: it is read, not skipped.
  ReopenDB();
  Write("new.journal", {{.RealtimeUsec = kNow - 2 * kMinute,
                         .MonotonicUsec = 7,
                         .BootID = kOtherBoot,
                         .Fields = {{"MESSAGE", "m4 of another boot"}}}});
  core::Result<std::shared_ptr<core::database::Table>> table = db_->GetTable("journald");
  ASSERT_TRUE(SavePosition(**table, {kBoot, kNow - 2 * kMinute, 0}).ok());
  in = NewJournalInput();
  EXPECT_EQ(NextMessage(*in), "m4 of another boot");
}

TEST_F(JournaldInputTest, StoredPositionThatMeansNothingOrCannotBeRead) {
  Write("a.journal",
        {MessageEntry(kNow - 2 * kMinute, "2m ago"), MessageEntry(kNow - 30'000'000, "30s ago")});
  struct Case {
    std::string name;
    std::optional<core::database::Value> boot_id, realtime;
    std::string first;  // with a relative start of one minute
  };
  const std::vector<Case> cases = {
      {"empty boot id and realtime 0: no position", StringValue(""), UInt64Value(0), "30s ago"},
      {"realtime that is not 8 bytes", StringValue(kBoot), StringValue("12"), "2m ago"},
      {"boot id that is no text", UInt64Value(5), UInt64Value(kNow), "2m ago"},
  };
  for (const Case& c : cases) {
    core::Result<std::shared_ptr<core::database::Table>> table = db_->GetTable("journald");
    ASSERT_TRUE(table.ok());
    ASSERT_TRUE((*table)->Put(ByteValue(tableKeyBootID), *c.boot_id).ok());
    ASSERT_TRUE((*table)->Put(ByteValue(tableKeyRealtimeUsec), *c.realtime).ok());
    const int64_t warnings = WarnCount();
    std::shared_ptr<pipeline::Input> in = NewJournalInput({.start_from_rel = -1min});
    EXPECT_EQ(NextMessage(*in), c.first) << c.name;
    EXPECT_EQ(WarnCount() - warnings, c.first == "2m ago" ? 1 : 0) << c.name;
    // The table is left as it was until the next acknowledgement.
    EXPECT_EQ((*table)->Get(ByteValue(tableKeyRealtimeUsec)), c.realtime) << c.name;
    ASSERT_TRUE(in->Close().ok());
  }
}

TEST_F(JournaldInputTest, ReopensOldReadersAndAfterErrorsWithoutLosingItsPlace) {
  Write("a.journal", {MessageEntry(kNow - 5 * kMinute, "m1"), MessageEntry(kNow - 4 * kMinute, "m2"),
                      MessageEntry(kNow - 3 * kMinute, "m3"), MessageEntry(kNow - 2 * kMinute, "m4")});
  std::shared_ptr<pipeline::Input> in = NewJournalInput({.reopen_interval = 10min});
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(NextMessage(*in), "m1");

  clock_.Advance(10min);  // not older than the interval yet
  EXPECT_EQ(NextMessage(*in), "m2");
  EXPECT_EQ(opens_, 1);
  clock_.Advance(1ns);  // older: reopened, continuing after m2, which was never acknowledged
  EXPECT_EQ(NextMessage(*in), "m3");
  EXPECT_EQ(opens_, 2);

  // A reader error is answered after the reader is closed; the next call opens a new one.
  failures_ = 1;
  core::Result<EventPtr> failed = in->Next(BackgroundCtx());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to sd_journal_get_cursor: 5");
  EXPECT_EQ(NextMessage(*in), "m4");
  EXPECT_EQ(opens_, 3);
}

TEST_F(JournaldInputTest, ReadsEntriesWrittenWhileItWaits) {
  Write("a.journal", {MessageEntry(kNow - 2 * kMinute, "m1")});
  std::shared_ptr<pipeline::Input> in = NewJournalInput();
  EXPECT_EQ(NextMessage(*in), "m1");
  Write("a.journal", {MessageEntry(kNow - kMinute, "m2")});
  std::vector<std::string> seen;
  for (int i = 0; i < 30 && seen.empty(); i++) {
    core::Result<EventPtr> r = in->Next(BackgroundCtx());
    if (r.ok()) {
      seen.emplace_back((*r)->Message.view());
      (*r)->GiveUpAck();
    } else
      EXPECT_TRUE(r.error().Is(core::ErrorKind::kNoData)) << r.error().message();
  }
  EXPECT_EQ(seen, std::vector<std::string>{"m2"});
  EXPECT_EQ(opens_, 1);
}

TEST_F(JournaldInputTest, ADirectoryThatAppearsLater) {
  std::shared_ptr<pipeline::Input> in = NewJournalInput({.start_from_rel = -1h});
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(in->Next(BackgroundCtx()).error().Is(core::ErrorKind::kNoData));
  }
  EXPECT_EQ(opens_, 0);

  // Not a directory: still nothing.
  std::ofstream(JournalDir()) << "x";
  EXPECT_TRUE(in->Next(BackgroundCtx()).error().Is(core::ErrorKind::kNoData));
  EXPECT_EQ(opens_, 0);
  std::filesystem::remove(JournalDir());

  Write("a.journal", {MessageEntry(kNow - 2 * kMinute, "m1")});
  EXPECT_EQ(NextMessage(*in), "m1");
  EXPECT_EQ(opens_, 1);
}

// Close only signals; the closed input answers "waiting" while what it handed out is not done.
TEST_F(JournaldInputTest, AClosedInputWaitsForItsLastAcknowledgement) {
  Write("a.journal", {MessageEntry(kNow - 2 * kMinute, "m1"), MessageEntry(kNow - kMinute, "m2")});
  auto next = [](pipeline::Input& in) { return in.Next(BackgroundCtx()).error().kind(); };

  {  // Nothing read, nothing stored: no wait at all.
    std::shared_ptr<pipeline::Input> in = NewJournalInput({.ack_wait = 12500ms});
    const int64_t warnings = WarnCount();
    EXPECT_TRUE(in->Close().ok());
    EXPECT_EQ(next(*in), core::ErrorKind::kExhausted);
    EXPECT_EQ(WarnCount(), warnings);
  }
  {  // The acknowledgement arrives during the wait, which then ends.
    std::shared_ptr<pipeline::Input> in = NewJournalInput({.ack_wait = 12500ms});
    Event* m1 = NextEvent(*in);
    ASSERT_TRUE(m1);
    const int64_t warnings = WarnCount();
    EXPECT_TRUE(in->Close().ok());
    EXPECT_EQ(next(*in), core::ErrorKind::kWaiting);
    m1->Ack();
    EXPECT_EQ(next(*in), core::ErrorKind::kExhausted);
    EXPECT_EQ(WarnCount(), warnings);
    EXPECT_EQ(Stored(), (AckData{kBoot, kNow - 2 * kMinute, 0}));
  }
  {  // An entry given up (an output that stops) is never acknowledged: no wait for it.
    ASSERT_TRUE(db_->DropTable(false, "journald").ok());
    std::shared_ptr<pipeline::Input> in = NewJournalInput({.ack_wait = 12500ms});
    Event* m1 = NextEvent(*in);
    ASSERT_TRUE(m1);
    EXPECT_TRUE(in->Close().ok());
    m1->GiveUpAck();
    EXPECT_EQ(next(*in), core::ErrorKind::kExhausted);
    EXPECT_EQ(Stored(), std::nullopt);
  }
  {  // A wait of zero checks nothing and warns; a late acknowledgement is still saved.
    std::shared_ptr<pipeline::Input> in = NewJournalInput({.ack_wait = 0s});
    Event* m1 = NextEvent(*in);
    Event* m2 = NextEvent(*in);
    ASSERT_TRUE(m1 && m2);
    const int64_t warnings = WarnCount();
    EXPECT_TRUE(in->Close().ok());
    EXPECT_EQ(next(*in), core::ErrorKind::kExhausted);
    EXPECT_EQ(WarnCount(), warnings + 1);
    in.reset();
    m1->Ack();
    m2->Ack();
    EXPECT_EQ(Stored(), (AckData{kBoot, kNow - kMinute, 0}));
  }
}

// Pipes acknowledge what they drop at once, while earlier entries still wait in an output: the stored
// position is the end of the run of done entries, never past one still on its way.
TEST_F(JournaldInputTest, StoresOnlyTheEndOfTheAcknowledgedRun) {
  std::vector<JournalEntry> entries;
  for (int i = 1; i <= 6; i++) entries.push_back(MessageEntry(kNow - (10 - i) * kMinute, "m" + std::to_string(i)));
  Write("a.journal", entries);
  std::shared_ptr<pipeline::Input> in = NewJournalInput();
  std::vector<Event*> m(7);
  for (int i = 1; i <= 6; i++) ASSERT_TRUE(m[i] = NextEvent(*in));
  auto at = [](int i) { return AckData{kBoot, kNow - (10 - i) * kMinute, 0}; };

  m[3]->Ack();  // dropped by a pipe while m1 and m2 are still in the output
  EXPECT_EQ(Stored(), std::nullopt);
  m[1]->Ack();
  EXPECT_EQ(Stored(), at(1));
  // An output lets the later event stand for the earlier one; m4 is still elsewhere.
  m[2]->HandAckTo(*m[5]);
  m[5]->Ack();
  EXPECT_EQ(Stored(), at(3));
  m[4]->Ack();
  EXPECT_EQ(Stored(), at(5));
  m[6]->GiveUpAck();
  EXPECT_EQ(Stored(), at(5));

  // A crash now: the restart reads on from the first entry that was not done.
  in.reset();
  ReopenDB();
  in = NewJournalInput();
  EXPECT_EQ(NextMessage(*in), "m6");
}

// Within a run, a reopened reader goes on from the cursor of the last entry handed out: entries of the
// same time are neither repeated nor skipped.
TEST_F(JournaldInputTest, AReopenedReaderGoesOnFromTheLastCursor) {
  Write("a.journal", {MessageEntry(kNow - 2 * kMinute, "m1"), MessageEntry(kNow - kMinute, "same 1"),
                      MessageEntry(kNow - kMinute, "same 2"), MessageEntry(kNow - kMinute, "same 3"),
                      MessageEntry(kNow, "m5")});
  std::shared_ptr<pipeline::Input> in = NewJournalInput({.reopen_interval = 10min});
  EXPECT_EQ(NextMessage(*in), "m1");
  EXPECT_EQ(NextMessage(*in), "same 1");
  clock_.Advance(11min);
  EXPECT_EQ(NextMessage(*in), "same 2");
  EXPECT_EQ(opens_, 2);
  failures_ = 1;
  EXPECT_FALSE(in->Next(BackgroundCtx()).ok());
  EXPECT_EQ(NextMessage(*in), "same 3");
  EXPECT_EQ(opens_, 3);
  EXPECT_EQ(NextMessage(*in), "m5");
}

// libsystemd cuts fields at 64 KiB unless told otherwise (the reader in these tests does as libsystemd does
// for LZ4 and XZ journals; its zstd decompression returns them whole anyway): messages come whole up to the
// size limit, and are cut there.
TEST_F(JournaldInputTest, LongMessagesComeWholeUpToTheLimit) {
  std::string big(200 << 10, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  big[1000] = '\n';
  Write("a.journal", {MessageEntry(kNow - kMinute, big)});
  {
    std::shared_ptr<pipeline::Input> in = NewJournalInput();
    EXPECT_EQ(NextMessage(*in), big);
  }
  std::shared_ptr<pipeline::Input> in = NewJournalInput({.max_field_size = 100 << 10});
  EXPECT_EQ(NextMessage(*in), big.substr(0, 100 << 10));
}

TEST_F(JournaldInputTest, ATableThatCannotBeOpenedIsMovedAsideAndStartedAfresh) {
  ASSERT_TRUE(db_->Close().ok());
  // Unreadable: a directory where the table file should be.
  std::filesystem::create_directory(tmp_.Path("db/journald.tbl"));
  OpenDB();
  ASSERT_FALSE(db_->GetTable("journald").ok());
  Write("a.journal", {MessageEntry(kNow - 2 * kMinute, "m1")});
  std::shared_ptr<pipeline::Input> in = NewJournalInput();
  ASSERT_TRUE(in);
  EXPECT_EQ(NextMessage(*in), "m1");
  bool snapshot = false;
  for (const auto& entry : std::filesystem::directory_iterator(tmp_.Path("db"))) {
    snapshot |= entry.path().filename().string().rfind("snapshot-journald-", 0) == 0;
  }
  EXPECT_TRUE(snapshot);
}

TEST_F(JournaldInputTest, RunsInAPipelineAndClosesWithAndWithoutDraining) {
  Write("a.journal", {MessageEntry(kNow - 3 * kMinute, "m1"), MessageEntry(kNow - 2 * kMinute, "m2"),
                      MessageEntry(kNow - kMinute, "m3")});
  for (bool drain : {false, true}) {
    SCOPED_TRACE(drain);
    ASSERT_TRUE(db_->DropTable(false, "journald").ok());
    core::Result<std::shared_ptr<pipeline::Input>> in =
        NewInput(JournalDir(), {}, NewEventFields(), 1s, 12500ms, 0s, *db_, 0s, 1 << 20, OpenJournal);
    ASSERT_TRUE(in.ok());
    // The discard output acknowledges every event it takes.
    core::Result<std::unique_ptr<Pipeline>> pipeline =
        NewPipelineBuilder("journald").SetInput(*in).SetOutputBuilder(output::devnull::NewBuilder()).Build();
    ASSERT_TRUE(pipeline.ok()) << pipeline.error().message();
    ASSERT_TRUE(fakes::Eventually([&] {
      std::optional<AckData> stored = Stored();
      return stored && stored->RealtimeUsec == kNow - kMinute;
    }));
    EXPECT_TRUE((drain ? (*pipeline)->DrainAndClose() : (*pipeline)->Close()).ok());
    EXPECT_TRUE((*in)->Next(BackgroundCtx()).error().Is(core::ErrorKind::kExhausted));
  }
}

}  // namespace
}  // namespace fernwick::pipeline::input::journald
