#include "pipeline/watcher/factories/containerlogs/stream.h"

#include <utility>

#include "core/log/log.h"

namespace fernwick::pipeline::watcher::factories::containerlogs {
namespace {

// The look-ahead slot the stream pipe shares with the filters it reads through.
struct sourceResult {
  EventPtr e;
  core::Error err;    // success: none
  bool read = false;  // whether the current pass read from the source
};

// The source as one side sees it: the slot's event when it is of this side's stream, else "no data".
class filteredSource final : public Source {
 public:
  filteredSource(Source& source, Stream stream, sourceResult& result, std::string_view field)
      : source_(source), stream_(stream), result_(result), field_(field) {}

  core::Result<EventPtr> Next(const Context& ctx) override {
    if (!result_.e && result_.err.ok()) {
      result_.read = true;
      core::Result<EventPtr> r = source_.Next(ctx);
      if (r.ok()) {
        result_.e = std::move(*r);
      } else {
        result_.err = r.error();
      }
    }
    if (!result_.err.ok()) return result_.err;  // stays for the other side to see
    if (result_.e && StreamOf(*result_.e, field_) == stream_) return std::move(result_.e);
    return core::Error::NoData();
  }

 private:
  Source& source_;
  const Stream stream_;
  sourceResult& result_;
  const std::string_view field_;
};

void CloseSide(const char* stream, auto& side) {
  if (!side) return;
  if (core::Error err = side->Close(); !err.ok()) {
    core::log::Warn().Printf("failed to close {} pipe. {}", stream, err);
  }
}

class streamPipe final : public Pipe {
 public:
  streamPipe(std::string field, std::shared_ptr<Pipe> stdout_side, std::shared_ptr<Pipe> stderr_side)
      : field_(std::move(field)), stdout_(std::move(stdout_side)), stderr_(std::move(stderr_side)) {}

  // An event still in the slot (the pipeline closed without draining) was never delivered.
  ~streamPipe() override {
    if (result_.e) result_.e->GiveUpAck();
  }

  core::Error Close() override {
    CloseSide("stderr", stderr_);
    CloseSide("stdout", stdout_);
    return {};
  }
  // The pipes of the sides are built for this pipe alone and need no set-up.
  core::Error Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return {};
  }
  std::string_view Name() const override { return "stream_pipe"; }

  core::Result<EventPtr> Next(const Context& ctx, Source& source) override {
    while (true) {
      result_.read = false;
      core::Result<EventPtr> r = Side(ctx, source, Stream::kStdOut, stdout_.get());
      if (r.ok()) return r;
      r = Side(ctx, source, Stream::kStdErr, stderr_.get());
      if (r.ok()) return r;
      if (result_.e && StreamOf(*result_.e, field_) == Stream::kNone) return std::move(result_.e);
      if (!result_.err.ok()) return std::exchange(result_.err, core::Error());
      // Nothing came from the source in this pass, so another pass would only spin.
      if (!result_.read) return core::Error::NoData();
    }
  }

 private:
  core::Result<EventPtr> Side(const Context& ctx, Source& source, Stream stream, Pipe* pipe) {
    filteredSource filtered(source, stream, result_, field_);
    return pipe ? pipe->Next(ctx, filtered) : filtered.Next(ctx);
  }

  const std::string field_;
  const std::shared_ptr<Pipe> stdout_;
  const std::shared_ptr<Pipe> stderr_;
  sourceResult result_;
};

}  // namespace

Stream StreamOf(const Event& event, std::string_view field) {
  // The log-line parser keeps the stream with the event's origin, as a base field standing in for the
  // event's own (EventFields::WithTrailing); an own field of that name replaces it.
  const FieldValue* v = event.Fields.V.empty() ? nullptr : event.Fields.Find(field);
  if (v == nullptr && event.BaseFields() != nullptr) {
    const EventFields& base = *event.BaseFields();
    if (base.trailing() == field) v = base.Find(field);
  }
  const std::string* text = v ? v->text() : nullptr;
  if (text == nullptr) return Stream::kNone;
  if (*text == kStdOutName) return Stream::kStdOut;
  if (*text == kStdErrName) return Stream::kStdErr;
  return Stream::kNone;
}

core::Error StreamProcessor::Close() {
  CloseSide("stderr", StdErr);
  CloseSide("stdout", StdOut);
  return {};
}

void StreamProcessor::Process(Event& event) {
  switch (StreamOf(event, Field)) {
    case Stream::kStdOut:
      if (StdOut) StdOut->Process(event);
      return;
    case Stream::kStdErr:
      if (StdErr) StdErr->Process(event);
      return;
    case Stream::kNone:
      return;
  }
}

core::Result<std::shared_ptr<Pipe>> StreamPipeBuilder::Build() {
  std::shared_ptr<Pipe> out, err;
  if (StdOut) {
    FW_ASSIGN_OR_RETURN(out, StdOut->Build());
  }
  if (StdErr) {
    FW_ASSIGN_OR_RETURN(err, StdErr->Build());
  }
  return std::shared_ptr<Pipe>(std::make_shared<streamPipe>(Field, std::move(out), std::move(err)));
}

}  // namespace fernwick::pipeline::watcher::factories::containerlogs
