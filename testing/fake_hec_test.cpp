/*
 * Drives a FakeHec over real HTTP and compares its status codes and exact JSON answers, then what
 * it recorded. Each test builds its own fake, so counts, queued faults and acknowledgement ids
 * start fresh, but within a test they carry over from one post to the next.
 */
#include "testing/fake_hec.h"

#include <gtest/gtest.h>

#include "core/http/client.h"
#include "core/http/gzip.h"

namespace fernwick::testing {
namespace {

using core::http::BytesReader;
using core::http::ClientRequest;
using core::http::Header;

// Differs from the default kHecToken, so the tests also show that the token option is used.
constexpr char kToken[] = "00000000-0000-0000-0000-00000000000a";
constexpr char kChannel[] = "8c0e2a4e-1111-4a5b-9c3d-123456789abc";

struct Reply {
  int status = 0;
  std::string body;
};

// Builds a new client for each call. `reader` works on `body`, so both must live until the answer
// has been read. The 4xx answers are what the tests look at, so the status check is skipped and
// they come back as replies.
Reply Post(FakeHec& hec, std::string_view path, std::string body, Header headers) {
  core::http::ClientConfiguration conf;
  conf.Url = core::http::URL::Parse(hec.url()).value();
  auto client = core::http::NewClient(conf).value();
  BytesReader reader(body);
  ClientRequest req;
  req.Url = core::http::URL::Parse(path).value();
  req.Body = &reader;
  req.Headers = std::move(headers);
  req.Headers.Set("Content-Length", std::to_string(body.size()));
  req.SkipCheckStatus = true;
  auto resp = client->Do(req).value();
  Reply r{resp->Raw()->StatusCode, resp->BodyText().value()};
  (void)resp->Close();
  return r;
}

// An empty `channel` leaves the header out altogether, which is how the missing channel is tested.
Header Auth(std::string value, std::string channel = kChannel) {
  Header h{{"Authorization", value}};
  if (!channel.empty()) h.Set("X-Splunk-Request-Channel", channel);
  return h;
}

TEST(FakeHec, RefusesWhatTheCollectorRefuses) {
  FakeHec hec({.token = kToken, .ack = true});
  const std::string ok = std::string("Splunk ") + kToken;
  struct Case {
    std::string body;
    Header headers;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"event":"x"})", Header{}, 401, R"({"text":"Token is required","code":2})"},
      {R"({"event":"x"})", Auth(std::string("Bearer ") + kToken), 401,
       R"({"text":"Invalid authorization","code":3})"},
      {R"({"event":"x"})", Auth("Splunk wrong"), 403, R"({"text":"Invalid token","code":4})"},
      {R"({"event":"x"})", Auth(ok, ""), 400, R"({"text":"Data channel is missing","code":10})"},
      {R"({"event":"x"})", Auth(ok, "not-a-guid"), 400, R"({"text":"Invalid data channel","code":11})"},
      {" \n", Auth(ok), 400, R"({"text":"No data","code":5})"},
      {R"({"event":"a"}{"event":)", Auth(ok), 400,
       R"({"text":"Invalid data format","code":6,"invalid-event-number":1})"},
      {R"({"event":"a"}{"time":"1"})", Auth(ok), 400,
       R"({"text":"Event field is required","code":12,"invalid-event-number":1})"},
      {R"({"event":""})", Auth(ok), 400,
       R"({"text":"Event field cannot be blank","code":13,"invalid-event-number":0})"},
  };
  // All cases go to the same fake, so the events taken add up over the loop.
  for (const Case& c : cases) {
    Reply r = Post(hec, FakeHec::kEventPath, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // Only the two bodies that start with {"event":"a"} have a good event before the bad one; the
  // other cases add nothing.
  EXPECT_EQ(hec.event_count(), 2u) << "the events before a bad one are taken";
}

// The body is two gzip members back to back, which together unpack to one run of two objects. The
// second has an index outside the list; its place is 1 from 0, so the answer says 2.
TEST(FakeHec, TakesGzipBodiesAndNamesEventsOfUnknownIndexesFromOne) {
  FakeHec hec({.token = kToken, .indexes = {"main"}});
  Header h = Auth(std::string("Splunk ") + kToken);
  h.Set("Content-Encoding", "gzip");
  std::string body =
      core::http::GzipCompress(R"({"event":"a","index":"main","fields":{"k":"v","l":["x"]}})") +
      core::http::GzipCompress(R"({"event":"b","index":"other"})");
  Reply r = Post(hec, FakeHec::kEventPath, body, h);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"text":"Incorrect index","code":7,"invalid-event-number":2})");
  std::vector<HecEvent> got = hec.events();
  ASSERT_EQ(got.size(), 1u);
  // The string comes without its quotes, while the array stays as JSON text.
  EXPECT_EQ(got[0].fields, (std::map<std::string, std::string>{{"k", "v"}, {"l", R"(["x"])"}}));
  // The channel is recorded although acknowledgement is off.
  EXPECT_EQ(got[0].channel, kChannel);

  // The event itself is good, and having no "index" it passes the index check, so the refusal
  // comes from the queued fault. Code 15 counts from 0, so the number stays 0.
  hec.RejectNext(0, 15);
  // The next body is plain text and must not be announced as gzip.
  h.Del("Content-Encoding");
  EXPECT_EQ(Post(hec, FakeHec::kEventPath, R"({"event":"c"})", h).body,
            R"({"text":"Error in handling indexed fields","code":15,"invalid-event-number":0})");
}

TEST(FakeHec, ConfirmsAcknowledgementIdsPerChannel) {
  FakeHec hec({.token = kToken, .ack = true});
  Header h = Auth(std::string("Splunk ") + kToken);
  EXPECT_EQ(Post(hec, FakeHec::kEventPath, R"({"event":"a"})", h).body,
            R"({"text":"Success","code":0,"ackId":0})");
  // Id 0 was issued before this and stays confirmed; id 1 below is issued while held.
  hec.HoldAcks();
  EXPECT_EQ(Post(hec, FakeHec::kEventPath, R"({"event":"b"})", h).body,
            R"({"text":"Success","code":0,"ackId":1})");
  // Three different states in one poll: 0 is confirmed, 1 is held and 2 was not issued.
  EXPECT_EQ(Post(hec, FakeHec::kAckPath, R"({"acks":[0,1,2]})", h).body,
            R"({"acks":{"0":true,"1":false,"2":false}})");
  hec.ReleaseAcks();
  EXPECT_EQ(Post(hec, FakeHec::kAckPath, R"({"acks":[1]})", h).body, R"({"acks":{"1":true}})");
  // Id 0 exists on the first channel only, so on this one it is unconfirmed.
  EXPECT_EQ(Post(hec, FakeHec::kAckPath, R"({"acks":[0]})",
                 Auth(std::string("Splunk ") + kToken, "8c0e2a4e-1111-4a5b-9c3d-000000000000"))
                .body,
            R"({"acks":{"0":false}})")
      << "ids belong to their channel";
  EXPECT_EQ(hec.ack_requests(), 3);
}

}  // namespace
}  // namespace fernwick::testing
