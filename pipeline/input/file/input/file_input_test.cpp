#include "pipeline/input/file/input/file_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/http/peer_outage.h"
#include "testing/occurrences.h"
#include "testing/pipeline_fakes.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::file::input {
namespace {

namespace database = core::database;
using namespace std::chrono_literals;

// Counts the rings of an input's waker.
class RingCounter final : public InputWaker::Listener {
 public:
  void Wake() override { rings_++; }
  int rings() const { return rings_; }

 private:
  std::atomic<int> rings_{0};
};

class FileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::OpenWithConfiguration(dir_.path(), {});
    ASSERT_TRUE(opened.ok());
    db_ = std::move(*opened);
    ack_db_ = *db::NewAckDB(*db_, 1h, clock_);
    path_ = dir_.Path("app.log");
    Write("", std::ios::trunc);
  }

  void Write(const std::string& s, std::ios::openmode mode = std::ios::app) {
    std::ofstream out(path_, std::ios::binary | mode);
    out << s;
  }

  std::shared_ptr<FileInput> Open(int verbose = 0, int64_t checksum_size = 128, int64_t buf = 256) {
    auto f = NewFile(path_);
    EXPECT_TRUE(f.ok());
    file_ = *f;
    auto in = NewFileInput(ack_db_, file_, EventFields(), {}, verbose, 1s, 10s, buf, 1 << 20, checksum_size,
                           clock_);
    auto conf = in->Initialize(BackgroundCtx());
    EXPECT_TRUE(conf.ok()) << conf.error().message();
    return in;
  }

  // The next event's message, or the sentinel's text in brackets. An event not kept is given up.
  static std::string Next(FileInput& in, Context ctx = BackgroundCtx(), EventPtr* keep = nullptr) {
    auto r = in.Next(ctx);
    if (!r.ok()) return "[" + std::string(r.error().message()) + "]";
    std::string text((*r)->Message.view());
    if (keep) {
      *keep = std::move(*r);
    } else {
      (*r)->GiveUpAck();
    }
    return text;
  }

  db::FileAckPoint Stored() { return ack_db_->GetPos(file_->Id); }

  // An input over path_ whose waker's rings are counted.
  struct Watched {
    std::shared_ptr<FileInput> in;
    InputWaker* waker = nullptr;
    RingCounter rang;
    ~Watched() {
      if (waker != nullptr) waker->Listen(nullptr);
    }
  };
  // With `unfinished_wait`, it holds unfinished lines that long.
  std::unique_ptr<Watched> OpenWatched(core::Duration unfinished_wait = {}) {
    auto w = std::make_unique<Watched>();
    auto f = NewFile(path_);
    EXPECT_TRUE(f.ok());
    if (!f.ok()) return nullptr;
    file_ = *f;
    w->in = NewFileInput(ack_db_, file_, EventFields(), {}, 0, 1s, 10s, 256, 1 << 20, 128, clock_);
    w->in->HoldUnfinishedLines(unfinished_wait);
    auto conf = w->in->Initialize(BackgroundCtx());
    EXPECT_TRUE(conf.ok());
    if (!conf.ok()) return nullptr;
    w->waker = (*conf)->Waker.get();
    w->waker->Listen(&w->rang);
    return w;
  }

  // Writes and waits until the write rang `watched`'s waker: where every change rings, a read after a
  // short one is made only then.
  void WriteSeen(Watched& watched, const std::string& s, std::ios::openmode mode = std::ios::app) {
    const int before = watched.rang.rings();
    Write(s, mode);
    ASSERT_TRUE(fakes::Eventually([&] { return watched.rang.rings() > before; }));
  }

  testing::TempDir dir_;
  core::ManualClock clock_;
  std::unique_ptr<database::DB> db_;
  std::shared_ptr<db::AckDB> ack_db_;
  std::string path_;
  std::shared_ptr<File> file_;
};

