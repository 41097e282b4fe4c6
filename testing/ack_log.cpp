/*
 * Builds test events whose acknowledgement callbacks append to one shared, mutex-guarded record,
 * which the accessors read back under the same lock.
 */
#include "testing/ack_log.h"

namespace fernwick::testing {

struct AckLog::Record {
  mutable core::Mutex mu;
  std::vector<Entry> acked FW_GUARDED_BY(mu);
};

AckLog::AckLog() : record_(std::make_shared<Record>()) {}

const pipeline::OriginRef& AckLog::Origin(const std::string& stream) {
  core::MutexLock lock(origins_mu_);
  pipeline::OriginRef& origin = origins_[stream];
  if (!origin) {
    // Capturing a copy of the shared_ptr, not `this`, is what keeps the record alive for late
    // acknowledgements.
    origin = pipeline::NewAckFuncOrigin(
        {}, nullptr, stream, [record = record_, stream](const pipeline::AckData& position) {
          core::MutexLock record_lock(record->mu);
          record->acked.emplace_back(stream, *position.get<int>());
        });
  }
  // The reference stays valid after unlocking: map insertions don't move existing entries, and
  // none is erased or replaced once set.
  return origin;
}

pipeline::EventPtr AckLog::Make(int position, std::string message, core::Time time, const std::string& stream) {
  return pipeline::NewEventAck(time, Origin(stream), pipeline::EventFields(),
                               pipeline::MessageBytes(std::move(message)), pipeline::AckData(position));
}

std::vector<AckLog::Entry> AckLog::acked() const {
  core::MutexLock lock(record_->mu);
  return record_->acked;
}

std::vector<int> AckLog::positions() const {
  std::vector<int> out;
  // acked() returns a copy, so the loop walks one snapshot without holding the lock.
  for (const Entry& e : acked()) out.push_back(e.second);
  return out;
}

size_t AckLog::size() const {
  core::MutexLock lock(record_->mu);
  return record_->acked.size();
}

}  // namespace fernwick::testing
