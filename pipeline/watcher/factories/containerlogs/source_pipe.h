// The container-log source pipe: gives every event the routing of its own stream. A stdout event's
// annotations are replaced whole (Output included) by StdOutAnnotations, a stderr event's by
// StdErrAnnotations; an event that can be acknowledged also gets its stream appended to its acknowledgement
// id ("file/1/2/3" becomes "file/1/2/3stdout"). Events of neither stream pass unchanged.
//
// Both streams of a file keep one position: the acknowledgement stays with the file's origin, so a stored
// position never passes an event that one stream still holds (a join) while the other stream moves on.
#pragma once

#include <string>

#include "pipeline/event_annotations.h"
#include "pipeline/origin_router.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::watcher::factories::containerlogs {

class SourcePipe final : public Pipe {
 public:
  SourcePipe(std::string field, EventAnnotations stdout_annotations, EventAnnotations stderr_annotations)
      : Field(std::move(field)),
        StdOutAnnotations(std::move(stdout_annotations)),
        StdErrAnnotations(std::move(stderr_annotations)) {}

  core::Error Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return {};
  }
  std::string_view Name() const override { return "source_pipe"; }
  core::Result<EventPtr> Next(const Context& ctx, Source& source) override;

  const std::string Field;
  const EventAnnotations StdOutAnnotations;
  const EventAnnotations StdErrAnnotations;

 private:
  // By stream (stdout, stderr) and by whether the event can be acknowledged.
  OriginRouter routes_[2][2];
};

}  // namespace fernwick::pipeline::watcher::factories::containerlogs