TEST_F(FileInputTest, HandsOutLinesAndStoresAcknowledgedPositions) {
  Write("a\nb");
  auto in = Open();
  EXPECT_EQ(Stored(), (db::FileAckPoint{0, 0})) << "a new file stores position 0 at once";

  EventPtr a, b;
  EXPECT_EQ(Next(*in, BackgroundCtx(), &a), "a\n");
  EXPECT_EQ(Next(*in, BackgroundCtx(), &b), "b");
  EXPECT_EQ(Next(*in), "[no data]");
  EXPECT_TRUE(in->IsEOF());

  EXPECT_EQ(a->Annotations().Source, path_);
  EXPECT_EQ(a->Annotations().Type, "log");
  EXPECT_EQ(a->AckID(),
            fmt::format("file/{:X}/{:X}/{:X}", file_->Id.Dev, file_->Id.INode, file_->Id.ParentDirHash));
  EXPECT_TRUE(a->BaseFields()->V.empty());

  b->Ack();
  EXPECT_EQ(in->posAck(), 0) << "b is done, a is not";
  a->Ack();
  EXPECT_EQ(in->posAck(), 3);
  EXPECT_EQ(Next(*in), "[no data]");
  EXPECT_EQ(Stored().Pos, 3);
}

TEST_F(FileInputTest, ALineWrittenInTwoStepsComesInTwoEvents) {
  auto in = Open();
  EXPECT_EQ(Next(*in), "[no data]");
  Write("abc");
  EXPECT_EQ(Next(*in), "abc");
  EXPECT_EQ(Next(*in), "[no data]");
  Write("def\n");
  EXPECT_EQ(Next(*in), "def\n");
  EXPECT_EQ(in->pos(), 7);
}

TEST_F(FileInputTest, AHoldingInputHandsOutALineWrittenInPiecesWhole) {
  Write("first\nsec");
  auto watched = OpenWatched(1s);
  ASSERT_NE(watched, nullptr);
  FileInput& in = *watched->in;
  EventPtr first;
  EXPECT_EQ(Next(in, BackgroundCtx(), &first), "first\n");
  EXPECT_EQ(Next(in), "[no data]");
  first->Ack();
  EXPECT_EQ(Next(in), "[no data]");
  EXPECT_EQ(in.pos(), 6);
  EXPECT_EQ(Stored().Pos, 6) << "the position stored stops before the unfinished line";

  clock_.Advance(900ms);
  WriteSeen(*watched, "ond ha");
  EXPECT_EQ(Next(in), "[no data]");
  clock_.Advance(900ms);
  EXPECT_EQ(Next(in), "[no data]") << "a piece that grew waits the whole wait again";
  WriteSeen(*watched, "lf\n");
  EXPECT_EQ(Next(in), "second half\n");
  EXPECT_EQ(in.pos(), 18);
}

TEST_F(FileInputTest, AnUnfinishedLineGoesOutOnceNothingCameForTheWaitAndTheAlarmWakesItsPipeline) {
  Write("a\n");
  auto watched = OpenWatched(1s);
  ASSERT_NE(watched, nullptr);
  FileInput& in = *watched->in;
  EXPECT_EQ(Next(in), "a\n");
  WriteSeen(*watched, "tail");
  EXPECT_EQ(Next(in), "[no data]");
  const int rings = watched->rang.rings();
  clock_.Advance(999ms);
  EXPECT_EQ(watched->rang.rings(), rings);
  EXPECT_EQ(Next(in), "[no data]");
  clock_.Advance(1ms);
  EXPECT_GT(watched->rang.rings(), rings) << "a pipeline that sleeps longer is woken";
  EXPECT_FALSE(watched->waker->Settled());
  EXPECT_EQ(Next(in), "tail");
  EXPECT_EQ(in.pos(), 6);
  WriteSeen(*watched, " more\n");
  EXPECT_EQ(Next(in), " more\n");
}

TEST_F(FileInputTest, AnUnfinishedLineGoesOutAtOnceWhenNoMoreOfItWillBeRead) {
  const Context draining{"", true, true};
  // Drained (the file was rotated away or removed): read to its end.
  Write("a\nhalf");
  auto watched = OpenWatched(1min);
  ASSERT_NE(watched, nullptr);
  EXPECT_EQ(Next(*watched->in), "a\n");
  EXPECT_EQ(Next(*watched->in), "[no data]");
  EXPECT_EQ(Next(*watched->in, draining), "half");

  // Shrunk beneath it (copytruncate): what was read of the old content goes first.
  path_ = dir_.Path("truncated.log");
  Write("abcdef", std::ios::trunc);
  watched = OpenWatched(1min);
  ASSERT_NE(watched, nullptr);
  EXPECT_EQ(Next(*watched->in), "[no data]");
  WriteSeen(*watched, "xy\n", std::ios::trunc);
  EXPECT_EQ(Next(*watched->in), "abcdef");
  EXPECT_EQ(Next(*watched->in), "xy\n");
  EXPECT_EQ(watched->in->truncateIndex(), 1u);
}

