// The client against real peers over loopback TCP and a Unix socket.
#include "core/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/http/gzip.h"
#include "core/http/media_type.h"
#include "core/log/log.h"
#include "testing/http_server.h"
#include "testing/json.h"
#include "testing/temp_dir.h"

namespace fernwick::core::http {
namespace {

using ::fernwick::testing::HttpAnswer;
using ::fernwick::testing::HttpRequest;
using ::fernwick::testing::HttpServer;
using ::fernwick::testing::Json;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Takes relative references such as "/info" as well as full URLs. The result is unwrapped without
// a check, so pass only text that is known to parse.
URL U(std::string_view text) { return URL::Parse(text).value(); }

// Reports a failed construction as a test failure and returns null. EXPECT is used because a gtest
// ASSERT returns without a value and does not compile in a function that has to return one. Tests
// that control time pass their own clock.
std::shared_ptr<Client> MakeClient(ClientConfiguration conf, Clock& clock = SystemClock()) {
  Result<std::shared_ptr<Client>> client = NewClient(conf, clock);
  EXPECT_TRUE(client.ok()) << client.error().message();
  return client.ok() ? *client : nullptr;
}

std::shared_ptr<Client> MakeClient(const std::string& url) {
  ClientConfiguration conf;
  conf.Url = U(url);
  return MakeClient(conf);
}

// Leaves Method empty, so the client picks it: GET as it stands, POST once the caller sets Body.
ClientRequest Get(std::string_view url) {
  ClientRequest req;
  req.Url = U(url);
  return req;
}

::fernwick::testing::HttpHandler Echo() {
  return [](const HttpRequest& r) { return HttpAnswer::Text(200, r.body); };
}

// Sets the log level for one scope, and resets it even when an ASSERT leaves the test early. The
// destructor goes back to "info", not to the level found before, so an inner instance would also
// end the effect of an outer one.
class LogLevel {
 public:
  explicit LogLevel(std::string_view level) { log::SetLevel(level); }
  ~LogLevel() { log::SetLevel("info"); }
};

TEST(Client, MethodFollowsBodyAndConnectionIsReused) {
  HttpServer server;
  server.Answer("/info", HttpAnswer::Json(200, R"({"name":"node-1"})"));
  server.Handle("/echo", Echo());
  auto client = MakeClient(server.url());

  auto resp = client->Do(Get("/info?x=1"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  Json doc;
  ASSERT_TRUE((*resp)->BodyJSON(doc.get()).ok());
  EXPECT_EQ(doc["name"], "node-1");
  EXPECT_TRUE((*resp)->IsJSON());
  EXPECT_EQ((*resp)->Raw()->StatusCode, 200);
  EXPECT_EQ((*resp)->Raw()->Status, "200 OK");
  EXPECT_TRUE((*resp)->StatusOk());
  // The first answer is finished with before the next request starts. The connection has to be
  // free by then for the count of 1 at the end to hold.
  ASSERT_TRUE((*resp)->Close().ok());

  for (int i = 0; i < 3; i++) {
    // The request holds only a pointer to the body, so the reader has to live until Do returns. A
    // new one in each round starts at the first byte again.
    BytesReader body("hello");
    ClientRequest post = Get("/echo");
    post.Body = &body;
    resp = client->Do(post);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    // Reading the body to its end frees the connection for the next round, although resp keeps the
    // old response until Do has returned the new one.
    EXPECT_EQ((*resp)->BodyText().value(), "hello");
  }

  auto reqs = server.requests();
  // One GET and three POSTs.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/info?x=1");
  EXPECT_EQ(reqs[0].headers.Get("Host"), fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_FALSE(reqs[0].headers.Has("Accept")) << "no default Accept: */*";
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "hello");
  EXPECT_TRUE(reqs[1].chunked) << "a body of undeclared length goes chunked";
  // curl can announce an upload with "Expect: 100-continue" and hold the body back until the
  // server agrees. The client must not do so.
  EXPECT_FALSE(reqs[1].headers.Has("Expect"));
  EXPECT_FALSE(reqs[1].headers.Has("Content-Type")) << "no form content type the caller did not ask for";
  EXPECT_EQ(server.connections(), 1) << "every request rode the first connection";
}

TEST(Client, PoolKeepsAFewIdleConnectionsPerHost) {
  HttpServer server;
  server.Handle("/", Echo());
  auto client = MakeClient(server.url());
  std::vector<std::thread> callers;
  // Eight threads share one client and send ten requests each, which makes the 80 counted below.
  // Do has to bear being called from several threads at once.
  for (int t = 0; t < 8; t++) {
    callers.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        auto resp = client->Do(Get("/"));
        // Inside the lambda an ASSERT ends only this caller. The other threads run on, and the
        // joins below still happen.
        ASSERT_TRUE(resp.ok()) << resp.error().message();
        ASSERT_TRUE((*resp)->BodyDiscard().ok());
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(server.request_count(), 80u);
  // How many connections the burst opened depends on how the threads were scheduled, so the number
  // is recorded and compared with itself later instead of with a constant.
  int after_burst = server.connections();
  // Two idle connections stay per host: the next sequential requests open none.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(client->Do(Get("/")).ok());
  EXPECT_EQ(server.connections(), after_burst);

  // A pooled connection that the server closed is replaced on the next request.
  server.Answer("/closing", [] {
    HttpAnswer a = HttpAnswer::Text(200, "bye");
    // The server ends the connection after this answer, so the one that carried it cannot serve
    // the next request.
    a.close = true;
    return a;
  }());
  ASSERT_TRUE(client->Do(Get("/closing")).ok());
  ASSERT_TRUE(client->Do(Get("/")).ok());
  ASSERT_TRUE(client->Do(Get("/")).ok());
}

TEST(Client, DeclaredContentLengthAndExplicitMethods) {
  HttpServer server;
  server.Handle("/", Echo());
  auto client = MakeClient(server.url());

  BytesReader body("0123456789");
  ClientRequest put = Get("/put");
  put.Method = "PUT";
  put.Body = &body;
  // A declared length switches the upload from chunked to a fixed length. It has to match the
  // body, here the ten bytes "0123456789".
  put.Headers.Set("Content-Length", "10");
  ASSERT_TRUE(client->Do(put).ok());

  ClientRequest del = Get("/del");
  del.Method = "DELETE";
  ASSERT_TRUE(client->Do(del).ok());

  // A POST without a body still declares a length of 0, whereas the DELETE above sends no
  // Content-Length at all.
  ClientRequest empty_post = Get("/post");
  empty_post.Method = "POST";
  ASSERT_TRUE(client->Do(empty_post).ok());

  ClientRequest bad = Get("/x");
  bad.Body = &body;
  // A length that is not a number fails Do before anything is sent, which is why the server counts
  // three requests and not four. It does not matter that the PUT has already consumed the body.
  bad.Headers.Set("Content-Length", "ten");
  EXPECT_THAT(client->Do(bad).error().message(), HasSubstr("invalid syntax"));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_FALSE(reqs[0].chunked);
  EXPECT_EQ(reqs[0].headers.Get("Content-Length"), "10");
  EXPECT_EQ(reqs[0].body, "0123456789");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_FALSE(reqs[1].headers.Has("Content-Length"));
  EXPECT_EQ(reqs[2].headers.Get("Content-Length"), "0");
}

// Bodies of a declared length go out through an upload buffer sized to them (up to curl's limit): whatever
// their size, with or without a retry that rewinds them, they arrive whole.
TEST(Client, BodiesOfEverySizeArriveWholeAfterARetry) {
  HttpServer server;
  for (const size_t size : {size_t{10}, size_t{100} << 10, size_t{3} << 20}) {
    std::string payload;
    // The letters repeat every 23 bytes, a period that divides no power of two. If a block of such
    // a size were lost, doubled or shifted, the text would no longer match.
    for (size_t i = 0; payload.size() < size; i++) payload += static_cast<char>('a' + i % 23);
    // Each size has its own path, and with it its own sequence of a 503 followed by a 200.
    const std::string path = "/post" + std::to_string(size);
    server.AnswerSequence(path, {HttpAnswer::Text(503, "busy"), HttpAnswer::Text(200, "ok")});
    auto client = MakeClient(server.url());
    BytesReader body(payload);
    ClientRequest post = Get(path);
    post.Method = "POST";
    post.Body = &body;
    post.Headers.Set("Content-Length", std::to_string(payload.size()));
    // One retry means two attempts in all: the first gets the 503, the second the 200.
    post.Retry = 1;
    ASSERT_TRUE(client->Do(post).ok()) << size;
    auto reqs = server.requests();
    // Guards the unsigned subtraction below, which would wrap around with fewer than two requests.
    ASSERT_GE(reqs.size(), 2u);
    // The server is shared by all sizes and its list grows to 2, 4 and 6 requests. The last two
    // are the ones of this round.
    for (size_t i = reqs.size() - 2; i < reqs.size(); i++) {
      EXPECT_FALSE(reqs[i].chunked);
      EXPECT_TRUE(reqs[i].body == payload) << size << " bytes, request " << i;
    }
  }
}

TEST(Client, UnixSocket) {
  ::fernwick::testing::TempDir dir;
  HttpServer server({.unix_socket = dir.Path("api.sock")});
  server.Answer("/info", HttpAnswer::Json(200, "{}"));
  auto client = MakeClient(server.url());
  // MakeClient returns null on failure, so stop here before the pointer is used.
  ASSERT_TRUE(client);

  for (int i = 0; i < 2; i++) {
    auto resp = client->Do(Get("/info"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    ASSERT_TRUE((*resp)->BodyDiscard().ok());
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A socket path is no host name, so the client sends the fixed name "socket". ResolveURL below
  // puts the same name into its URLs.
  EXPECT_EQ(reqs[0].headers.Get("Host"), "socket");
  EXPECT_EQ(reqs[0].target, "/info");
  EXPECT_EQ(server.connections(), 1);

  // The socket is chosen when the client is built. A request may change the path but not name
  // another socket.
  EXPECT_EQ(client->Do(Get("unix:///other.sock")).error().message(),
            "cannot change url to unix socket for one request");
}

TEST(Client, ResolveURL) {
  struct Case {
    const char* request;  // empty: none
    const char* current;  // empty: none
    const char* want;     // empty: nothing resolves
  };
  // The request is resolved as a reference against the current URL. "/info?x=1" replaces path and
  // query, "//other:2/x" keeps only the scheme, and a full URL keeps nothing. A unix base turns
  // into http with the host "socket"; its file path gives way to the request's path and stays only
  // when there is no request.
  const Case cases[] = {
      {"/info?x=1", "https://h:1/api", "https://h:1/info?x=1"},  // the base path does not survive
      {"", "https://h:1/api", "https://h:1/api"},
      {"http://other/x", "https://h:1/api", "http://other/x"},
      {"//other:2/x", "https://h:1/api", "https://other:2/x"},
      {"/_ping", "unix:///var/run/docker.sock", "http://socket/_ping"},
      {"", "unix:///var/run/docker.sock", "http://socket/var/run/docker.sock"},
      {"/x", "", "/x"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<URL> request, current;
    // An empty string leaves the optional unset, which is a different case from a URL parsed out
    // of "".
    if (*c.request) request = U(c.request);
    if (*c.current) current = U(c.current);
    std::optional<URL> got = ResolveURL(request, current);
    // An unset result is compared as "", the way the table writes it.
    EXPECT_EQ(got ? got->String() : "", c.want) << c.request << " against " << c.current;
  }
}

TEST(Client, ErrorAnswersBecomeResponseErrors) {
  HttpServer server;
  server.Answer("/missing", HttpAnswer::Text(404, "no such thing"));
  // One mebibyte, more than kMaxErrorBody, so the error can hold only the beginning.
  server.Answer("/huge", HttpAnswer::Text(500, std::string(1 << 20, 'x')));
  server.Answer("/zipped", [] {
    HttpAnswer a = HttpAnswer::Text(500, "compressed failure");
    a.gzip = true;
    return a;
  }());
  auto client = MakeClient(server.url());

  ClientRequest req = Get("/missing");
  // Three retries are allowed, so the single request counted below shows that the 404 itself ended
  // the attempts.
  req.Retry = 3;
  Error err = client->Do(req).error();
  ASSERT_TRUE(IsResponseError(err));
  EXPECT_EQ(err.http_status(), 404);
  EXPECT_EQ(err.http_body(), "no such thing");
  EXPECT_EQ(err.message(), "request failed (status = 404 Not Found). response:\nno such thing");
  EXPECT_EQ(server.request_count(), 1u) << "a 4xx answer is not retried";

  // A large error body is capped, and the client stays usable.
  err = client->Do(Get("/huge")).error();
  EXPECT_EQ(err.http_status(), 500);
  EXPECT_EQ(err.http_body().size(), kMaxErrorBody);

  // The body is kept decoded.
  err = client->Do(Get("/zipped")).error();
  EXPECT_EQ(err.http_body(), "compressed failure");

  ClientRequest skip = Get("/missing");
  // The status is no longer turned into an error. The response comes back as a success with the
  // 404 on it, and its body is still there to be read.
  skip.SkipCheckStatus = true;
  auto resp = client->Do(skip);
  ASSERT_TRUE(resp.ok());
  EXPECT_FALSE((*resp)->StatusOk());
  EXPECT_EQ((*resp)->Raw()->StatusCode, 404);
  EXPECT_EQ((*resp)->BodyText().value(), "no such thing");
}

TEST(Client, RetriesAreSpacedAndRewindTheBody) {
  HttpServer server;
  server.AnswerSequence("/busy", {HttpAnswer::Text(503, "busy 1"), HttpAnswer::Text(503, "busy 2"),
                                  HttpAnswer::Text(503, "busy 3"), HttpAnswer::Text(200, "done")});
  // Time moves only when the test advances it, so the spacing between attempts can be checked
  // exactly and without real waiting.
  ManualClock clock;
  ClientConfiguration conf;
  conf.Url = U(server.url());
  auto client = MakeClient(conf, clock);

  std::string payload = "prefix|batch";
  BytesReader body(payload);
  // Skips the seven bytes of "prefix|". A retry has to rewind to this position and not to 0, so
  // every attempt sends "batch".
  ASSERT_TRUE(body.Seek(7, ReadSeeker::kSet).ok());  // the body starts where the caller left it
  ClientRequest req = Get("/busy");
  req.Body = &body;
  // Two retries make three attempts. The fourth answer, "done", is never asked for.
  req.Retry = 2;
  Result<std::unique_ptr<ClientResponse>> result = Error("not run");
  // Do blocks on the manual clock between attempts, so it needs a thread of its own while the test
  // advances the time. Its result is read only after the join.
  std::thread caller([&] { result = client->Do(req); });
  for (int retry = 1; retry <= 2; retry++) {
    // The manual clock stands still, so each retry waits the whole spacing.
    ASSERT_TRUE(clock.AwaitWaiters(1));
    EXPECT_EQ(*clock.Deadlines().begin(), clock.Now() + std::chrono::milliseconds(100));
    clock.Advance(std::chrono::milliseconds(100));
    // The first attempt is already counted, so the server has seen two requests after the first
    // retry and three after the second.
    ASSERT_TRUE(server.WaitForRequests(static_cast<size_t>(retry + 1)));
  }
  caller.join();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().http_status(), 503);
  EXPECT_EQ(result.error().http_body(), "busy 3") << "the last answer's body";
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const HttpRequest& r : reqs) EXPECT_EQ(r.body, "batch");
}

TEST(Client, UrlRotationAfterServerErrorsAndTransportFailures) {
  HttpServer a, b, c;
  a.Answer("/", HttpAnswer::Drop());  // a transport failure
  b.AnswerSequence("/", {HttpAnswer::Text(503, "busy"), HttpAnswer::Text(200, "b")});
  // The third answer is used by a later request, to show what a 500 does to the selection.
  c.AnswerSequence("/",
                   {HttpAnswer::Text(200, "c"), HttpAnswer::Text(200, "c"), HttpAnswer::Text(500, "down")});

  ClientConfiguration conf;
  conf.Urls = {U(a.url()), U(b.url()), U(c.url())};
  auto client = MakeClient(conf);
  // UrlSelection was left empty, and the client filled in the default.
  EXPECT_EQ(client->Configuration().UrlSelection, "round-robin");
  EXPECT_EQ(client->Configuration().Url, U(a.url())) << "round-robin starts at the first";

  ClientRequest req = Get("/");
  // Three attempts in all, just enough to reach each member once.
  req.Retry = 2;
  auto resp = client->Do(req);  // a drops, b answers 503, c answers
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->BodyText().value(), "c");
  // The selection stays on the member that answered, index 2, and does not go back to the first.
  EXPECT_EQ(client->Configuration().Url, U(c.url()));
  EXPECT_EQ(client->Configuration().urlIndex(), 2);

  // Every later request starts where the last one ended.
  EXPECT_EQ(client->Do(Get("/")).value()->BodyText().value(), "c");
  // Without retries the 500 goes straight to the caller, yet the selection still moves on: from
  // index 2, the last, round to 0.
  EXPECT_EQ(client->Do(Get("/")).error().http_status(), 500);
  EXPECT_EQ(client->Configuration().Url, U(a.url())) << "after the last member comes the first";
  EXPECT_EQ(a.request_count(), 1u);
  EXPECT_EQ(b.request_count(), 1u);
  // Its 200 to the first request, then the 200 and the 500 of the two that followed.
  EXPECT_EQ(c.request_count(), 3u);

  // SkipCheckStatus hands back the 5xx answer and still moves on.
  ClientRequest skip = Get("/");
  skip.SkipCheckStatus = true;
  // A dropped connection leaves no answer to hand back, so this is an error even with
  // SkipCheckStatus. The selection moves on to b.
  EXPECT_FALSE(client->Do(skip).ok()) << "a drops";
  EXPECT_EQ(client->Configuration().Url, U(b.url()));
  // Replaces the sequence that b was given at the start.
  b.Answer("/", HttpAnswer::Text(502, "bad gateway"));
  auto bad = client->Do(skip);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ((*bad)->Raw()->StatusCode, 502);
  EXPECT_EQ(client->Configuration().Url, U(c.url()));
}

TEST(Client, UrlListRules) {
  HttpServer only;
  only.Answer("/", HttpAnswer::Text(503, "busy"));
  ClientConfiguration single;
  single.Urls = {U(only.url())};
  auto client = MakeClient(single);
  ClientRequest req = Get("/");
  // Both attempts go to the same server, because there is no other member to move to.
  req.Retry = 1;
  EXPECT_FALSE(client->Do(req).ok());
  EXPECT_EQ(client->Configuration().Url, U(only.url())) << "a single member never changes";

  ClientConfiguration both;
  both.Url = U("http://a");
  both.Urls = {U("http://b")};
  EXPECT_EQ(NewClient(both).error().message(),
            "cannot specify multiple urls selection when original url is specified");

  // Random choices stay inside the list.
  ClientConfiguration random;
  random.Urls = {U("http://127.0.0.1:1"), U("http://127.0.0.1:2"), U("http://127.0.0.1:3")};
  random.UrlSelection = "random";
  // The member is chosen while the client is built, so twenty clients give twenty choices. No
  // request is sent and nothing has to listen on these ports.
  for (int i = 0; i < 20; i++) {
    int index = MakeClient(random)->Configuration().urlIndex();
    EXPECT_GE(index, 0);
    EXPECT_LT(index, 3);
  }
}

TEST(Client, Gzip) {
  HttpServer server;
  HttpAnswer zipped = HttpAnswer::Json(200, R"({"items":[1,2,3]})");
  zipped.gzip = true;
  server.Answer("/list", zipped);
  auto client = MakeClient(server.url());

  auto resp = client->Do(Get("/list"));
  ASSERT_TRUE(resp.ok());
  EXPECT_FALSE((*resp)->Raw()->Headers.Has("Content-Encoding")) << "the client asked for gzip itself";
  EXPECT_EQ((*resp)->BodyText().value(), R"({"items":[1,2,3]})");
  // The client adds this header on its own when the caller has not set it. In that case it also
  // hides the encoding of the answer.
  EXPECT_EQ(server.requests().back().headers.Get("Accept-Encoding"), "gzip");

  // A caller that asks on its own sees the encoding, and gets the bytes decoded all the same.
  ClientRequest own = Get("/list");
  own.Headers.Set("Accept-Encoding", "gzip");
  resp = client->Do(own);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->Raw()->Headers.Get("Content-Encoding"), "gzip");
  Json doc;
  ASSERT_TRUE((*resp)->BodyJSON(doc.get()).ok());
  EXPECT_EQ(doc["items"].size(), 3u);

  // gzip that is not: the read fails.
  server.Answer("/broken", HttpAnswer::Text(200, "plain text").WithHeader("Content-Encoding", "gzip"));
  resp = client->Do(Get("/broken"));
  // Status and header are in order, so Do succeeds. The broken encoding shows only when the body
  // is read.
  ASSERT_TRUE(resp.ok());
  EXPECT_TRUE((*resp)->BodyText().error().Is(ErrorKind::kCorrupt));
}

TEST(Client, HeadersAreAddedWithoutReplacingAndRefusedWithLineBreaks) {
  HttpServer server;
  server.Handle("/", Echo());
  ClientConfiguration conf;
  conf.Url = U(server.url());
  conf.Headers.Set("Authorization", "Splunk token");
  conf.Headers.Set("User-Agent", "fernwick-http-client/5.12.272");
  auto client = MakeClient(conf);

  ClientRequest req = Get("/");
  // Configured headers only fill in what the request lacks: "own" stays, while Authorization is
  // taken from the configuration.
  req.Headers.Set("User-Agent", "own");
  req.Headers.Add("X-Multi", "first");
  req.Headers.Add("X-Multi", "second");
  ASSERT_TRUE(client->Do(req).ok());
  HttpRequest seen = server.requests().back();
  EXPECT_EQ(seen.headers.Get("Authorization"), "Splunk token");
  EXPECT_EQ(seen.headers.Get("User-Agent"), "own");
  // The same rule holds within one request. When the second X-Multi comes up the name is already
  // there, so only "first" is sent.
  EXPECT_EQ(seen.headers.Values("X-Multi"), std::vector<std::string>{"first"});

  // A value with a line break would smuggle fields in: nothing is sent, and the value is not shown.
  size_t before = server.request_count();
  // A line break with text behind it, one at the very end, and a carriage return alone: each is
  // enough for a refusal.
  for (const char* value : {"v\r\nX-Injected: 1", "v\n", "v\rX"}) {
    ClientRequest bad = Get("/");
    bad.Headers.Set("X-Token", value);
    Error err = client->Do(bad).error();
    EXPECT_TRUE(err.Is(ErrorKind::kInvalid));
    EXPECT_EQ(err.message(), "invalid header field value for \"X-Token\"");
  }
  ClientConfiguration token_file = conf;
  token_file.Headers.Set("Authorization", "Bearer secret-token\n");  // a token file's trailing line break
  // Building the client succeeds even with such a header in the configuration. The values are
  // checked when a request is made.
  Error err = MakeClient(token_file)->Do(Get("/")).error();
  EXPECT_EQ(err.message(), "invalid header field value for \"Authorization\"");
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("secret")));
  EXPECT_EQ(server.request_count(), before);
}

TEST(Client, RedirectsStayOnHttpAndKeepCredentialsAtHome) {
  HttpServer home, elsewhere;
  elsewhere.Handle("/", Echo());
  // The "/" handlers also answer paths that have no entry of their own, such as "/target" here and
  // "/landing" on the other server.
  home.Handle("/", Echo());
  home.Answer("/moved", HttpAnswer::Text(302, "").WithHeader("Location", "/target"));
  home.Answer("/away", HttpAnswer::Text(307, "").WithHeader("Location", elsewhere.url() + "/landing"));
  home.Answer("/ftp", HttpAnswer::Text(302, "").WithHeader("Location", "ftp://127.0.0.1/file"));
  home.Answer("/file", HttpAnswer::Text(302, "").WithHeader("Location", "file:///etc/passwd"));
  ClientConfiguration conf;
  conf.Url = U(home.url());
  conf.Headers.Set("Authorization", "Splunk token");
  auto client = MakeClient(conf);

  // 302 after a POST goes on as GET without body.
  BytesReader body("payload");
  ClientRequest post = Get("/moved");
  post.Body = &body;
  ASSERT_TRUE(client->Do(post).ok());
  // The last request is the one that followed the redirect; the POST to "/moved" comes before it.
  HttpRequest last = home.requests().back();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.path, "/target");
  EXPECT_EQ(last.headers.Get("Authorization"), "Splunk token");

  // 307 repeats the request with its body, but the credentials stay with their host.
  BytesReader again("payload");
  ClientRequest post_away = Get("/away");
  post_away.Body = &again;
  auto resp = client->Do(post_away);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->BodyText().value(), "payload");
  ASSERT_EQ(elsewhere.request_count(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].method, "POST");
  EXPECT_FALSE(elsewhere.requests()[0].headers.Has("Authorization"));

