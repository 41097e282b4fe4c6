/*
 * Publish turns each event into a Record under mu_, and the reading methods copy out of those
 * records under the same mutex, so a test can read while pipelines publish. Hold and Release steer
 * Publish through held_ and the condition variable released_. The call counters are atomics and
 * need no lock.
 */
#include "testing/recording_output.h"

#include <utility>

namespace fernwick::testing {

RecordingOutput::RecordingOutput(std::string name, CallLog* calls, core::Error close_error)
    : name_(std::move(name)), calls_(calls), close_error_(std::move(close_error)) {}

std::shared_ptr<RecordingOutput> RecordingOutput::Acknowledging(std::string name) {
  // The flag is a plain bool, so it is set here, before the object is handed to anyone who could
  // publish.
  auto output = std::make_shared<RecordingOutput>(std::move(name));
  output->acknowledge_ = true;
  return output;
}

core::Result<std::shared_ptr<pipeline::Output>> RecordingOutput::Build() {
  // Every call hands out this same object, so pipelines built from it record into one place.
  // Without an owning shared_ptr, shared_from_this throws std::bad_weak_ptr.
  return std::shared_ptr<pipeline::Output>(shared_from_this());
}

void RecordingOutput::Flush(bool final) {
  if (calls_) calls_->Add(final ? "output.flush(true)" : "output.flush(false)");
  (final ? final_flushes_ : flushes_)++;
}

core::Error RecordingOutput::Initialize(const pipeline::Context&) {
  initializes_++;
  return {};
}

std::string_view RecordingOutput::Name() const { return name_; }

void RecordingOutput::Publish(const pipeline::Context& ctx, pipeline::EventPtr event) {
  {
    // This scope ends before Ack, so whatever Ack runs does not find mu_ locked.
    core::MutexLock lock(mu_);
    released_.wait(lock.unique(), [this]() FW_NO_THREAD_SAFETY_ANALYSIS { return !held_; });
  }
  // Acknowledging comes before recording: once published() counts an event, its Ack has returned.
  if (acknowledge_) event->Ack();
  core::MutexLock lock(mu_);
  records_.push_back(Record{std::string(event->Message.view()), event->Annotations().Source, event->Time, ctx});
  if (acknowledge_) events_.push_back(std::move(event));
}

void RecordingOutput::Hold() {
  core::MutexLock lock(mu_);
  held_ = true;
}

void RecordingOutput::Release() {
  {
    core::MutexLock lock(mu_);
    held_ = false;
  }
  released_.notify_all();
}

core::Error RecordingOutput::Close() {
  if (calls_) calls_->Add("output.close");
  closes_++;
  return close_error_;
}

size_t RecordingOutput::published() const {
  core::MutexLock lock(mu_);
  return records_.size();
}

std::vector<std::string> RecordingOutput::messages() const {
  core::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const Record& r : records_) out.push_back(r.message);
  return out;
}

bool RecordingOutput::AnyEvent(const std::function<bool(const pipeline::Event&)>& pred) const {
  core::MutexLock lock(mu_);
  for (const pipeline::EventPtr& e : events_) {
    // pred runs with mu_ held, so it must not call methods of this output that lock it.
    if (pred(*e)) return true;
  }
  return false;
}

std::vector<std::string> RecordingOutput::messages_from(std::string_view source) const {
  core::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const Record& r : records_) {
    if (r.source == source) out.push_back(r.message);
  }
  return out;
}

void RecordingOutput::Clear() {
  core::MutexLock lock(mu_);
  // Counters and held_ keep their values.
  records_.clear();
  events_.clear();
}

core::Time RecordingOutput::TimeOf(size_t i) const {
  core::MutexLock lock(mu_);
  // at() throws std::out_of_range for an event not recorded yet.
  return records_.at(i).time;
}

std::vector<pipeline::Context> RecordingOutput::contexts() const {
  core::MutexLock lock(mu_);
  std::vector<pipeline::Context> out;
  for (const Record& r : records_) out.push_back(r.context);
  return out;
}

}  // namespace fernwick::testing
