/*
 * Runs a real HTTP server on a loopback port and checks its answers, log lines, limits and
 * shutdown from the client's side. Routes are registered on the fixture's server before Start,
 * which listens, serves on a task and builds a client for the bound address. Send passes a request
 * through that client and returns a plain Answer, while UntilClosed writes raw bytes to a socket
 * and collects what comes back. Log checks capture stdout or stderr around the requests. TearDown
 * drops the client, stops the server and joins the task.
 */
#include "core/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <sstream>
#include <thread>

#include "core/http/client.h"
#include "core/task.h"
#include "testing/net.h"

namespace fernwick::core::http {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// A server on a free loopback port, serving on its own task.
class ServerTest : public ::testing::Test {
 protected:
  void Start(const Server::Options& options = {}) {
    // Port 0 lets the system pick a free port. Listening comes before the task starts, so Addr
    // already holds the real port when the client's URL is built from it below.
    ASSERT_TRUE(server->Listen("127.0.0.1:0", options).ok());
    serving = Task("http-server", [this] { served = server->Serve(); });
    ClientConfiguration conf;
    conf.Url = URL::Parse("http://" + server->Addr()).value();
    client = NewClient(conf).value();
  }

  // Shutdown has to precede Join, because the task ends only when Serve returns. A test may
  // already have done both itself, so Shutdown can come a second time here and Join depends on
  // joinable.
  void TearDown() override {
    client.reset();  // its idle connection would keep the server's worker until the idle limit
    server->Shutdown();
    if (serving.joinable()) serving.Join();
    log::SetLevel("info");
  }

  // Sends a request; the answer's status, selected headers and body.
  struct Answer {
    // Stays 0 when no answer came back, which matches no status a test expects.
    int status = 0;
    Header headers;
    std::string body;
  };
  Answer Send(std::string method, std::string path, std::string body = "", bool declare_length = true) {
    ClientRequest req;
    req.Method = std::move(method);
    req.Url = URL::Parse(path).value();
    req.SkipCheckStatus = true;
    // The request only points at this reader, so it is declared outside the if block to live until
    // Do has sent the body.
    BytesReader reader(body);
    if (!body.empty()) {
      req.Body = &reader;
      // Without this header the body goes out with no declared length, which the body limit test
      // uses.
      if (declare_length) req.Headers.Set("Content-Length", std::to_string(body.size()));
    }
    req.Headers.Set("User-Agent", "fernwick-test");
    auto resp = client->Do(req);
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    if (!resp.ok()) return {};
    auto text = (*resp)->BodyText();
    // A body that cannot be read fails the test but does not stop it: status and headers are still
    // returned, with an empty body.
    if (!text.ok()) ADD_FAILURE() << text.error().message();
    return {(*resp)->Raw()->StatusCode, (*resp)->Raw()->Headers, text.value_or("")};
  }

  // Each test gets a new fixture and so a server without routes. Declared first, the server is
  // destroyed last, after the task and the client that use it.
  std::unique_ptr<Server> server = NewHTTPServer().value();
  Task serving;
  // Written by the serving task without a lock, so read it only after serving has been joined.
  Error served;
  std::shared_ptr<Client> client;
};

TEST_F(ServerTest, HealthzOptionsAndMethodNotAllowed) {
  server->AddHealthz();
  Start();

  Answer ok = Send("GET", "/healthz");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");

  Answer options = Send("OPTIONS", "/healthz");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.headers.Get("Allow"), "GET");
  EXPECT_EQ(options.headers.Get("Content-Length"), "0");

