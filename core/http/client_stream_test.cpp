// Bodies read as they arrive (event streams), and stopped from another task.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/http/client.h"
#include "testing/http_server.h"

namespace fernwick::core::http {
namespace {

using ::fernwick::testing::ChunkStream;
using ::fernwick::testing::HttpAnswer;
using ::fernwick::testing::HttpServer;

struct Stream {
  HttpServer server;
  std::shared_ptr<ChunkStream> events = std::make_shared<ChunkStream>();
  std::shared_ptr<Client> client;
  std::unique_ptr<ClientResponse> resp;

  explicit Stream(HttpAnswer answer = {}) {
    server.Answer("/events", answer.stream ? answer : HttpAnswer::Stream(events));
    ClientConfiguration conf;
    conf.Url = URL::Parse(server.url()).value();
    client = NewClient(conf).value();
    ClientRequest req;
    req.Url = URL::Parse("/events").value();
    resp = client->Do(req).value();  // returns with the header, before any event
  }
};

TEST(ClientStream, LinesArriveOneByOne) {
  Stream s;
  Reader* body = s.resp->BodyReader().value();
  LineReader lines(*body);
  std::string_view line;
  // Each line is sent only after the previous one was read: nothing waits for the end of the body.
  for (int i = 0; i < 3; i++) {
    std::string event = fmt::format(R"({{"status":"start","id":"{}"}})", i);
    s.events->Send(event + "\n");
    ASSERT_TRUE(lines.ReadLine(&line).value());
    EXPECT_EQ(line, event);
  }
  s.events->Send("half a ");
  s.events->Send("line\r\nlast without break");
  s.events->End();
  ASSERT_TRUE(lines.ReadLine(&line).value());
  EXPECT_EQ(line, "half a line");
  ASSERT_TRUE(lines.ReadLine(&line).value());
  EXPECT_EQ(line, "last without break");
  EXPECT_FALSE(lines.ReadLine(&line).value());
}

TEST(ClientStream, CancelEndsABlockedReadAtOnce) {
  Stream s;
  LineReader lines(*s.resp->BodyReader().value());
  s.events->Send("first\n");
  std::atomic<bool> started{false};
  Result<bool> blocked = Error("not run");
  std::string_view first;
  std::thread reader([&] {
    ASSERT_TRUE(lines.ReadLine(&first).value());
    started = true;
    std::string_view line;
    blocked = lines.ReadLine(&line);  // nothing more comes
  });
  while (!started) std::this_thread::yield();
  s.resp->Cancel();
  reader.join();
  EXPECT_TRUE(blocked.error().Is(ErrorKind::kCanceled)) << blocked.error().message();
  EXPECT_TRUE(s.resp->BodyText().error().Is(ErrorKind::kCanceled));
  ASSERT_TRUE(s.resp->Close().ok());
  EXPECT_TRUE(s.events->WaitClientGone()) << "closing a canceled stream drops its connection";
}

// A server whose "/never" accepts and never answers (until it stops) and whose "/events" streams what the
// test sends, and a client of it whose requests may wait a minute: far beyond the test's patience, yet a
// test that fails still ends.
struct Unanswering {
  HttpServer server;
  std::shared_ptr<ChunkStream> events = std::make_shared<ChunkStream>();

  Unanswering() {
    HttpAnswer never = HttpAnswer::Text(200, "late");
    never.delay = std::chrono::minutes(10);  // Stop ends it
    server.Answer("/never", never);
    server.Answer("/events", HttpAnswer::Stream(events));
  }

  std::shared_ptr<Client> NewClientOf(std::shared_ptr<Canceler> stop = nullptr) const {
    ClientConfiguration conf;
    conf.Url = URL::Parse(server.url()).value();
    conf.DefaultTimeout = std::chrono::minutes(1);
    conf.Stop = std::move(stop);
    return NewClient(conf).value();
  }

