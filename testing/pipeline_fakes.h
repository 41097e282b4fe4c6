// Inputs and pipes for the tests of pipelines and outputs: scripted answers that note what was called, in
// order, in a CallLog. The recording output and the acknowledgement log are in testing/.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/timelayout.h"
#include "pipeline/event.h"
#include "pipeline/pipe.h"
#include "pipeline/pipeline.h"
#include "testing/call_log.h"
#include "testing/eventually.h"

namespace fernwick::pipeline::fakes {

using fernwick::testing::Eventually;

// Sets the number of pipeline threads for a test, and gives the default back after it.
class PoolSize {
 public:
  explicit PoolSize(int threads) { SetPipelineThreads(threads); }
  ~PoolSize() { SetPipelineThreads(0); }
  PoolSize(const PoolSize&) = delete;
  PoolSize& operator=(const PoolSize&) = delete;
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

// An input whose every answer comes from a function of the context and the call's number (from 0).
class ScriptedInput : public Input {
 public:
  using Script = std::function<core::Result<EventPtr>(const Context&, int call)>;
  ScriptedInput(PipelineConfiguration conf, Script script, fernwick::testing::CallLog* journal = nullptr)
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
  void Yielding() override { yields_++; }

  int calls() const { return calls_.load(); }
  int closes() const { return closes_.load(); }
  int yields() const { return yields_.load(); }

 private:
  std::shared_ptr<const PipelineConfiguration> conf_;
  Script script_;
  fernwick::testing::CallLog* journal_;
  std::atomic<int> calls_{0};
  std::atomic<int> closes_{0};
  std::atomic<int> yields_{0};
};

// Appends its name to every message that passes; can be told to fail its Initialize.
class TaggingPipe : public Pipe {
 public:
  explicit TaggingPipe(std::string name, fernwick::testing::CallLog* journal = nullptr,
                       bool fail_initialize = false)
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
  fernwick::testing::CallLog* journal_;
  bool fail_initialize_;
};

}  // namespace fernwick::pipeline::fakes
