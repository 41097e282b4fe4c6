/*
 * Reads one event from the source and gives it an origin carrying its stream's annotations,
 * handing errors and events of neither stream straight back.
 */
#include "pipeline/watcher/factories/containerlogs/source_pipe.h"

#include "pipeline/watcher/factories/containerlogs/stream.h"

namespace fernwick::pipeline::watcher::factories::containerlogs {

core::Result<EventPtr> SourcePipe::Next(const Context& ctx, Source& source) {
  core::Result<EventPtr> r = source.Next(ctx);
  if (!r.ok()) return r;
  Event& event = **r;
  const Stream stream = StreamOf(event, Field);
  if (stream == Stream::kNone) return r;
  const bool out = stream == Stream::kStdOut;
  const bool ackable = event.CanAck();
  const EventAnnotations& annotations = out ? StdOutAnnotations : StdErrAnnotations;
  // What the callback makes depends on both the stream and ackable, so each pairing has a router
  // of its own.
  routes_[out ? 0 : 1][ackable ? 1 : 0].Route(event, [&](const OriginRef& from) {
    std::string ack_id = from->AckID();
    if (ackable) ack_id += out ? kStdOutName : kStdErrName;
    return NewRoutedOrigin(from, annotations, std::move(ack_id));
  });
  return r;
}

}  // namespace fernwick::pipeline::watcher::factories::containerlogs