  CaptureStderr();
  Answer post = Send("POST", "/healthz", "x");
  std::string warnings = GetCapturedStderr();
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method Not Allowed\n");
  EXPECT_EQ(post.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(post.headers.Get("X-Content-Type-Options"), "nosniff");
  // The 26 characters from 0-9 and A-V are the request's id, which stands before the status in the
  // warning.
  EXPECT_THAT(warnings, ContainsRegex("WARN .* [0-9A-V]{26} 405 - Method Not Allowed\n"));

  // Method names match exactly: "get" is not GET.
  EXPECT_NE(Send("get", "/healthz").status, 200);

  Answer missing = Send("GET", "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST_F(ServerTest, RequestIdsPrefixEveryLineOfARequest) {
  server->Handle("/metrics")->HandleFunc("GET", [](ResponseWriter& w, Request& r) {
    r.Logger().Info().Printf("handling {}", r.Path());
    w.Header().Set("Content-Type", "application/json");
    return w.Write("[]");
  });
  Start();

  CaptureStdout();
  Send("GET", "/metrics?x=1");
  Send("GET", "/metrics");
  // Capture ends once the second answer is back, so the checks rely on both requests having logged
  // their lines by then.
  std::string out = GetCapturedStdout();

  // "<tag> <date> <time> <file>:<line>: <id> <message>" for every line.
  std::vector<std::string> access_ids, handled_ids, targets;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(".cpp:");
    ASSERT_NE(at, std::string::npos) << line;
    // The colon in ".cpp:" is followed by a digit, so the first ": " after it ends the line
    // number. In "x.cpp:42: ID text" the rest starts at "ID".
    std::string rest = line.substr(line.find(": ", at) + 2);
    std::string id = rest.substr(0, 26);
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9A-V]{26}"));
    // Skips the 26 characters of the id and the space after it.
    std::string message = rest.substr(27);
    if (message.rfind("handling ", 0) == 0) {
      handled_ids.push_back(id);
      continue;
    }
    access_ids.push_back(id);
    // method, target, protocol, user agent, content type (none: empty), remote address, body length
    EXPECT_THAT(message, ::testing::MatchesRegex(
                             "GET /metrics.* HTTP/1\\.1 \"fernwick-test\"  127\\.0\\.0\\.1:[0-9]+ 0"));
    // Cuts out the target between the first two spaces. In "GET /metrics?x=1 HTTP/1.1" the second
    // space is at 16, so 16 - 4 = 12 characters are taken from position 4.
    targets.push_back(message.substr(4, message.find(' ', 4) - 4));
  }
  ASSERT_EQ(access_ids.size(), 2u) << out;
  EXPECT_EQ(targets, (std::vector<std::string>{"/metrics?x=1", "/metrics"}));
  // Both lists are in request order, so equality means that the handler's line and the access line
  // of one request share an id, whichever was written first.
  EXPECT_EQ(handled_ids, access_ids);
  EXPECT_NE(access_ids[0], access_ids[1]);
}

TEST_F(ServerTest, HandlersAnswerAndFail) {
  MuxHandler* table = server->Handle("/items");
  table->HandleFunc("OPTIONS", [](ResponseWriter& w, Request&) {
    w.WriteHeader(204);
    return Error();
  });
  table->HandleFunc("DELETE", [](ResponseWriter&, Request&) { return NewHttpError(409, "item is in use"); });
  // A plain Error carries no status and is answered as 500, while NewHttpError above chooses its
  // own.
  table->HandleFunc("PUT", [](ResponseWriter&, Request&) { return Error("disk full"); });
  // The trailing slash makes the route cover the paths below it, so "/debug/pprof/heap" arrives
  // here with its full path.
  server->Handle("/debug/pprof/")->HandleFunc("GET", [](ResponseWriter& w, Request& r) {
    return w.Write(std::string(r.Path()));
  });
  server->Mount("/raw", [](ResponseWriter& w, Request& r) { return w.Write(std::string(r.Method())); });
  Start();

  EXPECT_EQ(Send("OPTIONS", "/items").status, 204) << "a registered OPTIONS handler answers itself";
  CaptureStderr();
  Answer conflict = Send("DELETE", "/items");
  Answer failed = Send("PUT", "/items", "x");
  std::string warnings = GetCapturedStderr();
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, "item is in use\n");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(warnings, HasSubstr("409 - item is in use"));
  EXPECT_THAT(warnings, HasSubstr("500 - disk full"));

  EXPECT_EQ(Send("GET", "/debug/pprof/heap").body, "/debug/pprof/heap") << "a subtree mount";
  CaptureStdout();
  Answer raw = Send("PATCH", "/raw", "x");
  std::string out = GetCapturedStdout();
  EXPECT_EQ(raw.body, "PATCH");
  EXPECT_EQ(out, "") << "direct mounts have no access line";
}

