// RecordingOutput: the output of pipeline tests. It records the message, source, time and context of every
// event it is given and counts its calls. An acknowledging one (Acknowledging()) acknowledges each event, as
// an output does once it has delivered it, and keeps the event; the other lets each event go once it is
// recorded. Made with make_shared it is its own builder too, for registering with an output factory.
//
//   auto output = testing::RecordingOutput::Acknowledging();
//   factory->Register("splunk", output);
//   ...
//   ASSERT_TRUE(Eventually([&] { return output->published() == 2; }));
//   EXPECT_EQ(output->messages(), (std::vector<std::string>{"a", "b"}));
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "pipeline/pipe.h"
#include "testing/call_log.h"

namespace fernwick::testing {

class RecordingOutput : public pipeline::Output,
                        public pipeline::PipelineOutputBuilder,
                        public std::enable_shared_from_this<RecordingOutput> {
 public:
  // `calls` gets "output.flush(true)", "output.flush(false)" and "output.close"; Close returns `close_error`.
  explicit RecordingOutput(std::string name = "recording", CallLog* calls = nullptr,
                           core::Error close_error = {});
  static std::shared_ptr<RecordingOutput> Acknowledging(std::string name = "recording");

  // Itself; the object must be owned by a shared_ptr.
  core::Result<std::shared_ptr<pipeline::Output>> Build() override;

  void Flush(bool final) override;
  core::Error Initialize(const pipeline::Context& ctx) override;
  std::string_view Name() const override;
  void Publish(const pipeline::Context& ctx, pipeline::EventPtr event) override;
  core::Error Close() override;

  // While held, Publish waits, as it does on the full queue of a writer whose collector does not answer.
  void Hold();
  void Release();

  size_t published() const;
  std::vector<std::string> messages() const;
  // The messages of the events whose source is `source`.
  std::vector<std::string> messages_from(std::string_view source) const;
  // The time of the i-th event.
  core::Time TimeOf(size_t i) const;
  std::vector<pipeline::Context> contexts() const;
  // Whether an event an acknowledging output kept so far meets `pred`; safe while pipelines publish here.
  bool AnyEvent(const std::function<bool(const pipeline::Event&)>& pred) const;
  // The events an acknowledging output kept. Call only once the pipelines that publish here are closed.
  std::vector<pipeline::EventPtr>& events() FW_NO_THREAD_SAFETY_ANALYSIS { return events_; }
  // Forgets every event recorded so far, for a test that starts over with the same output.
  void Clear();

  int flushes() const { return flushes_.load(); }
  int final_flushes() const { return final_flushes_.load(); }
  int closes() const { return closes_.load(); }
  int initializes() const { return initializes_.load(); }

 private:
  struct Record {
    std::string message;
    std::string source;
    core::Time time;
    pipeline::Context context;
  };

  const std::string name_;
  CallLog* const calls_;
  const core::Error close_error_;
  bool acknowledge_ = false;
  mutable core::Mutex mu_;
  std::condition_variable released_;
  bool held_ FW_GUARDED_BY(mu_) = false;
  std::vector<Record> records_ FW_GUARDED_BY(mu_);
  std::vector<pipeline::EventPtr> events_ FW_GUARDED_BY(mu_);
  std::atomic<int> flushes_{0}, final_flushes_{0}, closes_{0}, initializes_{0};
};

}  // namespace fernwick::testing
