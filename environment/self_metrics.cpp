/*
 * Lets the daemon report on itself through a sampling task and an HTTP server. SetupSelfMetrics
 * creates the publisher, starts collecting, registers the closer, starts the process task and, if
 * a binding is configured, hands the server to a task of its own. The sampling task feeds named
 * metrics, and the "/metrics" handler writes the publisher's report on request. That handler keeps
 * a reference to the publisher, which therefore has to outlive the server.
 */
#include "environment/self_metrics.h"

#include <unistd.h>

#include <fstream>

#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/metrics/publisher.h"
#include "core/task.h"
#include "environment/instance.h"
#include "environment/pprof.h"

namespace fernwick::environment {
namespace {

// Resident bytes and thread count of this process, from /proc.
struct ProcessSample {
  // Both values stay 0 when /proc cannot be read or parsed.
  int64_t resident_bytes = 0;
  int64_t threads = 0;
};

ProcessSample ReadProcessSample() {
  ProcessSample s;
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  // The first two numbers of statm are the total and the resident size, counted in pages. With
  // 4096-byte pages, 2560 resident pages give 10485760 bytes.
  if (statm >> size >> resident) s.resident_bytes = resident * sysconf(_SC_PAGESIZE);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    if (line.rfind("Threads:", 0) == 0) {
      // The prefix is 8 characters long and atoll skips the blank that follows it, so "Threads:",
      // a tab and "12" give 12.
      s.threads = std::atoll(line.c_str() + 8);
      break;
    }
  }
  return s;
}

// Info tags hold texts and integers; anything else goes into the report as its text.
core::metrics::TagValue ToTag(const pipeline::FieldValue& v) {
  if (const std::string* s = v.text()) return *s;
  if (const int64_t* i = std::get_if<int64_t>(&v.variant())) return *i;
  if (const uint64_t* u = std::get_if<uint64_t>(&v.variant())) return *u;
  return v.String();
}

}  // namespace

core::Result<std::unique_ptr<core::http::Server>> NewServer(core::metrics::Publisher& publisher) {
  core::Result<std::unique_ptr<core::http::Server>> server = core::http::NewHTTPServer();
  if (!server.ok()) return server.error();
  AddPProfHandlers(**server);
  (*server)->AddHealthz();
  (*server)
      ->Handle("/metrics")
      ->HandleFunc("GET", [&publisher](core::http::ResponseWriter& w, core::http::Request&) -> core::Error {
        // The header is set before the report is written, because headers precede the body in the
        // response.
        w.Header().Set("Content-Type", "application/json");
        core::Error err = publisher.Write([&w](std::string_view report) { return w.Write(report); }, true);
        if (!err.ok()) {
          core::log::Error().Printf("Failed to write metrics to response. {}", err);
          return core::http::NewHttpError(500, "Internal Server Error");
        }
        return core::Error();
      });
  return server;
}

// The clock is captured by reference and must live until the task has been joined; the start time
// is copied.
void ProcessMetrics::Start(core::Time started_at, core::Clock& clock) {
  task_ = core::Task("process-metrics", [this, started_at, &clock] {
    core::log::Debug().Printf("Starting process metrics collector");
    core::metrics::Rate* mem_usage = core::metrics::GetRate("mem_usage");
    core::metrics::Counter* gc_pause = core::metrics::GetCounter("gc_pause_total_ns");
    core::metrics::Counter* uptime = core::metrics::GetCounter("uptime");
    core::metrics::Rate* num_tasks = core::metrics::GetRate("num_tasks");
    // Ticks follow a fixed schedule: each deadline is the previous one plus 10 s, so time spent on
    // sampling does not add up as drift. The first sample comes after 10 s, not at once.
    core::Time next = clock.Now() + std::chrono::seconds(10);
    while (!stop_.WaitUntil(next, clock)) {
      next += std::chrono::seconds(10);
      const ProcessSample sample = ReadProcessSample();
      mem_usage->Value(sample.resident_bytes);
      gc_pause->Store(0);  // memory is never reclaimed by pausing the process
      // Rounded down to whole seconds: 25.9 s of running time is stored as 25.
      uptime->Store(std::chrono::floor<std::chrono::seconds>(clock.Now() - started_at).count());
      num_tasks->Value(sample.threads);
    }
  });
}

ProcessMetrics::~ProcessMetrics() {
  // The signal must be closed before the join, since it is what ends the loop; joining first would
  // wait forever.
  stop_.Close();
  task_.Join();
}

core::Error Instance::SetupSelfMetrics() {
  std::shared_ptr<core::metrics::Publisher> publisher =
      core::metrics::NewPublisher(std::chrono::hours(1), clock_);
  publisher_ = publisher;
  core::metrics::Tags tags;
  for (const auto& [name, value] : InfoTagsSnapshot()) tags[name] = ToTag(value);
  if (core::Error err =
          publisher->Collect(tags, [](std::string_view report) { core::log::Debug().Printf("{}", report); });
      !err.ok()) {
    core::log::Debug().Printf("failed to initialize metrics collection. {}", err);
    return err;
  }
  // The closer holds its own share of the publisher, so the publisher is still alive when it runs.
  // It is registered only once collecting has started.
  AddCloser(4000, "metrics", [publisher] { return publisher->Close(); });
  process_metrics_.Start(StartedAt, clock_);

  // General is dereferenced unchecked, so it has to be set before this method is called.
  const std::string& binding = Configuration.General->HttpServerBinding;
  if (binding.empty()) {
    core::log::Debug().Printf("http server is disabled");
    return core::Error();
  }
  core::Result<std::unique_ptr<core::http::Server>> server = NewServer(*publisher_);
  if (!server.ok()) {
    core::log::Debug().Printf("failed to create http server. {}", server.error());
    return server.error();
  }
  server_ = std::move(*server);
  // The task gets a bare pointer, so server_ must stay in place until the task ends. The binding
  // is copied into the closure although the local name is a reference.
  server_task_ = core::Task("http-server", [server = server_.get(), binding] {
    using std::chrono::seconds;
    core::Error err = server->Listen(binding, {seconds(90), seconds(2), seconds(1), seconds(5), 102400});
    if (err.ok()) {
      // With port 0 in the binding the system picks the port; this line tells which (tests read it).
      core::log::Debug().Printf("http server listens on {}", server->Addr());
      err = server->Serve();
    }
    // An error of kind kClosed is passed over in silence; anything else, a failed Listen included,
    // becomes a warning.
    if (!err.ok() && !err.Is(core::ErrorKind::kClosed)) {
      core::log::Warn().Printf("Failed to start http server. {}", err);
    }
  });
  // Success here does not mean the port is open, since listening happens later in the task.
  return core::Error();
}

}  // namespace fernwick::environment
