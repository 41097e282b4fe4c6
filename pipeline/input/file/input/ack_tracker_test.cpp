#include "pipeline/input/file/input/ack_tracker.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "pipeline/event.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::file::input {
namespace {

namespace database = core::database;

// Events as a file input makes them: the AckRef as data, one function that acknowledges through it.
class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::OpenWithConfiguration(dir_.path(), {});
    ASSERT_TRUE(opened.ok());
    db_ = std::move(*opened);
    ack_db_ = *db::NewAckDB(*db_, std::chrono::hours(1), clock_);
    tracker_ =
        std::make_shared<AckTracker>(ack_db_, id_, "/var/log/a.log", clock_, core::log::WithPrefix("t - "));
    ASSERT_TRUE(tracker_->Reset(0, 0, false, true).ok());
  }

  EventPtr Read(int64_t end, std::string ack_id = "file/1") {
    static const auto func = std::make_shared<const AckFunc>([](const std::any& data) {
      const AckRef* ref = std::any_cast<AckRef>(&data);
      ref->node()->tracker->Ack(*ref->node());
    });
    return NewEventAck(core::Time{}, {}, nullptr, {}, "line\n", std::any(tracker_->Track(end)), func,
                       std::move(ack_id));
  }
  int64_t Stored() { return ack_db_->GetPos(id_).Pos; }

  testing::TempDir dir_;
  core::ManualClock clock_;
  std::unique_ptr<database::DB> db_;
  std::shared_ptr<db::AckDB> ack_db_;
  const FileID id_{1, 2, 3};
  std::shared_ptr<AckTracker> tracker_;
};

TEST_F(TrackerTest, StoresTheEndOfTheLongestDoneRun) {
  EventPtr e1 = Read(10), e2 = Read(20), e3 = Read(30);
  e2->Ack();  // dropped by a pipe while e1 waits in the output
  EXPECT_EQ(tracker_->Committed(), 0);
  e1->Ack();
  EXPECT_EQ(tracker_->Committed(), 20);
  EXPECT_EQ(Stored(), 20);
  e1->Ack();  // repeated
  EXPECT_EQ(tracker_->Committed(), 20);
  e3->Ack();
  EXPECT_EQ(tracker_->Committed(), 30);
}

TEST_F(TrackerTest, AnOutputBatchAcknowledgesItsLastEventPerStream) {
  // The output keeps one acknowledgement per stream, the later event's replacing the earlier one's.
  std::map<std::string, Acknowledgement> batch;
  std::vector<EventPtr> queued;
  for (int i = 1; i <= 5; i++) queued.push_back(Read(i * 10, i % 2 ? "file/1/stdout" : "file/1/stderr"));
  EventPtr later = Read(60, "file/1/stdout");  // still in the queue, not in the batch
  for (EventPtr& e : queued) {
    batch[e->AckID] = e->GetAckFunc();
    e.reset();
  }
  EXPECT_EQ(tracker_->Committed(), 0);
  for (auto& [id, ack] : batch) ack();
  batch.clear();
  EXPECT_EQ(tracker_->Committed(), 50);
  later->Ack();
  EXPECT_EQ(tracker_->Committed(), 60);
}

TEST_F(TrackerTest, AJoinedEventCarriesWhatItJoined) {
  // stdout a1 is held by its join; stderr b passes and is delivered; a2 is joined to a1.
  EventPtr a1 = Read(10, "s"), b = Read(20, "e"), a2 = Read(30, "s"), c = Read(40, "e");
  b->Ack();
  a1->CopyAckFrom(*a2);
  a2.reset();
  EXPECT_EQ(tracker_->Committed(), 0) << "the joined event is not delivered yet";
  c->Ack();
  EXPECT_EQ(tracker_->Committed(), 0);
  a1->Ack();
  EXPECT_EQ(tracker_->Committed(), 40);
}

TEST_F(TrackerTest, AnEventLostWithoutAcknowledgementHoldsThePosition) {
  EventPtr e1 = Read(10), e2 = Read(20), e3 = Read(30);
  e1->Ack();
  e2.reset();  // an output gave up its batch
  e3->Ack();
  EXPECT_EQ(tracker_->Committed(), 10);
  e3.reset();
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

TEST_F(TrackerTest, AcknowledgementsOfTheContentBeforeARestartAreIgnored) {
  EventPtr old = Read(500);
  ASSERT_TRUE(tracker_->Reset(0, 0, /*next_generation=*/true, /*save=*/true).ok());
  EXPECT_EQ(tracker_->Generation(), 1u);
  old->Ack();
  EXPECT_EQ(tracker_->Committed(), 0);
  EXPECT_EQ(Stored(), 0);
  EventPtr fresh = Read(7);
  fresh->Ack();
  EXPECT_EQ(Stored(), 7);
}

TEST_F(TrackerTest, APositionBeforeARestartIsNeverSavedAfterIt) {
  // Acknowledgements of the old content race with the restart; once the restart returned, only positions
  // of the new content may be stored.
  tracker_->Retire();  // every acknowledgement saves
  for (int round = 0; round < 200; round++) {
    std::vector<EventPtr> old;
    for (int i = 1; i <= 20; i++) old.push_back(Read(1000 + i));
    std::thread output([&] {
      for (EventPtr& e : old) e->Ack();
    });
    ASSERT_TRUE(tracker_->Reset(0, 0, true, true).ok());
    output.join();
    ASSERT_EQ(Stored(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace fernwick::pipeline::input::file::input
