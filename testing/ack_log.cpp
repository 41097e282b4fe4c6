#include "testing/ack_log.h"

#include <any>

#include "core/mutex.h"

namespace fernwick::testing {

struct AckLog::Record {
  mutable core::Mutex mu;
  std::vector<Entry> acked FW_GUARDED_BY(mu);
};

AckLog::AckLog() : record_(std::make_shared<Record>()) {}

std::shared_ptr<const pipeline::AckFunc> AckLog::Func(std::string stream) const {
  return std::make_shared<const pipeline::AckFunc>(
      [record = record_, stream = std::move(stream)](const std::any& data) {
        core::MutexLock lock(record->mu);
        record->acked.emplace_back(stream, std::any_cast<int>(data));
      });
}

pipeline::EventPtr AckLog::Make(int position, std::string message, core::Time time,
                                std::string stream) const {
  std::shared_ptr<const pipeline::AckFunc> func = Func(stream);
  return pipeline::NewEventAck(time, {}, nullptr, pipeline::EventFields(),
                               pipeline::MessageBytes(std::move(message)), position, std::move(func),
                               std::move(stream));
}

std::vector<AckLog::Entry> AckLog::acked() const {
  core::MutexLock lock(record_->mu);
  return record_->acked;
}

std::vector<int> AckLog::positions() const {
  std::vector<int> out;
  for (const Entry& e : acked()) out.push_back(e.second);
  return out;
}

size_t AckLog::size() const {
  core::MutexLock lock(record_->mu);
  return record_->acked.size();
}

}  // namespace fernwick::testing
