#include "pipeline/input/file/input/ack_tracker.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/acknowledgement.h"
#include "pipeline/event.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::file::input {
namespace {

namespace database = core::database;

// Events as a file input makes them: its origin, and the span of each line as its position.
class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::OpenWithConfiguration(dir_.path(), {});
    ASSERT_TRUE(opened.ok());
    db_ = std::move(*opened);
    ack_db_ = *db::NewAckDB(*db_, std::chrono::hours(1), clock_);
    tracker_ =
        std::make_shared<AckTracker>(ack_db_, id_, "/var/log/a.log", clock_, core::log::WithPrefix("t - "));
    origin_ = NewFileOrigin({}, nullptr, "file/1", tracker_);
    ASSERT_TRUE(tracker_->Reset(0, 0, false, true).ok());
  }

  // The next line, ending at `end`.
  EventPtr Read(int64_t end) {
    const int64_t begin = std::exchange(read_, end);
    return NewEventAck(core::Time{}, origin_, {}, "line\n", tracker_->Span(begin, end));
  }
  int64_t Stored() { return ack_db_->GetPos(id_).Pos; }
  // A second file's tracker in the same AckDB, read from 0, and its origin.
  std::shared_ptr<AckTracker> Other(const FileID& id, const std::string& path, OriginRef& origin) {
    auto other = std::make_shared<AckTracker>(ack_db_, id, path, clock_, core::log::WithPrefix("t - "));
    EXPECT_TRUE(other->Reset(0, 0, false, true).ok());
    origin = NewFileOrigin({}, nullptr, "file/2", other);
    return other;
  }

  testing::TempDir dir_;
  core::ManualClock clock_;
  std::unique_ptr<database::DB> db_;
  std::shared_ptr<db::AckDB> ack_db_;
  const FileID id_{1, 2, 3};
  std::shared_ptr<AckTracker> tracker_;
  OriginRef origin_;
  int64_t read_ = 0;
};

TEST_F(TrackerTest, StoresTheEndOfTheLongestDoneRun) {
  EventPtr e1 = Read(10), e2 = Read(20), e3 = Read(30);
  e2->Ack();  // dropped by a pipe while e1 waits in the output
  EXPECT_EQ(tracker_->Committed(), 0);
  e1->Ack();
  EXPECT_EQ(tracker_->Committed(), 20);
  EXPECT_EQ(Stored(), 20);
  e3->Ack();
  EXPECT_EQ(tracker_->Committed(), 30);
}

TEST_F(TrackerTest, AnOutputBatchAcknowledgesWhatItsLastEventAbsorbed) {
  // The output takes each event's acknowledgement over; the later one absorbs the one before.
  std::vector<EventPtr> queued;
  for (int i = 1; i <= 5; i++) queued.push_back(Read(i * 10));
  EventPtr later = Read(60);  // still in the queue, not in the batch
  Acknowledgement batch;
  for (EventPtr& e : queued) {
    Acknowledgement ack = e->TakeAck();
    ack.Absorb(std::move(batch));
    batch = std::move(ack);
    e.reset();
  }
  EXPECT_EQ(batch.Position().get<FileSpan>()->begin, 0) << "adjacent lines become one span";
  EXPECT_EQ(tracker_->Committed(), 0);
  batch.Run();
  EXPECT_EQ(tracker_->Committed(), 50);
  later->Ack();
  EXPECT_EQ(tracker_->Committed(), 60);
}

TEST_F(TrackerTest, HandOversAcrossLinesThatWentElsewhere) {
  // a1 and a2 go to one output, b to another; c is dropped by a pipe; a3 is joined to a2.
  EventPtr a1 = Read(10), b = Read(20), a2 = Read(30), c = Read(40), a3 = Read(50);
  c->Ack();
  a3->HandAckTo(*a2);
  Acknowledgement batch = a1->TakeAck();
  Acknowledgement ack = a2->TakeAck();
  ack.Absorb(std::move(batch));
  batch = std::move(ack);
  ack = b->TakeAck();
  EXPECT_EQ(tracker_->Committed(), 0);
  batch.Run();
  EXPECT_EQ(tracker_->Committed(), 10) << "b is not delivered yet";
  ack.Run();
  EXPECT_EQ(tracker_->Committed(), 50);
}

TEST_F(TrackerTest, ALineJoinedAcrossTwoFilesAcknowledgesBoth) {
  // The last line of a rotated file and the first line of the new main file, joined into one event.
  const FileID other_id{1, 9, 3};
  OriginRef other_origin;
  const auto other = Other(other_id, "/var/log/a.log.1", other_origin);
  EventPtr last_of_old = NewEventAck(core::Time{}, other_origin, {}, "trace:\n", other->Span(0, 7));
  EventPtr first_of_new = Read(10);
  first_of_new->HandAckTo(*last_of_old);
  EXPECT_FALSE(first_of_new->CanAck());
  last_of_old->Ack();
  EXPECT_EQ(tracker_->Committed(), 10);
  EXPECT_EQ(other->Committed(), 7);
  EXPECT_EQ(ack_db_->GetPos(other_id).Pos, 7);
}

