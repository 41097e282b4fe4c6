/*
 * Runs the caching client against a test HTTP server, whose request count tells whether an answer
 * came from memory or from the network. The cache's clock is moved by hand, so its 60 second time
 * to live expires without waiting. Each test gets a fresh fixture, so counts start at zero. Where
 * one test builds several caches in a loop, server and clock carry on from pass to pass, so a
 * count must be compared with one taken at the start of the pass.
 */
#include "core/http/cached_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/http_server.h"
#include "testing/json.h"

namespace fernwick::core::http {
namespace {

using ::fernwick::testing::HttpAnswer;
using ::fernwick::testing::HttpServer;
using ::fernwick::testing::Json;
using std::chrono::seconds;
using ::testing::HasSubstr;

// WithCache takes the clock by reference, so the clock must outlive each cache. It does, since the
// tests keep their caches as locals, which go before the fixture's members.
class CachedClientTest : public ::testing::Test {
 protected:
  CachedClientTest() {
    server.Answer("/api/v1/namespaces/default", HttpAnswer::Json(200, R"({"kind":"Namespace"})"));
    server.Answer("/missing", HttpAnswer::Text(404, "not found"));
    server.Handle("/echo", [](const testing::HttpRequest& r) { return HttpAnswer::Text(200, r.body); });
    ClientConfiguration conf;
    conf.Url = URL::Parse(server.url()).value();
    // NewClient gets no clock here and runs on the system's; the manual clock drives the cache
    // alone.
    client = NewClient(conf).value();
  }

  std::unique_ptr<CachedClient> Cache(bool compress) {
    return WithCache(client, seconds(60), compress, clock);
  }

  // Method and Body stay unset, which makes the request a GET. The path has no scheme or host, so
  // the client fills them in from the server's URL.
  static ClientRequest Get(std::string_view path) {
    ClientRequest req;
    req.Url = URL::Parse(path).value();
    return req;
  }

  HttpServer server;
  ManualClock clock;
  std::shared_ptr<Client> client;
};

TEST_F(CachedClientTest, AnswersRepeatedGetsFromMemoryUntilTheyExpire) {
  for (bool compress : {false, true}) {
    auto cache = Cache(compress);
    size_t before = server.request_count();
    auto first = cache->Do(Get("/api/v1/namespaces/default")).value();
    auto second = cache->Do(Get("/api/v1/namespaces/default")).value();
    EXPECT_EQ(server.request_count(), before + 1);
    // Each caller, and each read, starts at the beginning.
    EXPECT_EQ(first->BodyText().value(), R"({"kind":"Namespace"})");
    EXPECT_EQ(first->BodyText().value(), R"({"kind":"Namespace"})");
    Json doc;
    ASSERT_TRUE(second->BodyJSON(doc.get()).ok());
    EXPECT_EQ(doc["kind"], "Namespace");
    EXPECT_TRUE(second->IsJSON());
    EXPECT_TRUE(second->StatusOk());
    EXPECT_EQ(second->Raw(), nullptr);
    EXPECT_TRUE(second->Close().ok());
    EXPECT_EQ(second->BodyText().value(), R"({"kind":"Namespace"})")
        << "closing a cached answer changes nothing";

    // Expired entries are fetched again even before the cleaner runs.
    clock.Advance(seconds(61));
    EXPECT_EQ(cache->Do(Get("/api/v1/namespaces/default")).value()->BodyText().value(),
              R"({"kind":"Namespace"})");
    // One fetch for the first pair of calls and one more after 61 s, past the 60 s limit.
    EXPECT_EQ(server.request_count(), before + 2);
    ASSERT_TRUE(cache->Close().ok());
    ASSERT_TRUE(cache->Close().ok()) << "a second Close returns at once";
  }
}

TEST_F(CachedClientTest, EveryBodyReaderIsOwnAndOutlivesLaterReads) {
  for (bool compress : {false, true}) {
    auto cache = Cache(compress);
    auto answer = cache->Do(Get("/api/v1/namespaces/default")).value();
    Reader* first = answer->BodyReader().value();
    char head[8];
    // A read may return fewer bytes than asked, so `got` is kept for joining the parts below. The
    // body has 20 bytes, so at least 12 remain for the later read.
    const size_t got = first->Read(head, sizeof(head)).value();
    ASSERT_GT(got, 0u);
    Reader* second = answer->BodyReader().value();
    EXPECT_NE(first, second);
    // Reading the whole text between the two readers must move neither of them.
    EXPECT_EQ(answer->BodyText().value(), R"({"kind":"Namespace"})");
    // The first reader goes on where it stopped; the second starts at the beginning.
    EXPECT_EQ(std::string(head, got) + ReadAll(*first).value(), R"({"kind":"Namespace"})");
    EXPECT_EQ(ReadAll(*second).value(), R"({"kind":"Namespace"})");
    ASSERT_TRUE(cache->Close().ok());
  }
}

TEST_F(CachedClientTest, OnlySuccessfulGetsAreStored) {
  auto cache = Cache(true);
  for (int i = 0; i < 2; i++) {
    Error err = cache->Do(Get("/missing")).error();
    EXPECT_EQ(err.http_status(), 404);
  }
  EXPECT_EQ(server.request_count(), 2u) << "errors are never cached";

  for (int i = 0; i < 2; i++) {
    // Sending consumes the reader, so each POST needs a new one.
    BytesReader body("payload");
    ClientRequest post = Get("/echo");
    post.Method = "POST";
    post.Body = &body;
    EXPECT_EQ(cache->Do(post).value()->BodyText().value(), "payload");
  }
  EXPECT_EQ(server.request_count(), 4u) << "POST passes through";

  // An empty method counts as GET, whatever the body.
  BytesReader body("payload");
  // The plain client would send this as POST because of its body. The cache counts it as GET, so
  // the second call is answered from memory: 4 requests so far plus 1 makes 5. It also shows that
  // the POST answers to the same path were not stored.
  ClientRequest implicit = Get("/echo");
  implicit.Body = &body;
  ASSERT_TRUE(cache->Do(implicit).ok());
  ASSERT_TRUE(cache->Do(implicit).ok());
  EXPECT_EQ(server.request_count(), 5u);

  ClientRequest skip = Get("/echo");
  skip.SkipCheckStatus = true;
  // The refusal is expected even though an answer for this path is already in memory.
  EXPECT_EQ(cache->Do(skip).error().message(), "cannot use skip check status with cached client");
}

TEST_F(CachedClientTest, EmptyBodiesFailJsonDecodingWithTheDecoderError) {
  server.Answer("/empty", HttpAnswer::Json(200, ""));
  auto cache = Cache(false);
  Json doc;
  Error err = cache->Do(Get("/empty")).value()->BodyJSON(doc.get());
  EXPECT_THAT(err.message(), HasSubstr("failed to parse response as JSON. error: "));
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("body is empty")));
}