TEST_F(ServerTest, DeclaredBodiesAreLimited) {
  HandlerConfig& config = server->Handle("/upload")->HandleFunc("POST", [](ResponseWriter& w, Request& r) {
    Result<std::string> body = ReadAll(r);
    if (!body.ok()) return NewHttpError(413, std::string(body.error().message()));
    return w.Write(std::to_string(body->size()));
  });
  EXPECT_EQ(config.BodyMaxBytes, 16384);
  Start();

  std::string big(20000, 'b');
  Answer declared = Send("POST", "/upload", big, true);
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, "http: request body too large\n");
  Answer chunked = Send("POST", "/upload", big, false);
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, "20000") << "a body of undeclared length is read whole";
  // The limit is inclusive: 16384 declared bytes pass, while the 20000 above are refused.
  EXPECT_EQ(Send("POST", "/upload", std::string(16384, 'b')).body, "16384");
}

// What a raw connection gets back: everything until the server closes it.
std::string UntilClosed(const std::string& addr, const std::string& request) {
  const size_t colon = addr.rfind(':');
  const int fd = fernwick::testing::DialLoopback(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)));
  // Bounds each receive to 60 seconds, so that a connection the server never closes cannot hang
  // the test.
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  fernwick::testing::Conn conn(fd, nullptr);
  if (!request.empty() && !conn.WriteAll(request)) return "write failed";
  std::string got;
  char buf[4096];
  // Ends on 0, when the server has closed, and on a negative result, such as a receive that timed
  // out.
  for (ssize_t n; (n = conn.Read(buf, sizeof(buf))) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST_F(ServerTest, ConnectionsAreHeldToTheirLimits) {
  server->AddHealthz();
  const std::string large(16 << 20, 'l');  // far more than a socket takes at once
  // The handler holds a reference to the local string, so it may only be called while this test
  // body runs.
  server->Handle("/large")->HandleFunc("GET", [&](ResponseWriter& w, Request&) { return w.Write(large); });
  Server::Options options;
  options.read_header_timeout = std::chrono::milliseconds(200);
  options.idle_timeout = std::chrono::seconds(60);
  options.max_header_bytes = 1024;
  Start(options);
  // A peer that says nothing is let go after the header timeout, not the idle timeout.
  EXPECT_EQ(UntilClosed(server->Addr(), ""), "");
  // A header over the limit is refused and its connection closed.
  const std::string big = "GET /healthz HTTP/1.1\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n";
  EXPECT_THAT(UntilClosed(server->Addr(), big), ::testing::StartsWith("HTTP/1.1 400"));
  // Within the limits, two requests on one connection, the second one closing it.
  const std::string two =
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string answers = UntilClosed(server->Addr(), two);
  EXPECT_EQ(answers.find("HTTP/1.1 200"), 0u) << answers;
  // The last status line must not be the one at position 0, so a second answer followed the first.
  // The check above rules out that none was found.
  EXPECT_NE(answers.rfind("HTTP/1.1 200"), 0u) << answers;
  // A large answer arrives whole.
  Answer whole = Send("GET", "/large");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), large.size());
}

TEST_F(ServerTest, ListenFailuresAndShutdown) {
  Start();
  auto second = NewHTTPServer().value();
  // The first server still holds this address, so the call fails at once instead of blocking to
  // serve.
  Error err = second->ListenAndServe(server->Addr(), {}, {}, {}, {}, 0);
  EXPECT_TRUE(err.Is(ErrorKind::kIo)) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("listen tcp " + server->Addr()));

  server->Shutdown();
  // Joining first makes served complete and visible to this thread before it is checked. A stopped
  // server reports kClosed, not success.
  serving.Join();
  EXPECT_TRUE(served.Is(ErrorKind::kClosed));
  EXPECT_EQ(served.message(), "http: Server closed");
}

}  // namespace
}  // namespace fernwick::core::http
