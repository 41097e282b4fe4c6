// Inputs, pipes and outputs for the tests of pipelines and outputs: scripted answers, and a journal that
// records what was called in which order.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/timelayout.h"
#include "pipeline/event.h"
#include "pipeline/pipe.h"
#include "pipeline/pipeline.h"

namespace fernwick::pipeline::fakes {

// Polls `done` in real time until it holds or a generous limit passes; returns whether it held.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Sets the number of pipeline threads for a test, and gives the default back after it.
class PoolSize {
 public:
  explicit PoolSize(int threads) { SetPipelineThreads(threads); }
  ~PoolSize() { SetPipelineThreads(0); }
  PoolSize(const PoolSize&) = delete;
  PoolSize& operator=(const PoolSize&) = delete;
};

// What happened, in order, across tasks.
class Journal {
 public:
  void Add(std::string entry) {
    core::MutexLock lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    core::MutexLock lock(mu_);
    return entries_;
  }

 private:
  mutable core::Mutex mu_;
  std::vector<std::string> entries_ FW_GUARDED_BY(mu_);
};

inline EventPtr TextEvent(std::string text) {
  return NewEvent(core::Time{}, {}, nullptr, EventFields(), MessageBytes(std::move(text)));
}

// The error tags pipes added to the event.
inline std::vector<std::string> ErrorTags(const Event& e) {
  const FieldValue* v = e.Fields.Find(kErrorsField);
  return v && v->texts() ? *v->texts() : std::vector<std::string>{};
}

// The moment an RFC 3339 text names; tests write their moments this way.
inline core::Time At(std::string_view rfc3339) { return core::ParseRFC3339(rfc3339).value(); }

// Answers Next with what was pushed, in order, then "no data". Like an input, once it answers "exhausted"
// it stays exhausted. What was never read was never delivered: it is given up.
class QueueSource : public Source {
 public:
  QueueSource() = default;
  QueueSource(const QueueSource&) = delete;
  QueueSource& operator=(const QueueSource&) = delete;
  ~QueueSource() override {
    for (core::Result<EventPtr>& answer : answers_) {
      if (answer.ok() && *answer) (*answer)->GiveUpAck();
    }
  }
  QueueSource& Push(EventPtr event) {
    answers_.emplace_back(std::move(event));
    return *this;
  }
  QueueSource& Push(core::Error error) {
    answers_.emplace_back(std::move(error));
    return *this;
  }
  core::Result<EventPtr> Next(const Context&) override {
    reads_++;
    if (answers_.empty()) return core::Error::NoData();
    const core::Result<EventPtr>& front = answers_.front();
    if (!front.ok() && front.error().Is(core::ErrorKind::kExhausted)) return front.error();
    core::Result<EventPtr> r = std::move(answers_.front());
    answers_.pop_front();
    return r;
  }
  size_t pending() const { return answers_.size(); }
  int reads() const { return reads_; }

 private:
  std::deque<core::Result<EventPtr>> answers_;
  int reads_ = 0;
};

// Makes events whose acknowledgement records their number; safe to acknowledge from any task.
class AckLog {
 public:
  AckLog()
      : acked_(std::make_shared<Record>()),
        origin_(NewAckFuncOrigin({}, nullptr, "stream", [acked = acked_](const AckData& position) {
          core::MutexLock lock(acked->mu);
          acked->numbers.push_back(*position.get<int>());
        })) {}

  EventPtr Make(int number, std::string message, core::Time time = core::Time{}) const {
    return NewEventAck(time, origin_, EventFields(), MessageBytes(std::move(message)), AckData(number));
  }
  // The numbers acknowledged so far, in order.
  std::vector<int> Acked() const {
    core::MutexLock lock(acked_->mu);
    return acked_->numbers;
  }

 private:
  struct Record {
    mutable core::Mutex mu;
    std::vector<int> numbers FW_GUARDED_BY(mu);
  };
  std::shared_ptr<Record> acked_;
  OriginRef origin_;
};

// An input whose every answer comes from a function of the context and the call's number (from 0).
class ScriptedInput : public Input {
 public:
  using Script = std::function<core::Result<EventPtr>(const Context&, int call)>;
  ScriptedInput(PipelineConfiguration conf, Script script, Journal* journal = nullptr)
      : conf_(std::make_shared<const PipelineConfiguration>(conf)),
        script_(std::move(script)),
        journal_(journal) {}

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    if (journal_) journal_->Add("input.initialize");
    return conf_;
  }
  std::string_view Name() const override { return "scripted"; }
  core::Result<EventPtr> Next(const Context& ctx) override { return script_(ctx, calls_++); }
  core::Error Close() override {
    if (journal_) journal_->Add("input.close");
    closes_++;
    return {};
  }