TEST_F(FileInputTest, AStopLeavesAnUnfinishedLineToTheNextStart) {
  Write("a\nbegin-");
  {
    auto watched = OpenWatched(1s);
    ASSERT_NE(watched, nullptr);
    EventPtr a;
    EXPECT_EQ(Next(*watched->in, BackgroundCtx(), &a), "a\n");
    EXPECT_EQ(Next(*watched->in), "[no data]");
    a->Ack();
    clock_.Advance(1s);  // due, but closed without draining: nothing more is handed out
    EXPECT_EQ(Next(*watched->in, Context{"", true, false}), "[no data]");
  }
  EXPECT_EQ(Stored().Pos, 2);
  Write("end\n");
  auto watched = OpenWatched(1s);
  ASSERT_NE(watched, nullptr);
  EXPECT_EQ(Next(*watched->in), "begin-end\n");
}

TEST_F(FileInputTest, ALetGoReadAheadIsReadAgainFromTheFirstLineNotHandedOut) {
  std::string content;
  for (int i = 0; i < 3000; i++) content += "line " + std::to_string(i) + (i % 7 == 0 ? " longer\n" : "\n");
  content += "unfinished";
  Write(content);
  auto in = Open();
  std::string got;
  for (int n = 0;; n++) {
    const std::string line = Next(*in);
    if (line == "[no data]") break;
    got += line;
    if (n % 37 == 0) in->Yielding();
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(in->pos(), static_cast<int64_t>(content.size()));
  Write(" line\n");
  in->Yielding();  // nothing held
  EXPECT_EQ(Next(*in), " line\n");
}

TEST_F(FileInputTest, AThreeMegabyteLineComesInMegabytePieces) {
  Write(std::string(3 << 20, 'x') + "\n");
  auto in = Open();
  for (int i = 0; i < 3; i++) EXPECT_EQ(Next(*in).size(), 1u << 20);
  EXPECT_EQ(Next(*in), "\n");
  EXPECT_EQ(in->pos(), (3 << 20) + 1);
}

// A file of zeros has no line breaks: it is cut into pieces of the largest line, every one of them over the
// limit. That is told once; the count follows at most once a minute, and once lines fit again for a minute.
TEST_F(FileInputTest, LinesOverTheLimitAreToldOnceNotOncePerPiece) {
  Write(std::string(4 << 20, '\0'));
  auto in = Open();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 4; i++) EXPECT_EQ(Next(*in).size(), 1u << 20);
  EXPECT_EQ(Next(*in), "[no data]");
  clock_.Advance(30s);
  Write(std::string(1 << 20, '\0'));
  EXPECT_EQ(Next(*in).size(), 1u << 20);
  clock_.Advance(30s);
  Write(std::string(1 << 20, '\0') + "normal\n");
  EXPECT_EQ(Next(*in).size(), 1u << 20);
  EXPECT_EQ(Next(*in), "normal\n");
  EXPECT_EQ(Next(*in), "[no data]");
  clock_.Advance(1min);
  Write("more\n");
  EXPECT_EQ(Next(*in), "more\n");
  EXPECT_EQ(Next(*in), "[no data]");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(testing::Occurrences(err, "line is over maximum allowed size 1048576 bytes\n"), 1u) << err;
  EXPECT_EQ(
      testing::Occurrences(out, "line is over maximum allowed size 1048576 bytes (5 more times in 1m0s)\n"),
      1u)
      << out;
  EXPECT_EQ(testing::Occurrences(out,
                                 "lines are within maximum allowed size 1048576 bytes again (5 more times "
                                 "in 2m0s)\n"),
            1u)
      << out;
}