TEST_F(TrackerTest, AGivenUpEventHoldsThePosition) {
  EventPtr e1 = Read(10), e2 = Read(20), e3 = Read(30);
  e1->Ack();
  e2->GiveUpAck();  // an output gave up its batch
  e3->Ack();
  EXPECT_EQ(tracker_->Committed(), 10);
  EXPECT_EQ(Stored(), 10);
}

TEST_F(TrackerTest, SavesAreSpacedWhileAcknowledgementsStream) {
  EventPtr e1 = Read(10), e2 = Read(20), e3 = Read(30), e4 = Read(40);
  e1->Ack();
  EXPECT_EQ(Stored(), 10) << "the first acknowledgement after a quiet spell is saved at once";
  e2->Ack();
  EXPECT_EQ(tracker_->Committed(), 20);
  EXPECT_EQ(Stored(), 10);
  tracker_->Save(false);
  EXPECT_EQ(Stored(), 10);
  tracker_->Save(true);
  EXPECT_EQ(Stored(), 20);
  clock_.Advance(AckTracker::kSaveInterval);
  e3->Ack();
  EXPECT_EQ(Stored(), 30);
  tracker_->Retire();
  e4->Ack();
  EXPECT_EQ(Stored(), 40) << "a retired tracker saves every change";
}

TEST_F(TrackerTest, ARoundSavesThePositionsOfItsFilesTogetherAtItsEnd) {
  const FileID other_id{1, 9, 3};
  OriginRef other_origin;
  const auto other = Other(other_id, "/var/log/b.log", other_origin);
  EventPtr e1 = Read(10), e2 = Read(20), e3 = Read(30);
  EventPtr o1 = NewEventAck(core::Time{}, other_origin, {}, "other\n", other->Span(0, 7));
  EventPtr o2 = NewEventAck(core::Time{}, other_origin, {}, "x\n", other->Span(7, 9));
  {
    AckRound round;
    e1->Ack();
    e3->Ack();  // e2 is still pending: the position may not pass it
    o1->Ack();
    {
      AckRound inner;
      o2->Ack();
    }
    EXPECT_EQ(tracker_->Committed(), 10);
    EXPECT_EQ(other->Committed(), 9);
    EXPECT_EQ(Stored(), 0) << "saved at the end of the round";
    EXPECT_EQ(ack_db_->GetPos(other_id).Pos, 0) << "an inner round adds to the outer one";
  }
  EXPECT_EQ(Stored(), 10);
  EXPECT_EQ(ack_db_->GetPos(other_id).Pos, 9);
  clock_.Advance(AckTracker::kSaveInterval);
  {
    AckRound round;
    e2->Ack();
  }
  EXPECT_EQ(Stored(), 30);
}

TEST_F(TrackerTest, AcknowledgementsOfTheContentBeforeARestartAreIgnored) {
  EventPtr old = Read(500);
  ASSERT_TRUE(tracker_->Reset(0, 0, /*next_generation=*/true, /*save=*/true).ok());
  EXPECT_EQ(tracker_->Generation(), 1u);
  old->Ack();
  EXPECT_EQ(tracker_->Committed(), 0);
  EXPECT_EQ(Stored(), 0);
  read_ = 0;
  EventPtr fresh = Read(7);
  fresh->Ack();
  EXPECT_EQ(Stored(), 7);
}

TEST_F(TrackerTest, APositionBeforeARestartIsNeverSavedAfterIt) {
  // Acknowledgements of the old content race with the restart; once the restart returned, only positions
  // of the new content may be stored.
  // An output that settles its batch in an AckRound takes the position before the restart and writes it
  // at the end of the round.
  tracker_->Retire();  // every acknowledgement saves
  for (bool in_round : {false, true}) {
    for (int round = 0; round < 200; round++) {
      std::vector<EventPtr> old;
      read_ = 0;
      for (int i = 1; i <= 20; i++) old.push_back(Read(1000 + i));
      std::thread output([&] {
        std::optional<AckRound> batch;
        if (in_round) batch.emplace();
        for (EventPtr& e : old) e->Ack();
      });
      ASSERT_TRUE(tracker_->Reset(0, 0, true, true).ok());
      output.join();
      ASSERT_EQ(Stored(), 0) << "round " << round << ", in an AckRound " << in_round;
    }
  }
}

}  // namespace
}  // namespace fernwick::pipeline::input::file::input
