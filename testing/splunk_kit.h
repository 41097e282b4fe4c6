// What the writer and separator tests share: a fake collector with a client for it, writer settings on a
// manual clock, and events whose acknowledgements are recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/generator/generator.h"
#include "core/http/client.h"
#include "pipeline/output/splunk/settings.h"
#include "testing/pipeline_fakes.h"
#include "testing/ack_log.h"
#include "testing/fake_hec.h"

namespace fernwick::pipeline::output::splunk {

using namespace std::chrono_literals;
using fakes::Eventually;

using fernwick::testing::AckLog;

// A log line of position `position` in the stream `ack_id`.
inline EventPtr Line(std::string text, AckLog& log, std::string ack_id, int position,
                     EventAnnotations a = {}) {
  EventPtr e = NewEventAck(core::Time(std::chrono::seconds(1'700'000'000)), log.Origin(ack_id), EventFields(),
                           MessageBytes(std::move(text)), AckData(position));
  if (!(a == EventAnnotations{})) e->MutableAnnotations() = std::move(a);
  return e;
}

inline EventPtr PlainLine(std::string text, EventAnnotations a = {}) {
  return NewEvent(core::Time(std::chrono::seconds(1'700'000'000)), std::move(a), nullptr, EventFields(),
                  MessageBytes(std::move(text)));
}

// A client for the fake collector, with the token and a channel.
inline std::shared_ptr<core::http::Client> ClientFor(const testing::FakeHec& hec, std::string token) {
  core::http::ClientConfiguration conf;
  conf.Url = core::http::URL::Parse(hec.url()).value();
  conf.Headers.Set("Authorization", "Splunk " + token);
  conf.Headers.Set("X-Splunk-Request-Channel", core::generator::UUID4());
  conf.Headers.Set("Accept", "application/json");
  return core::http::NewClient(conf).value();
}

inline WriterSettings SettingsFor(const testing::FakeHec& hec, core::Clock& clock, std::string token) {
  return WriterSettings{
      .client = ClientFor(hec, std::move(token)),
      .postPath = core::http::URL::Parse(testing::FakeHec::kEventPath).value(),
      .ackPath = core::http::URL::Parse(testing::FakeHec::kAckPath).value(),
      .ackTimeout = 30s,
      .sendFrequency = 5s,
      .sendBytes = 1 << 20,
      .id = "test",
      .clock = &clock,
  };
}

// Waits until a task waits on the clock for `deadline`.
inline bool WaitsFor(const core::ManualClock& clock, core::Time deadline) {
  return Eventually([&] { return clock.Deadlines().count(deadline) > 0; });
}

}  // namespace fernwick::pipeline::output::splunk