TEST_F(FileInputTest, AShrunkFileIsReadAgainFromItsStart) {
  Write("first line\nsecond line\n");
  auto in = Open(3);
  EventPtr first, second, fresh;
  EXPECT_EQ(Next(*in, BackgroundCtx(), &first), "first line\n");
  EXPECT_EQ(Next(*in, BackgroundCtx(), &second), "second line\n");
  first->Ack();
  EXPECT_EQ(Next(*in), "[no data]");
  EXPECT_EQ(Stored().Pos, 11);

  Write("new\n", std::ios::trunc);  // copytruncate
  EXPECT_EQ(Next(*in, BackgroundCtx(), &fresh), "new\n");
  EXPECT_EQ(in->truncateIndex(), 1u);
  EXPECT_EQ(fresh->Fields.Find("file_offset")->String(), "0");
  EXPECT_EQ(Stored().Pos, 0);
  second->Ack();  // of the content before: ignored
  EXPECT_EQ(in->posAck(), 0);
  fresh->Ack();
  EXPECT_EQ(Next(*in), "[no data]");
  EXPECT_EQ(Stored().Pos, 4);
}

TEST_F(FileInputTest, AReadThatFindsTheEndSettlesTheWakerUntilTheNextChangeRingsIt) {
  // Settled, the pipeline's polls do not read: every change must ring and unsettle it, and the read after
  // the ring must find the change. The poll after the longest wait, which guards against a watch that
  // failed to tell, looks at the size only: it must find the change too.
  struct Case {
    std::string name, content;
    std::ios::openmode mode;
    std::string want;
    uint32_t generation;
  };
  const Case cases[] = {
      {"appended", "more\n", std::ios::app, "more\n", 0},
      {"rewritten shorter", "new\n", std::ios::trunc, "new\n", 1},
      {"emptied", "", std::ios::trunc, "[no data]", 1},
  };
  for (const Case& c : cases)
    for (const bool ring_missed : {false, true}) {
      SCOPED_TRACE(c.name + (ring_missed ? ", its ring missed" : ""));
      path_ = dir_.Path(c.name + (ring_missed ? "-missed" : "") + ".log");
      Write("first line\n", std::ios::trunc);
      auto watched = OpenWatched();
      ASSERT_NE(watched, nullptr);
      FileInput* in = watched->in.get();
      InputWaker& waker = *watched->waker;
      const RingCounter& rang = watched->rang;
      EXPECT_FALSE(waker.Settled());
      EXPECT_EQ(Next(*in), "first line\n");
      EXPECT_FALSE(waker.Settled());
      EXPECT_EQ(Next(*in), "[no data]");
      if (!waker.Settled()) GTEST_SKIP() << "the temporary directory is not on a local file system";
      EXPECT_EQ(Next(*in), "[no data]");  // a poll that finds the size unchanged
      EXPECT_TRUE(waker.Settled());

      Write(c.content, c.mode);
      ASSERT_TRUE(fakes::Eventually([&] { return rang.rings() > 0; }));
      EXPECT_FALSE(waker.Settled());
      if (ring_missed) waker.Settle(waker.Rings());
      EXPECT_EQ(Next(*in), c.want);
      EXPECT_EQ(in->truncateIndex(), c.generation);
      EXPECT_EQ(Next(*in), "[no data]");
      EXPECT_TRUE(waker.Settled());
    }
}

TEST_F(FileInputTest, AChangeRungAfterAShortReadIsReadBeforeTheEndIsTaken) {
  // Where every change rings, a read that filled less than its room is the end until the next ring.
  Write("a\nb\n");
  auto watched = OpenWatched();
  ASSERT_NE(watched, nullptr);
  FileInput* in = watched->in.get();
  InputWaker& waker = *watched->waker;
  const RingCounter& rang = watched->rang;
  EXPECT_EQ(Next(*in), "a\n");
  Write("c\n");
  ASSERT_TRUE(fakes::Eventually([&] { return rang.rings() > 0; }));
  EXPECT_EQ(Next(*in), "b\n");
  EXPECT_EQ(Next(*in), "c\n");
  EXPECT_EQ(Next(*in), "[no data]");
  if (!waker.Settled()) GTEST_SKIP() << "the temporary directory is not on a local file system";
  Write("d\n", std::ios::trunc);  // a truncation after the end was taken rings too
  ASSERT_TRUE(fakes::Eventually([&] { return rang.rings() > 1; }));
  EXPECT_EQ(Next(*in), "d\n");
  EXPECT_EQ(in->truncateIndex(), 1u);
}