  int calls() const { return calls_.load(); }
  int closes() const { return closes_.load(); }

 private:
  std::shared_ptr<const PipelineConfiguration> conf_;
  Script script_;
  Journal* journal_;
  std::atomic<int> calls_{0};
  std::atomic<int> closes_{0};
};

// Appends its name to every message that passes; can be told to fail its Initialize.
class TaggingPipe : public Pipe {
 public:
  explicit TaggingPipe(std::string name, Journal* journal = nullptr, bool fail_initialize = false)
      : name_(std::move(name)), journal_(journal), fail_initialize_(fail_initialize) {}
  core::Error Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    if (journal_) journal_->Add(name_ + ".initialize");
    return fail_initialize_ ? core::Error(name_ + " cannot start") : core::Error();
  }
  std::string_view Name() const override { return name_; }
  core::Result<EventPtr> Next(const Context& ctx, Source& source) override {
    auto r = source.Next(ctx);
    if (r.ok()) (*r)->Message.mutable_string() += name_;
    return r;
  }
  core::Error Close() override {
    if (journal_) journal_->Add(name_ + ".close");
    return {};
  }

 private:
  std::string name_;
  Journal* journal_;
  bool fail_initialize_;
};

// Keeps what it is given.
class RecordingOutput : public Output {
 public:
  explicit RecordingOutput(std::string name = "recording", Journal* journal = nullptr,
                           core::Error close_error = {})
      : name_(std::move(name)), journal_(journal), close_error_(std::move(close_error)) {}

  void Flush(bool final) override {
    if (journal_) journal_->Add(final ? "output.flush(true)" : "output.flush(false)");
    (final ? final_flushes_ : flushes_)++;
  }
  core::Error Initialize(const Context&) override {
    initializes_++;
    return {};
  }
  std::string_view Name() const override { return name_; }
  void Publish(const Context& ctx, EventPtr event) override {
    core::MutexLock lock(mu_);
    messages_.emplace_back(event->Message.view());
    contexts_.push_back(ctx);
  }
  core::Error Close() override {
    if (journal_) journal_->Add("output.close");
    closes_++;
    return close_error_;
  }

  std::vector<std::string> messages() const {
    core::MutexLock lock(mu_);
    return messages_;
  }
  size_t published() const {
    core::MutexLock lock(mu_);
    return messages_.size();
  }
  std::vector<Context> contexts() const {
    core::MutexLock lock(mu_);
    return contexts_;
  }
  int final_flushes() const { return final_flushes_.load(); }
  int flushes() const { return flushes_.load(); }
  int closes() const { return closes_.load(); }
  int initializes() const { return initializes_.load(); }

 private:
  std::string name_;
  Journal* journal_;
  core::Error close_error_;
  mutable core::Mutex mu_;
  std::vector<std::string> messages_ FW_GUARDED_BY(mu_);
  std::vector<Context> contexts_ FW_GUARDED_BY(mu_);
  std::atomic<int> final_flushes_{0}, flushes_{0}, closes_{0}, initializes_{0};
};

// Acknowledges every event, as a delivering output does, and keeps it; its own builder, for registering
// with an output factory (made with make_shared).
class KeepingOutput final : public Output,
                            public PipelineOutputBuilder,
                            public std::enable_shared_from_this<KeepingOutput> {
 public:
  core::Result<std::shared_ptr<Output>> Build() override {
    return std::shared_ptr<Output>(shared_from_this());
  }
  void Flush(bool) override {}
  core::Error Initialize(const Context&) override { return {}; }
  std::string_view Name() const override { return "keeping"; }
  void Publish(const Context&, EventPtr event) override {
    event->Ack();
    core::MutexLock lock(mu_);
    events_.push_back(std::move(event));
  }
  core::Error Close() override { return {}; }

  size_t size() const {
    core::MutexLock lock(mu_);
    return events_.size();
  }
  std::vector<std::string> messages() const {
    core::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.emplace_back(e->Message.view());
    return out;
  }
  core::Time TimeOf(size_t i) const {
    core::MutexLock lock(mu_);
    return events_.at(i)->Time;
  }
  // Call only once the pipelines that publish here are closed.
  std::vector<EventPtr>& events() FW_NO_THREAD_SAFETY_ANALYSIS { return events_; }

 private:
  mutable core::Mutex mu_;
  std::vector<EventPtr> events_ FW_GUARDED_BY(mu_);
};

}  // namespace fernwick::pipeline::fakes
