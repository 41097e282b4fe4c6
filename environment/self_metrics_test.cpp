/*
 * Tests the self-metrics server over real loopback connections, the check that tells local peers
 * from others, and the process metrics task. The server tests share a fixture that listens on a
 * free port and serves from a task, while Call() reduces each exchange to a status, a body and
 * headers. The setup test occupies a port to make listening fail, and the last test drives the
 * sampling loop with a manual clock. Metrics are global to the process, so tests store or reset
 * the ones they check.
 */
#include "environment/self_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http/client.h"
#include "core/metrics/metrics.h"
#include "core/metrics/publisher.h"
#include "core/task.h"
#include "environment/instance.h"
#include "environment/pprof.h"
#include "testing/http_server.h"

namespace fernwick::environment {
namespace {

// A status of 0 means that no response arrived, which matches none of the expected codes.
struct Answer {
  int status = 0;
  std::string body;
  core::http::Header headers;
};

Answer Call(const std::string& method, const std::string& url) {
  core::http::ClientConfiguration conf;
  conf.DefaultTimeout = std::chrono::seconds(30);
  auto client = core::http::NewClient(conf);
  core::http::ClientRequest req;
  req.Method = method;
  req.Url = *core::http::URL::Parse(url);
  // Statuses such as 400, 405 and 501 are expected results here, so they must come back as answers
  // and not as errors.
  req.SkipCheckStatus = true;
  auto resp = (*client)->Do(req);
  if (!resp.ok()) return {};
  // The body is read before the response is closed below; a body that cannot be read counts as
  // empty.
  Answer a{(*resp)->Raw()->StatusCode, (*resp)->BodyText().value_or(""), (*resp)->Raw()->Headers};
  EXPECT_TRUE((*resp)->Close().ok());
  return a;
}

class SelfMetricsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    publisher_ = core::metrics::NewPublisher(std::chrono::hours(1));
    auto server = NewServer(*publisher_);
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    // Port 0 lets the system choose, so the address is known only after Listen. Listening here and
    // not in the task means base_ is ready before a test sends its first request.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0", {}).ok());
    base_ = "http://" + server_->Addr();
    // Serve blocks until shutdown, so it needs a task of its own.
    task_ = core::Task("server", [this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // Shutdown makes Serve return; without it the join would not end.
    server_->Shutdown();
    task_.Join();
  }

  // Declared before the server, and so destroyed after it, because the server's handler refers to
  // the publisher.
  std::unique_ptr<core::metrics::Publisher> publisher_;
  std::unique_ptr<core::http::Server> server_;
  core::Task task_;
  std::string base_;
};

TEST_F(SelfMetricsServer, MetricsHealthzAndMethods) {
  core::metrics::GetCounter("server_test_counter")->Store(9);
  Answer metrics = Call("GET", base_ + "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.headers.Get("Content-Type"), "application/json");
  // The line feed and the four spaces in the expected text also check that the report is indented.
  EXPECT_THAT(metrics.body, ::testing::HasSubstr("\"Name\": \"server_test_counter\",\n    \"Value\": 9"));
  EXPECT_EQ(Call("POST", base_ + "/metrics").status, 405);
  Answer options = Call("OPTIONS", base_ + "/metrics");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.headers.Get("Allow"), "GET");
  Answer healthz = Call("GET", base_ + "/healthz");
  EXPECT_EQ(healthz.status, 200);
  EXPECT_EQ(healthz.body, "ok");
}

TEST_F(SelfMetricsServer, ProfilingEndpoints) {
  Answer threads = Call("GET", base_ + "/debug/pprof/goroutine");
  EXPECT_EQ(threads.status, 200);
  EXPECT_THAT(threads.body, ::testing::HasSubstr("threads: "));
  EXPECT_EQ(Call("GET", base_ + "/debug/pprof/profile?seconds=0").status, 400);
  // This request lasts about as long as the profile it asks for, one second, well within the 30 s
  // timeout of Call().
  Answer cpu = Call("GET", base_ + "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(cpu.status, 200);
  EXPECT_FALSE(cpu.body.empty());
  EXPECT_EQ(Call("GET", base_ + "/debug/pprof/trace").status, 501);
  Answer heap = Call("GET", base_ + "/debug/pprof/heap");
#if defined(FERNWICK_SANITIZED)
  EXPECT_EQ(heap.status, 501);
#else
  EXPECT_EQ(heap.status, 200);
#endif
  EXPECT_EQ(Call("GET", base_ + "/debug/pprof/").status, 200);
}

// The endpoints above answered a loopback peer; any other peer gets 403 from every one of them.
TEST(ProfilingPeers, OnlyLoopbackAddressesAreLocal) {
  struct Case {
    const char* remote;
    bool local;
  } cases[] = {
      {"127.0.0.1:5000", true},
      {"127.8.9.10:1", true},
      {"[::1]:5000", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"10.0.0.1:5000", false},
      {"192.168.1.20:443", false},
      {"[fe80::1]:5000", false},
      {"[::ffff:10.0.0.1]:80", false},
      {"128.0.0.1:5000", false},
      {"localhost:5000", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackPeer(c.remote), c.local) << c.remote;
}

TEST(SetupSelfMetrics, ATakenPortOnlyWarns) {
  fernwick::testing::HttpServer squatter;
  Instance instance;
  instance.Configuration.General.emplace();
  // The other server already holds this port, so Listen fails inside the server task.
  instance.Configuration.General->HttpServerBinding = "127.0.0.1:" + std::to_string(squatter.port());
  core::metrics::GetCounter("uptime")->Store(0);  // another test may have set it
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(instance.SetupSelfMetrics().ok());
  // The server task reports the failed listener on its own.
  std::string err;
  // Waits up to 30 s, as 3000 rounds of 10 ms. Reading the captured text ends the capture, so
  // every 50 rounds, about half a second, the text is collected and a new capture is begun.
  for (int i = 0; i < 3000 && err.find("Failed to start http server.") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (i % 50 == 49) {
      err += ::testing::internal::GetCapturedStderr();
      ::testing::internal::CaptureStderr();
    }
  }
  // The loop leaves a capture open, which has to be ended here and may hold the last lines.
  err += ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("Failed to start http server."));
  // Still 0, because the sampling task stores nothing until its first tick, 10 s after the start.
  EXPECT_EQ(core::metrics::GetCounter("uptime")->Get(), 0);
  instance.ShutdownAll();
}

TEST(ProcessMetrics, TicksEveryTenSecondsFromTheStart) {
  core::ManualClock clock;
  // The start lies 15.9 s in the past; with the 10 s advance below the uptime is 25.9 s, stored as
  // 25.
  const core::Time started = clock.Now() - std::chrono::milliseconds(15900);
  ProcessMetrics metrics;
  metrics.Start(started, clock);
  core::metrics::Rate* mem = core::metrics::GetRate("mem_usage");
  mem->Reset();  // the first sample from here on is this tick's
  // The task must already be waiting on the clock. If time moved earlier, the task would set its
  // deadline 10 s after the new time and this advance would not trigger a tick.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(10));
  // The clock is manual but the task runs on a real thread, so the sample is awaited in real time.
  for (int i = 0; i < 3000 && !mem->Get(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(mem->Get().has_value());
  EXPECT_GT(mem->Get()->Max, 0);
  EXPECT_EQ(core::metrics::GetCounter("uptime")->Get(), 25);
  EXPECT_GT(core::metrics::GetRate("num_tasks")->Get()->Max, 1);
}

}  // namespace
}  // namespace fernwick::environment
