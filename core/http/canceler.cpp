#include "core/http/canceler.h"

#include <fmt/format.h>

namespace fernwick::core::http {
namespace {

// A canceler that the wakes of two others cancel, until it goes.
struct FollowingTwo {
  Canceler own;
  std::shared_ptr<Canceler> a;
  std::shared_ptr<Canceler> b;
  uint64_t from_a = 0;
  uint64_t from_b = 0;

  ~FollowingTwo() {
    a->Detach(from_a);
    b->Detach(from_b);
  }
};

}  // namespace

std::shared_ptr<Canceler> Canceler::Either(std::shared_ptr<Canceler> a, std::shared_ptr<Canceler> b) {
  if (a == nullptr) return b;
  if (b == nullptr || a == b) return a;
  auto linked = std::make_shared<FollowingTwo>();
  linked->a = std::move(a);
  linked->b = std::move(b);
  Canceler* own = &linked->own;
  // A wake runs under its canceler's lock and takes only `own`'s: no lock is ever taken the other way.
  linked->from_a = linked->a->Attach([own] { own->Cancel(); });
  linked->from_b = linked->b->Attach([own] { own->Cancel(); });
  if (linked->from_a == 0 || linked->from_b == 0) own->Cancel();  // one of them fired already
  return std::shared_ptr<Canceler>(std::move(linked), own);
}

void Canceler::Cancel() {
  MutexLock lock(mu_);
  if (canceled_.exchange(true, std::memory_order_acq_rel)) return;
  // Under the lock, so that a request that detaches has seen its wake finish before it goes.
  for (auto& [id, wake] : wakes_) wake();
  wakes_.clear();
}

uint64_t Canceler::Attach(std::function<void()> wake) {
  MutexLock lock(mu_);
  if (canceled()) return 0;
  const uint64_t id = next_++;
  wakes_.emplace(id, std::move(wake));
  return id;
}

void Canceler::Detach(uint64_t registration) {
  if (registration == 0) return;
  MutexLock lock(mu_);
  wakes_.erase(registration);
}

Error CanceledError(std::string_view op) {
  return Error(fmt::format("{}: request canceled", op), ErrorKind::kCanceled);
}

}  // namespace fernwick::core::http