TEST_F(FileInputTest, AnAcknowledgementLeftForALaterSaveUnsettlesTheWakerUntilAReadStoresIt) {
  // A settled pipeline skips its polls, and with them the read that finds nothing and stores the position.
  Write("a\nb\n");
  auto f = NewFile(path_);
  ASSERT_TRUE(f.ok());
  file_ = *f;
  auto in = NewFileInput(ack_db_, file_, EventFields(), {}, 0, 1s, 10s, 256, 1 << 20, 128, clock_);
  auto conf = in->Initialize(BackgroundCtx());
  ASSERT_TRUE(conf.ok());
  InputWaker& waker = *(*conf)->Waker;
  EventPtr a, b;
  EXPECT_EQ(Next(*in, BackgroundCtx(), &a), "a\n");
  EXPECT_EQ(Next(*in, BackgroundCtx(), &b), "b\n");
  EXPECT_EQ(Next(*in), "[no data]");
  if (!waker.Settled()) GTEST_SKIP() << "the temporary directory is not on a local file system";

  a->Ack();  // the first position is stored at once
  EXPECT_EQ(Stored().Pos, 2);
  EXPECT_TRUE(waker.Settled());
  b->Ack();  // within the save interval: left for a later save
  EXPECT_EQ(Stored().Pos, 2);
  EXPECT_FALSE(waker.Settled());
  EXPECT_EQ(Next(*in), "[no data]");
  EXPECT_EQ(Stored().Pos, 4);
  EXPECT_TRUE(waker.Settled());
}

TEST_F(FileInputTest, AnInputSharingItsOwnersWakerNeverSettlesIt) {
  // The owner (a rotated file's input) looks for a rotation at every poll.
  Write("a\n");
  auto shared = std::make_shared<InputWaker>();
  auto in = NewFileInput(ack_db_, *NewFile(path_), EventFields(), {}, 0, 1s, 10s, 256, 1 << 20, 128, clock_);
  in->ShareWaker(shared);
  ASSERT_TRUE(in->Initialize(BackgroundCtx()).ok());
  EXPECT_EQ(Next(*in), "a\n");
  EXPECT_EQ(Next(*in), "[no data]");
  EXPECT_FALSE(shared->Settled());
}

TEST_F(FileInputTest, ARestartContinuesAfterTheLastAcknowledgedLine) {
  Write("l1\nl2\nl3\nl4\nl5\n");
  std::vector<EventPtr> events(5);
  {
    auto in = Open();
    for (auto& e : events) Next(*in, BackgroundCtx(), &e);
    events[2]->Ack();
    events[0]->Ack();
    events[1]->Ack();
    events[4]->Ack();  // l4 is still out: l5 must be read again
  }
  events[3]->GiveUpAck();
  EXPECT_EQ(Stored().Pos, 9);
  auto in = Open();
  EXPECT_EQ(Next(*in), "l4\n");
  EXPECT_EQ(Next(*in), "l5\n");
}

TEST_F(FileInputTest, TheStoredPositionIsTrustedOnlyForTheSameContent) {
  std::string head(200, 'h');
  head[199] = '\n';
  struct Case {
    std::string name;
    db::FileAckPoint stored;
    std::string first;  // the first line read after the restart
  } cases[] = {
      {"position beyond the end", {5000, 0}, head},
      {"head checksum of another file", {200, 12345}, head},
      {"head checksum matches", {100, stringHash(head.substr(0, 128))}, head.substr(100)},
      {"no checksum and a short head", {100, 0}, head.substr(100)},
  };
  Write(head + "tail\n");
  auto f = NewFile(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ack_db_->SavePos(**f, c.stored).ok());
    auto in = Open();
    EXPECT_EQ(Next(*in), c.first);
  }
  // With no checksum stored and the position inside the head, the head is gathered again from the bytes
  // before the position and the line after it.
  ASSERT_TRUE(ack_db_->SavePos(**f, {100, 0}).ok());
  auto in = Open();
  EXPECT_EQ(in->checksum(), 0u);
  Next(*in);
  EXPECT_EQ(in->checksum(), stringHash(head.substr(0, 128)));
  // A position beyond the end restarts at 0 and stores it.
  ASSERT_TRUE(ack_db_->SavePos(**f, {99999, 0}).ok());
  in = Open();
  EXPECT_EQ(Stored().Pos, 0);
}

