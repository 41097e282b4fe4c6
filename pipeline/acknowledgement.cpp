/*
 * Settles the duty for a position with its origin, either as acknowledged or as given up, or moves
 * that duty to another object. A set origin_ is what marks a held duty, so settling and handing
 * over both clear it; a duty still held at destruction or overwrite goes to Lost(). Separately, a
 * thread-local pointer lets the outermost AckRound on a thread collect deferred work and finish it
 * when it closes.
 */
#include "pipeline/acknowledgement.h"

#include "core/contract/contract.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"

namespace fernwick::pipeline {
namespace {

core::metrics::Counter* LostCounter() {
  static core::metrics::Counter* counter = core::metrics::GetCounter("pipeline_lost_acknowledgements_count");
  return counter;
}

}  // namespace

Acknowledgement& Acknowledgement::operator=(Acknowledgement&& other) noexcept {
  if (this != &other) {
    // Overwriting would make the old duty vanish unnoticed, so it is reported before the fields
    // are replaced.
    if (origin_) Lost();
    origin_ = std::move(other.origin_);
    position_ = std::move(other.position_);
    riders_ = std::move(other.riders_);
    other.riders_.clear();
  }
  return *this;
}

void Acknowledgement::Run() {
  if (!origin_) return;
  // The origin leaves the member before the call, so a repeated Run or GiveUp finds nothing to
  // settle.
  const OriginRef origin = std::move(origin_);
  origin->Ack(position_);
  for (Acknowledgement& rider : riders_) rider.Run();
  riders_.clear();
}

void Acknowledgement::GiveUp() {
  if (!origin_) return;
  const OriginRef origin = std::move(origin_);
  origin->GiveUp(position_);
  for (Acknowledgement& rider : riders_) rider.GiveUp();
  riders_.clear();
}

void Acknowledgement::Absorb(Acknowledgement&& earlier) {
  if (&earlier == this || !earlier) return;
  if (!origin_) {
    *this = std::move(earlier);
    return;
  }
  if (earlier.origin_ == origin_) {
    origin_->HandOver(earlier.position_, position_);
    // The duty now lives in this position; clearing the origin keeps the destructor of earlier
    // from reporting a loss.
    earlier.origin_ = OriginRef();
    for (Acknowledgement& rider : earlier.riders_) riders_.push_back(std::move(rider));
    earlier.riders_.clear();
    return;
  }
  riders_.push_back(std::move(earlier));
}

void Acknowledgement::Lost() {
  LostCounter()->Increment();
  static std::atomic<bool> logged{false};
  // Every loss is counted, but only the first in the process is logged.
  if (!logged.exchange(true, std::memory_order_relaxed)) {
    core::log::Error().Printf(
        "an event of {} was dropped without acknowledgement or hand-over: its position cannot move on",
        origin_->AckID().empty() ? std::string_view("an input") : std::string_view(origin_->AckID()));
  }
#ifndef NDEBUG
  core::contract::Violated("an acknowledgement was dropped without being run, handed over or given up",
                           core::contract::SourceLocation::Current());
#endif
  // Settled as given up: nothing else may count it again.
  origin_ = OriginRef();
}

namespace {
thread_local AckRound* current_round = nullptr;
}  // namespace

AckRound::AckRound() : outer_(current_round) {
  // A nested round leaves the pointer alone, so Current() keeps returning the outermost one.
  if (outer_ == nullptr) current_round = this;
}

AckRound::~AckRound() {
  if (outer_ != nullptr) return;
  // Work finished here may settle more acknowledgements; those act at once.
  current_round = nullptr;
  for (auto& entry : work_) entry.second->Finish();
}

AckRound* AckRound::Current() { return current_round; }

AckRound::Deferred* AckRound::Find(const void* key) const {
  for (const auto& entry : work_) {
    if (entry.first == key) return entry.second.get();
  }
  return nullptr;
}

void AckRound::Add(const void* key, std::unique_ptr<Deferred> work) {
  work_.emplace_back(key, std::move(work));
}

int64_t LostAcknowledgements() { return LostCounter()->Get(); }

}  // namespace fernwick::pipeline
