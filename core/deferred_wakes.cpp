/*
 * Keeps the noted wakes in thread-local state, so no lock guards them and a scope affects only its
 * own thread. Defer collects distinct targets, and Flush notifies them and resets the round.
 */
#include "core/deferred_wakes.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace fernwick::core {
namespace {

constexpr auto kDueAfter = std::chrono::milliseconds(1);
constexpr int kDueAfterPushes = 256;

struct Noted {
  bool open = false;
  int pushes = 0;
  std::chrono::steady_clock::time_point first;
  std::vector<std::shared_ptr<WakeTarget>> targets;  // a few at most: the consumers a worker feeds
};

thread_local Noted noted;

}  // namespace

// owner_ is set before the body opens the scope, so a nested scope sees it open and its destructor
// leaves it alone.
DeferredWakes::DeferredWakes() : owner_(!noted.open) { noted.open = true; }

DeferredWakes::~DeferredWakes() {
  if (!owner_) return;
  Flush();
  noted.open = false;
}

bool DeferredWakes::Defer(const std::shared_ptr<WakeTarget>& target) {
  if (!noted.open) return false;
  // Only the first target of a round sets the time, which therefore measures the oldest wake.
  if (noted.targets.empty()) noted.first = std::chrono::steady_clock::now();
  if (std::find(noted.targets.begin(), noted.targets.end(), target) == noted.targets.end()) {
    noted.targets.push_back(target);
  }
  // Repeated pushes to one target count too.
  if (++noted.pushes >= kDueAfterPushes) Flush();
  return true;
}

void DeferredWakes::Flush() {
  for (const auto& t : noted.targets) t->cv.notify_all();
  noted.targets.clear();
  noted.pushes = 0;
}

void DeferredWakes::FlushIfDue() {
  if (!noted.targets.empty() && std::chrono::steady_clock::now() - noted.first >= kDueAfter) Flush();
}

bool DeferredWakes::Pending() { return !noted.targets.empty(); }

namespace {
thread_local bool room_waited = false;
}  // namespace

void DeferredWakes::NoteRoomWait() { room_waited = true; }
bool DeferredWakes::TakeRoomWait() { return std::exchange(room_waited, false); }

}  // namespace fernwick::core
