// AckTracker: which lines of one file are delivered, and the position that may be stored for it.
//
// The stored position of a file must never pass a line that is not yet delivered, or a crash loses that
// line. Acknowledgements do not arrive in reading order: pipes acknowledge the events they drop at once,
// while earlier events still wait in an output; a join pipe holds events; per-stream and per-index paths
// deliver independently. So every event handed out is tracked by its end offset, and the position stored
// is the end of the longest run of events, from the last stored position on, that are all done.
//
// An event is done when it was acknowledged, or when it was absorbed into a later event that is done. The
// stages after the input absorb events in two ways, and both hand the absorbed event's acknowledgement over
// to a later event of the same file: a join pipe gives the merged event the acknowledgement of the last
// event merged into it, and an output acknowledges only the last event of each stream in a batch. Each
// event's acknowledgement data is an AckRef, a counted reference to its AckNode. An AckRef copied on a task
// and, right after, the last reference of an earlier event of the same file released on that task without
// an acknowledgement is exactly that hand-over, and the earlier event becomes absorbed into the copied one.
// An event whose last reference goes without an acknowledgement and without a hand-over was discarded (an
// output that gave up its batch): it never counts as done, and its file is read again from before it after
// a restart.
//
// Positions are saved to the AckDB at most once per save interval while acknowledgements stream in; the
// input saves what is left when it runs out of data, and once retired every change is saved at once.
// Saves of one file are serialised, each writing the latest state, so a position of the content before a
// truncation is never written after the position of the new content.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/log/log.h"
#include "core/mutex.h"
#include "pipeline/input/file/db/ackdb.h"
#include "pipeline/input/file/file.h"

namespace fernwick::pipeline::input::file::input {

class AckTracker;

struct AckNode {
  std::atomic<int32_t> refs{1};
  std::atomic<bool> acked{false};
  uint32_t generation = 0;
  uint64_t seq = 0;
  int64_t end = 0;
  std::shared_ptr<AckTracker> tracker;  // while references exist
  // Set when the last reference went without an acknowledgement; the tracker takes the node then.
  bool absorbed = false;
  uint64_t absorber = 0;
  AckNode* next_released = nullptr;
};

// The acknowledgement data of a file event: one pointer, so std::any keeps it in place.
class AckRef {
 public:
  AckRef() = default;
  explicit AckRef(AckNode* node) : node_(node) {}
  AckRef(const AckRef& other);
  AckRef(AckRef&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
  AckRef& operator=(const AckRef& other);
  AckRef& operator=(AckRef&& other) noexcept;
  ~AckRef() { Release(); }

  AckNode* node() const { return node_; }

 private:
  void Release();
  AckNode* node_ = nullptr;
};

class AckTracker : public std::enable_shared_from_this<AckTracker> {
 public:
  // How long acknowledgements may collect before their position is saved.
  static constexpr core::Duration kSaveInterval = std::chrono::milliseconds(100);

  AckTracker(std::shared_ptr<db::AckDB> db, FileID id, std::string path, core::Clock& clock,
             core::log::Logger log);
  ~AckTracker();

  // Pipeline task: the acknowledgement data of a new event that ends at `end`.
  AckRef Track(int64_t end);
  // Pipeline task: forgets the events handed out so far and continues from `pos` with `checksum`. With
  // `next_generation` (the file was restarted) their acknowledgements are ignored from now on. With `save`,
  // the point is saved at once and the save's failure returned.
  core::Error Reset(int64_t pos, uint64_t checksum, bool next_generation, bool save);

  // The acknowledgement function of the file's events.
  void Ack(AckNode& node);

  // The end of the done run: the position to store.
  int64_t Committed() const { return committed_.load(std::memory_order_acquire); }
  uint32_t Generation() const { return generation_.load(std::memory_order_acquire); }
  uint64_t Checksum() const { return checksum_.load(std::memory_order_acquire); }
  void SetChecksum(uint64_t checksum) { checksum_.store(checksum, std::memory_order_release); }

  // Takes in the events released without acknowledgement since the last acknowledgement and moves the
  // position over what is done. Acknowledgements do this themselves; the input calls it when it is idle.
  void Settle();
  // Saves a position that changed since the last save: always with `force`, else when the save interval
  // has passed.
  void Save(bool force);
  // The input is done reading: saves what is pending, and from now on every change at once.
  void Retire();

  const FileID& id() const { return id_; }
  const std::string& path() const { return path_; }

 private:
  friend class AckRef;
  enum class Status : uint8_t { kAlive, kAcked, kAbsorbed, kDiscarded };
  struct Entry {
    int64_t end;
    uint64_t absorber;  // for kAbsorbed: the seq that took its acknowledgement
    Status status;
  };

  // The last reference of a node went without an acknowledgement: the tracker takes the node.
  void Released(AckNode* node);
  void ApplyReleased() FW_REQUIRES(mu_);
  // Whether the entry at `index` is done, shortening absorber chains on the way.
  bool Done(size_t index) FW_REQUIRES(mu_);
  // Moves the committed position over the done run; returns whether it moved.
  bool Advance() FW_REQUIRES(mu_);
  // After an acknowledgement or a release moved the position: saves when that is due.
  void SaveIfDue();
  core::Error SaveNow();

  const std::shared_ptr<db::AckDB> db_;
  const FileID id_;
  const std::string path_;
  core::Clock& clock_;
  core::log::Logger log_;

  std::atomic<int64_t> committed_{0};
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint64_t> checksum_{0};
  std::atomic<bool> retired_{false};

  // The output's task pushes a node here for nearly every event, while the pipeline task locks `mu_` for
  // every event it reads: they live on cache lines of their own, or each would stall the other.
  alignas(64) std::atomic<AckNode*> released_{nullptr};  // nodes not yet taken in by ApplyReleased
  alignas(
      64) core::Mutex save_mu_;  // held through a save, so that saves of this file never overtake each other
  mutable core::Mutex mu_;
  std::deque<Entry> entries_ FW_GUARDED_BY(mu_);
  uint64_t base_seq_ FW_GUARDED_BY(mu_) = 0;  // seq of entries_.front()
  bool dirty_ FW_GUARDED_BY(mu_) = false;     // committed or checksum changed since the last save
  core::Duration last_save_ FW_GUARDED_BY(mu_){};
  bool saved_once_ FW_GUARDED_BY(mu_) = false;
};

}  // namespace fernwick::pipeline::input::file::input