  // The redirect target has to pass the same scheme check as a URL that the caller names directly,
  // which is tried after the loop.
  for (const char* path : {"/ftp", "/file"}) {
    Error err = client->Do(Get(path)).error();
    EXPECT_THAT(err.message(), HasSubstr("unsupported protocol scheme")) << path;
  }
  EXPECT_THAT(client->Do(Get("ftp://127.0.0.1/x")).error().message(),
              HasSubstr("unsupported protocol scheme \"ftp\""));

  // Without redirects the redirect itself is the answer.
  conf.NoRedirect = true;
  // The setting is read from the configuration a client is built with, so it takes a second
  // client.
  auto direct = MakeClient(conf);
  // A 302 is not a success, so it becomes an error unless the caller skips the status check, as
  // the next request does.
  EXPECT_EQ(direct->Do(Get("/moved")).error().http_status(), 302);
  ClientRequest skip = Get("/moved");
  skip.SkipCheckStatus = true;
  EXPECT_EQ(direct->Do(skip).value()->Raw()->Headers.Get("Location"), "/target");
}

TEST(Client, TimeoutsAndRefusedConnections) {
  HttpServer slow;
  HttpAnswer late = HttpAnswer::Text(200, "late");
  late.delay = std::chrono::seconds(30);  // Stop ends it early
  slow.Answer("/", late);
  ClientConfiguration conf;
  conf.Url = U(slow.url());
  // Far shorter than the server's delay of 30 seconds, so the timeout has to come first.
  conf.DefaultTimeout = std::chrono::milliseconds(200);
  Error err = MakeClient(conf)->Do(Get("/")).error();
  EXPECT_TRUE(err.Is(ErrorKind::kTimeout)) << err.message();
  // The error names the method and the full URL, not just the "/" that the request held.
  EXPECT_THAT(err.message(), HasSubstr(fmt::format("Get \"{}/\": ", slow.url())));

  // Neither the configuration nor the request has a URL, which is the last row of the ResolveURL
  // table.
  EXPECT_EQ(MakeClient(ClientConfiguration())->Do(ClientRequest()).error().message(), "url is not set");
}

TEST(Client, UserInformationStaysOutOfLogsAndErrors) {
  HttpServer server;
  // The dropped connection forces an error, so its message can be searched for the credentials
  // too.
  server.Answer("/", HttpAnswer::Drop());
  LogLevel debug("debug");
  ClientConfiguration conf;
  conf.Urls = {U("http://admin:hunter2@" + server.url().substr(7)), U(server.url())};
  CaptureStdout();
  // Built after the capture has started, so that what is logged during construction is searched as
  // well.
  auto client = MakeClient(conf);
  Error err = client->Do(Get("/")).error();
  std::string out = GetCapturedStdout();
  // Shows that something about the URLs was logged. Without it the two checks below would also
  // pass on empty output.
  EXPECT_THAT(out, HasSubstr("using "));
  EXPECT_THAT(out + std::string(err.message()), ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(out + std::string(err.message()), ::testing::Not(HasSubstr("admin")));
}

TEST(ClientResponse, JSONBodies) {
  HttpServer server;
  server.Answer("/empty", HttpAnswer::Json(200, ""));
  server.Answer("/blank", HttpAnswer::Json(200, "{}  \n\n"));
  server.Answer("/more", HttpAnswer::Json(200, R"({"a":1} {"b":2})"));
  server.Answer("/bad", HttpAnswer::Json(200, R"({"a":)"));
  auto client = MakeClient(server.url());
  Json doc;

  // An empty body has a message of its own, apart from that of JSON which does not parse.
  EXPECT_EQ(client->Do(Get("/empty")).value()->BodyJSON(doc.get()).message(),
            "failed to parse response as JSON. body is empty");
  EXPECT_THAT(client->Do(Get("/bad")).value()->BodyJSON(doc.get()).message(),
              HasSubstr("failed to parse response as JSON. error: "));

  // The note about further data is looked for in the log, so the level is set before the captures
  // begin.
  LogLevel debug("debug");
  CaptureStdout();
  EXPECT_TRUE(client->Do(Get("/blank")).value()->BodyJSON(doc.get()).ok());
  std::string out = GetCapturedStdout();
  // Only white space follows the first value, and that does not count as more data.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("response has more data")));
  CaptureStdout();
  // Still a success: the first value, with "a", is the result, and the second one is only logged.
  EXPECT_TRUE(client->Do(Get("/more")).value()->BodyJSON(doc.get()).ok());
  out = GetCapturedStdout();
  EXPECT_EQ(doc["a"], 1);
  EXPECT_THAT(out, HasSubstr("response has more data:\n{\"b\":2}"));
}

TEST(ClientResponse, ContentTypes) {
  struct Case {
    const char* header;
    bool json;
  };
  // The header is split at commas and the pieces are tried in turn. Case is ignored and parameters
  // are not compared, but they have to parse. A piece that does not parse ends the search, so
  // "text/, application/json" is false although its second piece would match.
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"text/plain, application/json", true},  // the second of two media types
      {"text/plain;, application/json", true},
      {"", false},                           // no header
      {"text/, application/json", false},    // the first piece does not parse
      {"application/json; charset", false},  // a parameter without value
      {"application/jsonx", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasMediaType(c.header, "application/json"), c.json) << c.header;

  HttpServer server;
  HttpAnswer answer;
  // One header with two types: the response has to report both of them, and JSON although it comes
  // second and in other case.
  answer.headers = {{"Content-Type", "text/plain, Application/JSON; charset=utf-8"}};
  server.Answer("/", answer);
  auto resp = MakeClient(server.url())->Do(Get("/"));
  ASSERT_TRUE(resp.ok());
  EXPECT_TRUE((*resp)->IsJSON());
  EXPECT_TRUE((*resp)->HasContentType("text/plain"));
  EXPECT_FALSE((*resp)->HasContentType("text/html"));
}

TEST(ClientResponse, CopyAndDiscard) {
  HttpServer server;
  server.Answer("/data", HttpAnswer::Text(200, std::string(100000, 'd')));
  auto client = MakeClient(server.url());
  std::string copied;
  ASSERT_TRUE(client->Do(Get("/data"))
                  .value()
                  ->BodyCopy([&](std::string_view piece) {
                    // The body may come in several pieces, so they are appended in the order of
                    // the calls.
                    copied.append(piece);
                    // A default Error means success and lets the copy go on.
                    return Error();
                  })
                  .ok());
  EXPECT_EQ(copied, std::string(100000, 'd'));

  auto resp = client->Do(Get("/data"));
  ASSERT_TRUE((*resp)->BodyDiscard().ok());
  EXPECT_EQ((*resp)->BodyText().value(), "") << "each body operation takes what the last one left";
  ASSERT_TRUE((*resp)->Close().ok());
  // A body that has been read to its end gives an empty text, but after Close reading is an error.
  EXPECT_TRUE((*resp)->BodyText().error().Is(ErrorKind::kClosed));
}

}  // namespace
}  // namespace fernwick::core::http
