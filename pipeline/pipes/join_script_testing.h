// A table driver for the tests of pipes that hold and join events: what the source answers, what each call
// of Next should return, and which events end up acknowledged.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "pipeline/pipe.h"
#include "testing/pipeline_fakes.h"
#include "testing/ack_log.h"

namespace fernwick::pipeline::pipes::testing {

inline const core::Time kStart = fakes::At("2024-05-01T10:00:00Z");

// An event read from the source; its time is kStart + at. Events are numbered from 1 in the order of the
// script's reads, and acknowledging one records its number.
struct Piece {
  std::string message;
  core::Duration at{};
};
using Read = std::variant<Piece, core::Error>;

// One call of Next, after moving the clock; `want` is the message returned, or "<no data>", "<waiting>",
// "<exhausted>" or the text of another error.
struct Call {
  std::string want;
  core::Duration advance{};
  bool closing = false;
};

struct Script {
  const char* name;
  std::vector<Read> reads;
  std::vector<Call> calls;
  std::vector<int> acked;  // after acknowledging every event returned
};

inline std::string Show(const core::Result<EventPtr>& r) {
  if (r.ok()) return std::string((*r)->Message.view());
  if (r.error().Is(core::ErrorKind::kNoData)) return "<no data>";
  if (r.error().Is(core::ErrorKind::kWaiting)) return "<waiting>";
  if (r.error().Is(core::ErrorKind::kExhausted)) return "<exhausted>";
  return std::string(r.error().message());
}

// Runs the script on a fresh pipe from `make` (given the clock).
template <typename Make>
void RunScript(const Script& s, Make make) {
  SCOPED_TRACE(s.name);
  core::ManualClock clock(kStart);
  std::shared_ptr<Pipe> pipe = make(clock);
  fernwick::testing::AckLog acks;
  fakes::QueueSource source;
  int number = 0;
  for (const Read& read : s.reads) {
    if (const Piece* p = std::get_if<Piece>(&read)) {
      source.Push(acks.Make(++number, p->message, kStart + p->at));
    } else {
      source.Push(std::get<core::Error>(read));
    }
  }
  std::vector<std::string> got, want;
  for (const Call& c : s.calls) {
    clock.Advance(c.advance);
    Context ctx;
    ctx.Closing = c.closing;
    core::Result<EventPtr> r = pipe->Next(ctx, source);
    got.push_back(Show(r));
    want.push_back(c.want);
    if (r.ok()) (*r)->Ack();
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(acks.positions(), s.acked);
  EXPECT_TRUE(pipe->Close().ok());
}

}  // namespace fernwick::pipeline::pipes::testing