  static ClientRequest Request(const char* path, std::shared_ptr<Canceler> canceler) {
    ClientRequest req;
    req.Url = URL::Parse(path).value();
    req.Cancel = std::move(canceler);
    return req;
  }
};

TEST(ClientStream, ACancelerAbandonsARequestWhereverItWaits) {
  Unanswering peer;
  std::shared_ptr<Client> client = peer.NewClientOf();

  // Waiting for the answer's header.
  auto canceler = std::make_shared<Canceler>();
  Result<std::unique_ptr<ClientResponse>> waiting = Error("not run");
  std::thread sender([&] { waiting = client->Do(Unanswering::Request("/never", canceler)); });
  ASSERT_TRUE(peer.server.WaitForRequests(1));
  canceler->Cancel();
  sender.join();
  EXPECT_TRUE(waiting.error().Is(ErrorKind::kCanceled)) << waiting.error().message();
  // Sent after the cancel: fails at once, without a request.
  EXPECT_TRUE(client->Do(Unanswering::Request("/never", canceler)).error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(peer.server.requests().size(), 1u);

  // Reading the body of an answer that came.
  auto reading = std::make_shared<Canceler>();
  std::unique_ptr<ClientResponse> resp = client->Do(Unanswering::Request("/events", reading)).value();
  Result<std::string> body = Error("not run");
  std::thread reader([&] { body = resp->BodyText(); });
  peer.events->Send("part of it");
  reading->Cancel();
  reader.join();
  EXPECT_TRUE(body.error().Is(ErrorKind::kCanceled)) << body.error().message();
  EXPECT_TRUE(resp->Close().ok());
}

TEST(ClientStream, TheClientsStopEndsEveryRequestAsItsOwnCancelerWould) {
  Unanswering peer;
  auto stop = std::make_shared<Canceler>();
  std::shared_ptr<Client> client = peer.NewClientOf(stop);
  const auto request = Unanswering::Request;

  // A request's own canceler still ends it alone.
  auto own = std::make_shared<Canceler>();
  Result<std::unique_ptr<ClientResponse>> alone = Error("not run");
  std::thread first([&] { alone = client->Do(request("/never", own)); });
  ASSERT_TRUE(peer.server.WaitForRequests(1));
  own->Cancel();
  first.join();
  EXPECT_TRUE(alone.error().Is(ErrorKind::kCanceled)) << alone.error().message();

  // The stop ends a request waiting for its header, whether or not it has a canceler of its own, and the
  // reading of a body.
  std::unique_ptr<ClientResponse> resp = client->Do(request("/events", nullptr)).value();
  Result<std::unique_ptr<ClientResponse>> waiting = Error("not run");
  Result<std::unique_ptr<ClientResponse>> waiting_own = Error("not run");
  Result<std::string> body = Error("not run");
  std::thread sender([&] { waiting = client->Do(request("/never", nullptr)); });
  std::thread sender_own([&] { waiting_own = client->Do(request("/never", std::make_shared<Canceler>())); });
  std::thread reader([&] { body = resp->BodyText(); });
  ASSERT_TRUE(peer.server.WaitForRequests(4));
  peer.events->Send("part of it");
  stop->Cancel();
  sender.join();
  sender_own.join();
  reader.join();
  EXPECT_TRUE(waiting.error().Is(ErrorKind::kCanceled)) << waiting.error().message();
  EXPECT_TRUE(waiting_own.error().Is(ErrorKind::kCanceled)) << waiting_own.error().message();
  EXPECT_TRUE(body.error().Is(ErrorKind::kCanceled)) << body.error().message();
  EXPECT_TRUE(resp->Close().ok());

  // Later requests fail at once, without reaching the server.
  EXPECT_TRUE(client->Do(request("/never", nullptr)).error().Is(ErrorKind::kCanceled));
  EXPECT_TRUE(client->Do(request("/never", std::make_shared<Canceler>())).error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(peer.server.requests().size(), 4u);
}

TEST(ClientStream, CloseFromAnotherTaskEndsTheRead) {
  Stream s;
  Reader* body = s.resp->BodyReader().value();
  ASSERT_TRUE(s.events->WaitOpened());
  Result<size_t> blocked = Error("not run");
  std::thread reader([&] {
    char buf[64];
    blocked = body->Read(buf, sizeof(buf));
  });
  // Close waits for the reader to give up, so the response can go right after.
  ASSERT_TRUE(s.resp->Close().ok());
  reader.join();
  EXPECT_FALSE(blocked.ok());
  s.resp.reset();
  EXPECT_TRUE(s.events->WaitClientGone());
}

TEST(ClientStream, DroppedConnectionFailsTheRead) {
  Stream s;
  LineReader lines(*s.resp->BodyReader().value());
  s.events->Send("one\n");
  s.events->Drop();
  std::string_view line;
  ASSERT_TRUE(lines.ReadLine(&line).value());
  Result<bool> next = lines.ReadLine(&line);
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error().Is(ErrorKind::kIo)) << next.error().message();
}

TEST(ClientStream, SlowReaderGetsEveryByte) {
  // Far more than the client buffers: the connection has to wait for the reader and go on afterwards.
  std::string big;
  for (int i = 0; big.size() < (6 << 20); i++) big += fmt::format("line {}\n", i);
  HttpServer server;
  server.Answer("/big", HttpAnswer::Text(200, big));
  ClientConfiguration conf;
  conf.Url = URL::Parse(server.url()).value();
  auto client = NewClient(conf).value();
  ClientRequest req;
  req.Url = URL::Parse("/big").value();
  auto resp = client->Do(req).value();
  Reader* body = resp->BodyReader().value();
  std::string got;
  char buf[1000];
  while (true) {
    size_t n = body->Read(buf, sizeof(buf)).value();
    if (n == 0) break;
    got.append(buf, n);
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

}  // namespace
}  // namespace fernwick::core::http
