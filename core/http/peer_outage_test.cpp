#include "core/http/peer_outage.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/http_server.h"
#include "testing/occurrences.h"

namespace fernwick::core::http {
namespace {

using ::fernwick::testing::HttpAnswer;
using ::fernwick::testing::HttpServer;
using ::fernwick::testing::Occurrences;
using ::testing::HasSubstr;

// Each answer in turn, with the clock moved between requests: what counts as the peer being away, and the
// two lines an outage gives however many requests fail.
TEST(PeerOutage, AnOutageIsToldOnceWhenItLastsAndOnceWhenItEnds) {
  HttpServer server;
  // The dropped connection comes first: curl sends a request again by itself on a reused connection that
  // turns out closed.
  server.AnswerSequence("/", {HttpAnswer::Drop(), HttpAnswer::Text(401, "who"), HttpAnswer::Text(503, "busy"),
                              HttpAnswer::Text(500, "oops"), HttpAnswer::Text(404, "none"),
                              HttpAnswer::Text(200, "ok"), HttpAnswer::Text(502, "gateway")});
  ManualClock clock;
  auto outage = std::make_shared<PeerOutage>("the test peer", std::chrono::seconds(10), clock);
  ClientConfiguration conf;
  conf.Url = URL::Parse(server.url()).value();
  std::shared_ptr<Client> client = ReportingOutages(NewClient(conf).value(), outage);
  auto get = [&](std::shared_ptr<Canceler> cancel = nullptr) {
    ClientRequest req;
    req.Url = URL::Parse("/").value();
    req.Cancel = std::move(cancel);
    (void)client->Do(req);
  };

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  get();  // no answer: away since now
  clock.Advance(std::chrono::seconds(6));
  get();  // 401: 6 s, below the bound
  clock.Advance(std::chrono::seconds(6));
  get();  // 503: 12 s, told
  clock.Advance(std::chrono::seconds(6));
  get();  // 500: told already
  auto canceled = std::make_shared<Canceler>();
  canceled->Cancel();
  get(canceled);  // our own doing: nothing
  clock.Advance(std::chrono::seconds(6));
  get();  // 404 is an answer: back after 24 s
  get();  // 200: nothing to tell
  get();  // 502, a short hiccup: nothing
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(Occurrences(err, "the test peer has been unreachable"), 1u) << err;
  EXPECT_THAT(err, HasSubstr("the test peer has been unreachable for 12s. "));
  EXPECT_EQ(Occurrences(out, "the test peer answers again"), 1u) << out;
  EXPECT_THAT(out, HasSubstr("the test peer answers again after 24s"));
  EXPECT_EQ(server.requests().size(), 7u);
}

std::string Closed(uint64_t n) { return fmt::format("{} closed", n); }
std::string Dropped(uint64_t n) { return fmt::format("{} dropped", n); }

// What the outage of a collector causes elsewhere is counted while the outage is told (towards the first
// told, when two are), and told at its end after its own line; before it is told, after its end, or once
// its record is gone, nothing is counted.
TEST(PeerOutage, ADeliveryOutageCountsWhatItCausesWhileToldAndTellsTheCountsAtItsEnd) {
  ManualClock clock;
  DeliveryOutages deliveries;
  auto first =
      std::make_unique<PeerOutage>("the first collector", std::chrono::seconds(10), clock, &deliveries);
  PeerOutage second("the second collector", std::chrono::seconds(10), clock, &deliveries);
  const Error down("connection refused", ErrorKind::kIo);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  first->Failed(down);
  second.Failed(down);
  EXPECT_FALSE(deliveries.Count(&Closed));  // not told yet
  clock.Advance(std::chrono::seconds(10));
  second.Failed(down);
  first->Failed(down);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(deliveries.Count(&Closed));
  EXPECT_TRUE(deliveries.Count(&Dropped));
  first->Answered();
  second.Answered();
  EXPECT_FALSE(deliveries.Count(&Closed));

  // An outage whose record goes while it is told takes its counts with it.
  first->Failed(down);
  clock.Advance(std::chrono::seconds(10));
  first->Failed(down);
  EXPECT_TRUE(deliveries.Count(&Closed));
  first.reset();
  EXPECT_FALSE(deliveries.Count(&Closed));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();

  const size_t back = out.find("the second collector answers again after 10s\n");
  ASSERT_NE(back, std::string::npos) << out;
  EXPECT_GT(out.find(": 3 closed while the second collector was unreachable\n"), back) << out;
  EXPECT_EQ(Occurrences(out, ": 3 closed while the second collector was unreachable\n"), 1u) << out;
  EXPECT_EQ(Occurrences(out, ": 1 dropped while the second collector was unreachable\n"), 1u) << out;
  EXPECT_EQ(Occurrences(out, "while the first collector"), 0u) << out;
}

}  // namespace
}  // namespace fernwick::core::http