TEST_F(FileInputTest, VerboseFields) {
  Write("x\n");
  auto in = Open(3);
  EventPtr e;
  Next(*in, BackgroundCtx(), &e);
  const EventFields& base = *e->BaseFields();
  EXPECT_EQ(base.Find("file_path")->String(), path_);
  EXPECT_EQ(base.Find("file_dev")->String(), std::to_string(file_->Id.Dev));
  EXPECT_EQ(base.Find("file_iNode")->String(), std::to_string(file_->Id.INode));
  EXPECT_EQ(base.Find("file_parent")->String(), std::to_string(file_->Id.ParentDirHash));
  EXPECT_EQ(e->Fields.Find("file_offset")->String(), "0");
  e->Ack();

  // A caller's own file_path stays; level 1 adds only the path.
  EventFields mine;
  mine.V.emplace("file_path", FieldValue("sub/app.log"));
  auto one = NewFileInput(ack_db_, file_, std::move(mine), {}, 1, 1s, 1s, 256, 1024, 128, clock_);
  EXPECT_EQ(one->fields()->Find("file_path")->String(), "sub/app.log");
  EXPECT_EQ(one->fields()->V.size(), 1u);
}

TEST_F(FileInputTest, AClosingInputWaitsForItsAcknowledgementsAtMostTheWait) {
  Write("a\nb\n");
  auto in = Open();
  EventPtr a, b;
  Next(*in, BackgroundCtx(), &a);
  Next(*in, BackgroundCtx(), &b);
  const Context closing{"", true, false};
  EXPECT_EQ(Next(*in, closing), "[waiting]");
  a->Ack();
  EXPECT_EQ(Next(*in, closing), "[waiting]");
  clock_.Advance(10s);
  EXPECT_EQ(Next(*in, closing), "[waiting]");
  clock_.Advance(1ms);
  EXPECT_EQ(Next(*in, closing), "[no data]") << "gave up after the acknowledgement wait";
  b->GiveUpAck();

  auto fresh = Open();
  EventPtr c;
  EXPECT_EQ(Next(*fresh, BackgroundCtx(), &c), "b\n");
  c->Ack();
  EXPECT_EQ(Next(*fresh, Context{"", true, true}), "[no data]");

  // A line given up (an output that stops) is never acknowledged in this run: no wait for it.
  Write("d\n", std::ios::app);
  auto stopping = Open();
  EventPtr d;
  EXPECT_EQ(Next(*stopping, BackgroundCtx(), &d), "d\n");
  EXPECT_EQ(Next(*stopping, closing), "[waiting]");
  d->GiveUpAck();
  EXPECT_EQ(Next(*stopping, closing), "[no data]");
}

// While the collector's outage is told, an input that gives up waiting for its acknowledgements is the
// outage's doing: it is counted, and the count told at the outage's end; before the outage is told, and
// after it, each warns as ever.
TEST_F(FileInputTest, InputsLetGoUnacknowledgedWhileACollectorOutageIsToldAreCountedNotWarned) {
  Write("a\n");
  core::http::PeerOutage collector("the test collector", 10s, clock_,
                                   &core::http::DeliveryOutages::Process());
  const Context closing{"", true, false};
  const auto let_go = [&] {
    auto in = Open();
    EventPtr a;
    ASSERT_EQ(Next(*in, BackgroundCtx(), &a), "a\n");
    EXPECT_EQ(Next(*in, closing), "[waiting]");
    clock_.Advance(11s);
    EXPECT_EQ(Next(*in, closing), "[no data]");
    a->GiveUpAck();
  };
  const core::Error down("connection refused", core::ErrorKind::kIo);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  collector.Failed(down);
  let_go();  // the outage is not told yet
  collector.Failed(down);
  let_go();
  let_go();
  collector.Answered();
  let_go();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(testing::Occurrences(err, "pipeline did not acknowledged latest pos = 2, latest ack = 0\n"), 2u)
      << err;
  EXPECT_EQ(testing::Occurrences(out,
                                 "2 files were closed before their last lines were acknowledged while the "
                                 "test collector was unreachable\n"),
            1u)
      << out;
}

}  // namespace
}  // namespace fernwick::pipeline::input::file::input