TEST_F(CachedClientTest, CleanerTicksEveryTtlUntilClosed) {
  auto cache = Cache(false);
  ASSERT_TRUE(cache->Do(Get("/api/v1/namespaces/default")).ok());
  for (int tick = 0; tick < 2; tick++) {
    // The cleaner is due one TTL from now (after a tick, once it went round its loop).
    auto due = [&] { return clock.Deadlines().count(clock.Now() + seconds(60)) == 1; };
    // Advancing before the cleaner waits would give it a later deadline than the test expects, so
    // poll for up to about 30 s of real time until it is waiting.
    for (int i = 0; i < 30000 && !due(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(due());
    clock.Advance(seconds(60));
  }
  ASSERT_TRUE(cache->Close().ok());
  EXPECT_EQ(clock.Waiters(), 0u);
  ASSERT_TRUE(cache->Do(Get("/api/v1/namespaces/default")).ok()) << "Do works after Close";
  // The clock stands at 120 s by now, so the entry fetched at 0 s no longer counts.
  EXPECT_EQ(server.request_count(), 2u) << "the first entry expired after 60 s";
}

TEST_F(CachedClientTest, ConcurrentMissesFetchOnce) {
  server.Answer("/slow", [] {
    HttpAnswer a = HttpAnswer::Json(200, "{}");
    a.delay = std::chrono::milliseconds(50);
    return a;
  }());
  auto cache = Cache(true);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; i++) {
    callers.emplace_back([&] { EXPECT_EQ(cache->Do(Get("/slow")).value()->BodyText().value(), "{}"); });
  }
  for (auto& t : callers) t.join();
  // Callers that arrive during the 50 ms delay must share the fetch under way, and later ones find
  // the stored answer, so the count is one however the threads are scheduled.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(CachedClientTest, NonPositiveTtlCachesNothing) {
  auto cache = WithCache(client, Duration::zero(), true, clock);
  ASSERT_TRUE(cache->Do(Get("/api/v1/namespaces/default")).ok());
  ASSERT_TRUE(cache->Do(Get("/api/v1/namespaces/default")).ok());
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(clock.Waiters(), 0u) << "no cleaner";
  ASSERT_TRUE(cache->Close().ok());
}

}  // namespace
}  // namespace fernwick::core::http
