#include "pipeline/input/file/input/ack_tracker.h"

#include <utility>

namespace fernwick::pipeline::input::file::input {

namespace {

// The AckRef copied last on this task and not yet followed by a last release: the candidate that took over
// the acknowledgement of the next event released here without one.
struct HandOver {
  const AckTracker* tracker = nullptr;
  uint32_t generation = 0;
  uint64_t seq = 0;
};
thread_local HandOver last_copy;

}  // namespace

AckRef::AckRef(const AckRef& other) : node_(other.node_) {
  if (node_ == nullptr) return;
  node_->refs.fetch_add(1, std::memory_order_relaxed);
  last_copy = {node_->tracker.get(), node_->generation, node_->seq};
}

AckRef& AckRef::operator=(const AckRef& other) {
  if (this != &other) *this = AckRef(other);
  return *this;
}

AckRef& AckRef::operator=(AckRef&& other) noexcept {
  if (this != &other) {
    Release();
    node_ = std::exchange(other.node_, nullptr);
  }
  return *this;
}

void AckRef::Release() {
  AckNode* node = std::exchange(node_, nullptr);
  if (node == nullptr || node->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const HandOver copied = std::exchange(last_copy, HandOver{});
  if (node->acked.load(std::memory_order_acquire)) {
    delete node;
    return;
  }
  node->absorbed = copied.tracker == node->tracker.get() && copied.generation == node->generation &&
                   copied.seq > node->seq;
  node->absorber = copied.seq;
  // The node goes to its tracker, which may go with this last reference: nothing touches it after that.
  std::shared_ptr<AckTracker> tracker = std::move(node->tracker);
  tracker->Released(node);
}

AckTracker::AckTracker(std::shared_ptr<db::AckDB> db, FileID id, std::string path, core::Clock& clock,
                       core::log::Logger log)
    : db_(std::move(db)), id_(id), path_(std::move(path)), clock_(clock), log_(std::move(log)) {}

AckTracker::~AckTracker() {
  for (AckNode* n = released_.exchange(nullptr, std::memory_order_acquire); n != nullptr;) {
    AckNode* next = n->next_released;
    delete n;
    n = next;
  }
}

AckRef AckTracker::Track(int64_t end) {
  auto* node = new AckNode;
  node->end = end;
  node->tracker = shared_from_this();
  core::MutexLock lock(mu_);
  node->generation = generation_.load(std::memory_order_relaxed);
  node->seq = base_seq_ + entries_.size();
  entries_.push_back(Entry{end, 0, Status::kAlive});
  // Released nodes wait for the next acknowledgement; while none comes, they are taken in here now and then.
  if ((node->seq & 1023) == 0) ApplyReleased();
  return AckRef(node);
}

core::Error AckTracker::Reset(int64_t pos, uint64_t checksum, bool next_generation, bool save) {
  core::MutexLock save_lock(save_mu_);
  {
    core::MutexLock lock(mu_);
    ApplyReleased();
    base_seq_ += entries_.size();
    entries_.clear();
    if (next_generation) generation_.fetch_add(1, std::memory_order_acq_rel);
    committed_.store(pos, std::memory_order_release);
    checksum_.store(checksum, std::memory_order_release);
    dirty_ = false;
  }
  if (!save) return {};
  core::Error err = db_->SavePos(id_, path_, {pos, checksum});
  if (!err.ok()) {
    core::MutexLock lock(mu_);
    dirty_ = true;
  }
  return err;
}

void AckTracker::Ack(AckNode& node) {
  if (node.acked.exchange(true, std::memory_order_acq_rel)) {
    log_.Debug().Printf("Ignoring ack={}, truncateIndex={}, current ackPod = {}, current truncateIndex = {}",
                        node.end, node.generation, Committed(), Generation());
    return;
  }
  bool moved = false;
  {
    core::MutexLock lock(mu_);
    const uint32_t generation = generation_.load(std::memory_order_relaxed);
    if (node.generation != generation || node.seq < base_seq_) {
      log_.Debug().Printf(
          "Ignoring ack={}, truncateIndex={}, current ackPod = {}, current truncateIndex = {}", node.end,
          node.generation, Committed(), generation);
      return;
    }
    ApplyReleased();
    entries_[node.seq - base_seq_].status = Status::kAcked;
    moved = Advance();
  }
  if (moved) SaveIfDue();
}

void AckTracker::Released(AckNode* node) {
  // Pushed without the lock: an output releases one event for every event it takes.
  AckNode* head = released_.load(std::memory_order_relaxed);
  do {
    node->next_released = head;
  } while (
      !released_.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
}

void AckTracker::ApplyReleased() {
  const uint32_t generation = generation_.load(std::memory_order_relaxed);
  for (AckNode* n = released_.exchange(nullptr, std::memory_order_acquire); n != nullptr;) {
    AckNode* next = n->next_released;
    const uint64_t end_seq = base_seq_ + entries_.size();
    if (n->generation == generation && n->seq >= base_seq_ && n->seq < end_seq) {
      Entry& entry = entries_[n->seq - base_seq_];
      if (n->absorbed && n->absorber < end_seq) {
        entry.status = Status::kAbsorbed;
        entry.absorber = n->absorber;
      } else {
        entry.status = Status::kDiscarded;
        log_.Debug().Printf("event ending at pos={} was dropped without acknowledgement", n->end);
      }
    }
    delete n;
    n = next;
  }
}

void AckTracker::Settle() {
  bool moved = false;
  {
    core::MutexLock lock(mu_);
    ApplyReleased();
    moved = Advance();
  }
  if (moved) SaveIfDue();
}

bool AckTracker::Done(size_t index) {
  size_t terminal = index;
  while (entries_[terminal].status == Status::kAbsorbed) terminal = entries_[terminal].absorber - base_seq_;
  const bool done = entries_[terminal].status == Status::kAcked;
  // Every entry on the way shares the terminal's fate: point it there, or mark it done.
  for (size_t i = index; i != terminal;) {
    Entry& entry = entries_[i];
    const size_t next = entry.absorber - base_seq_;
    if (done) {
      entry.status = Status::kAcked;
    } else {
      entry.absorber = base_seq_ + terminal;
    }
    i = next;
  }
  return done;
}

bool AckTracker::Advance() {
  bool moved = false;
  int64_t committed = 0;
  while (!entries_.empty() && Done(0)) {
    committed = entries_.front().end;
    entries_.pop_front();
    base_seq_++;
    moved = true;
  }
  if (moved) {
    committed_.store(committed, std::memory_order_release);
    dirty_ = true;
  }
  return moved;
}

void AckTracker::SaveIfDue() {
  if (!retired_.load(std::memory_order_acquire)) {
    core::MutexLock lock(mu_);
    if (saved_once_ && clock_.Monotonic() - last_save_ < kSaveInterval) return;
  }
  (void)SaveNow();  // logged there, and the position stays dirty for the next save
}

void AckTracker::Save(bool force) {
  if (!force) {
    core::MutexLock lock(mu_);
    if (!dirty_ || (saved_once_ && clock_.Monotonic() - last_save_ < kSaveInterval)) return;
  }
  (void)SaveNow();  // logged there, and the position stays dirty for the next save
}

core::Error AckTracker::SaveNow() {
  core::MutexLock save_lock(save_mu_);
  db::FileAckPoint point;
  {
    core::MutexLock lock(mu_);
    if (!dirty_) return {};
    point = {committed_.load(std::memory_order_relaxed), checksum_.load(std::memory_order_relaxed)};
    dirty_ = false;
    last_save_ = clock_.Monotonic();
    saved_once_ = true;
  }
  core::Error err = db_->SavePos(id_, path_, point);
  if (!err.ok()) {
    log_.Warn().Printf("Failed to save pos={} to ack database file={}. {}", point.Pos, path_, err);
    core::MutexLock lock(mu_);
    dirty_ = true;
  }
  return err;
}

void AckTracker::Retire() {
  retired_.store(true, std::memory_order_release);
  Settle();
  (void)SaveNow();  // logged there; a retired file has no later save to retry with
}

}  // namespace fernwick::pipeline::input::file::input
