/*
 * Feeds a source pipe stdout, stderr and unrouted events followed by an error, and checks which
 * annotations and acknowledgement id each event comes out with. Every event starts from one file
 * origin whose callback appends the acknowledged position to a shared vector, so positions can be
 * followed through the routed origins back to the file. The events are compared first and
 * acknowledged next, and the file's origin is dropped last to see how long a routed one lasts.
 */
#include "pipeline/watcher/factories/containerlogs/source_pipe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/pipeline_fakes.h"
#include "pipeline/watcher/factories/containerlogs/stream.h"

namespace fernwick::pipeline::watcher::factories::containerlogs {
namespace {

using ::testing::ElementsAre;

TEST(SourcePipe, EachStreamGetsItsOwnRoutingAndAcknowledgementId) {
  std::vector<int> acked;
  auto base = std::make_shared<EventFields>();
  base->V.emplace("container_name", "web");
  const EventAnnotations input{"/var/lib/docker/containers/abc/abc-json.log", "docker", "main", "node-1", ""};
  OriginRef file = NewAckFuncOrigin(input, base, "file/1/2/3",
                                    [&](const AckData& position) { acked.push_back(*position.get<int>()); });
  auto event = [&](int n, std::string_view stream, bool ackable) {
    // The number becomes the position that the callback records. An event made without
    // acknowledgement has no use for it, so the 0 pushed below must not turn up in the vector.
    EventPtr e = ackable ? NewEventAck(core::Time{}, file, EventFields(), MessageBytes("m"), AckData(n))
                         : NewEvent(core::Time{}, file, EventFields(), MessageBytes("m"));
    if (!stream.empty()) e->Fields.V.emplace(std::string(kStreamField), FieldValue(stream));
    return e;
  };
  const EventAnnotations out{"/docker/logs/abc.stdout", "out-type", "out-index", "out-host", "devnull"};
  // Index and host are empty on purpose: a pipe that merged annotations would keep "main" and
  // "node-1" from the input and fail the comparison.
  const EventAnnotations err{"/docker/logs/abc.stderr", "err-type", "", "", "splunk::errors"};
  SourcePipe pipe("stream", out, err);
  EXPECT_EQ(pipe.Name(), "source_pipe");

  fakes::QueueSource source;
  source.Push(event(1, "stdout", true))
      .Push(event(2, "stderr", true))
      .Push(event(3, "stdout", true))
      .Push(event(0, "stdout", false))
      .Push(event(4, "other", true))
      .Push(core::Error("read failed"));
  std::vector<EventPtr> got;
  for (int i = 0; i < 5; i++) got.push_back(*pipe.Next(BackgroundCtx(), source));
  EXPECT_EQ(pipe.Next(BackgroundCtx(), source).error().message(), "read failed");

  EXPECT_EQ(got[0]->Annotations(), out) << "replaced whole, output included";
  EXPECT_EQ(got[0]->AckID(), "file/1/2/3stdout");
  EXPECT_EQ(got[1]->Annotations(), err);
  EXPECT_EQ(got[1]->AckID(), "file/1/2/3stderr");
  EXPECT_EQ(&got[0]->Origin(), &got[2]->Origin()) << "one routed origin for the events of one stream";
  EXPECT_EQ(got[3]->Annotations(), out);
  EXPECT_EQ(got[3]->AckID(), "file/1/2/3") << "an event that cannot be acknowledged keeps its id";
  EXPECT_EQ(got[4]->Annotations(), input);
  EXPECT_EQ(got[4]->AckID(), "file/1/2/3");
  for (const EventPtr& e : got) {
    ASSERT_NE(e->BaseFields(), nullptr);
    EXPECT_EQ(e->BaseFields()->Find("container_name")->String(), "web");
  }

  // The positions stay with the file: both streams acknowledge through its one origin.
  for (EventPtr& e : got) e->Ack();
  EXPECT_THAT(acked, ElementsAre(1, 2, 3, 4));

  // A routed origin lives as long as an event holds it, after the file's origin is let go.
  EventPtr last = event(5, "stderr", true);
  // The lambda captures this variable by reference, so the last event has to be made before the
  // reset.
  file = OriginRef();
  source.Push(std::move(last));
  EventPtr kept = *pipe.Next(BackgroundCtx(), source);
  got.clear();
  EXPECT_EQ(kept->BaseFields()->Find("container_name")->String(), "web");
  kept->Ack();
  EXPECT_THAT(acked, ElementsAre(1, 2, 3, 4, 5));
}

}  // namespace
}  // namespace fernwick::pipeline::watcher::factories::containerlogs
