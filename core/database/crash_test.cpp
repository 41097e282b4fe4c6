// Crash safety: a child process puts rows and reports each acknowledged put through a pipe; the test kills
// it with SIGKILL in the middle of its writes or its compactions, reopens the database and checks that every
// acknowledged put is there and nothing is damaged.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include "core/database/db.h"
#include "core/database/reader.h"
#include "core/database/database_testing.h"
#include "core/metrics/metrics.h"

namespace fernwick::core::database {
namespace {

using namespace testing;

constexpr int kKeys = 40;
const std::string kPadding(300, 'p');

Value KeyOf(int64_t seq) { return StringValue(fmt::format("/var/log/containers/{}.log", seq % kKeys)); }
Value ValueOf(int64_t seq) { return ArrayValue({Int64Value(seq), StringValue(kPadding)}); }

// The child: puts rows from `seq` on, writing each sequence number to `acks` once its Put returned.
[[noreturn]] void RunWriter(const std::string& dir, Configuration configuration, int64_t seq, int acks) {
  auto db = OpenWithConfiguration(dir, configuration);
  if (!db.ok()) ::_exit(3);
  auto table = (*db)->GetTable("positions");
  if (!table.ok()) ::_exit(4);
  for (;; seq++) {
    if (!(*table)->Put(KeyOf(seq), ValueOf(seq)).ok()) ::_exit(5);
    if (::write(acks, &seq, sizeof seq) != sizeof seq) ::_exit(6);
  }
}

class WriterProcess {
 public:
  WriterProcess(const std::string& dir, Configuration configuration, int64_t first_seq) {
    EXPECT_FALSE(OtherThreadsRun()) << "a thread left by the previous round";
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      RunWriter(dir, configuration, first_seq, fds[1]);
    }
    ::close(fds[1]);
    acks_ = fds[0];
  }
  ~WriterProcess() {
    if (pid_ > 0) Kill();
    ::close(acks_);
  }

  // Waits for the next acknowledgement; false when the child ended.
  bool ReadAck() {
    int64_t seq;
    if (::read(acks_, &seq, sizeof seq) != sizeof seq) return false;
    acked_[seq % kKeys] = seq;
    last_ = seq;
    return true;
  }

  void Stop() {
    ::kill(pid_, SIGSTOP);
    int status;
    ::waitpid(pid_, &status, WUNTRACED);
  }
  void Continue() { ::kill(pid_, SIGCONT); }

  // Kills the child and takes the acknowledgements it wrote before dying.
  void Kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended on its own: " << status;
    pid_ = -1;
    while (ReadAck()) {
    }
  }

  const std::map<int64_t, int64_t>& acked() const { return acked_; }
  int64_t last() const { return last_; }

 private:
  pid_t pid_ = -1;
  int acks_ = -1;
  std::map<int64_t, int64_t> acked_;  // key number to its latest acknowledged sequence number
  int64_t last_ = -1;
};

// Reopens the database as the next start would and checks every row against what was acknowledged.
void ExpectAcknowledgedRows(const TempDir& dir, const std::map<int64_t, int64_t>& acked, int64_t last,
                            bool close) {
  auto db = OpenWithConfiguration(dir.path(), {.CompactAt = 1 << 20});
  ASSERT_TRUE(db.ok());
  auto table = (*db)->GetTable("positions");
  ASSERT_TRUE(table.ok()) << table.error().message();
  for (const auto& [key, seq] : acked) {
    std::optional<Value> value = (*table)->Get(KeyOf(key));
    ASSERT_TRUE(value.has_value()) << "acknowledged put of key " << key << " lost";
    Result<std::vector<Value>> cells = value->AsArray();
    ASSERT_TRUE(cells.ok() && cells->size() == 2) << "damaged value of key " << key;
    int64_t stored = *(*cells)[0].AsInt64();
    // The child may have finished one more put than it could report.
    EXPECT_GE(stored, seq) << "key " << key << " went back";
    EXPECT_LE(stored, last + 1) << "key " << key;
    EXPECT_EQ(stored % kKeys, key);
    EXPECT_EQ((*cells)[1].AsBytes(), kPadding);
  }
  // The repaired table file holds exactly the rows and reads cleanly to its end.
  Rows rows;
  ASSERT_TRUE(ReadAll(dir.Path("positions.tbl"), rows, false).ok());
  EXPECT_EQ(rows.size(), (*table)->GetAll().size());
  if (close) {
    ASSERT_TRUE((*db)->Close().ok());
  }
}

bool HasCompactionFile(const TempDir& dir) {
  for (const std::string& name : testing::Names(dir.path())) {
    if (name.starts_with("positions.tbl.") && name != "positions.tbl.l") return true;
  }
  return false;
}

TEST(DatabaseCrash, AcknowledgedPutsSurviveAKillDuringWrites) {
  if (OtherThreadsRun()) GTEST_SKIP() << "forks a child that writes: runs only in a process of one thread";
  TempDir dir;
  std::map<int64_t, int64_t> acked;
  int64_t next = 0;
  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE(round);
    WriterProcess writer(dir.path(), {.CompactAt = 4096}, next);
    for (int i = 0, n = 1 + (round * 37) % 150; i < n; i++) ASSERT_TRUE(writer.ReadAck());
    writer.Kill();
    for (const auto& [key, seq] : writer.acked()) acked[key] = seq;
    next = writer.last() + 2;
    // Every other round the check itself stops without Close, as a second crash would.
    ExpectAcknowledgedRows(dir, acked, writer.last(), round % 2 == 0);
  }
}

TEST(DatabaseCrash, AcknowledgedPutsSurviveAKillDuringCompaction) {
  if (OtherThreadsRun()) GTEST_SKIP() << "forks a child that writes: runs only in a process of one thread";
  TempDir dir;
  std::map<int64_t, int64_t> acked;
  int64_t next = 0;
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    // Every put compacts; the child is frozen until it is caught with its compaction file on disk.
    WriterProcess writer(dir.path(), {.CompactAt = 1}, next);
    bool caught = false;
    for (int attempt = 0; attempt < 20000 && !caught; attempt++) {
      ASSERT_TRUE(writer.ReadAck());
      writer.Stop();
      caught = attempt >= 2 * kKeys && HasCompactionFile(dir);
      if (!caught) writer.Continue();
    }
    ASSERT_TRUE(caught) << "never caught in a compaction";
    writer.Kill();
    for (const auto& [key, seq] : writer.acked()) acked[key] = seq;
    next = writer.last() + 2;

    int64_t leftovers = metrics::GetCounter("db_uncommited_compacted_table_counter")->Get();
    ExpectAcknowledgedRows(dir, acked, writer.last(), /*close=*/true);
    EXPECT_EQ(metrics::GetCounter("db_uncommited_compacted_table_counter")->Get() - leftovers, 1)
        << "the interrupted compaction's file is found and removed";
    EXPECT_FALSE(HasCompactionFile(dir));
  }
}

}  // namespace
}  // namespace fernwick::core::database
