#include "pipeline/input/docker/events_input.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/mutex.h"
#include "core/recent_keys.h"
#include "core/timelayout.h"
#include "pipeline/event.h"
#include "pipeline/input/docker/engine_wait.h"
#include "pipeline/input/docker/event_line_reader.h"
#include "pipeline/input/docker/event_record.h"
#include "pipeline/input/label_budget.h"

namespace fernwick::pipeline::input::docker {
namespace {

using namespace std::chrono_literals;
using core::database::ByteValue;
using core::database::Table;

constexpr std::string_view kAckID = "docker_events";
constexpr std::string_view kTimeLayout = "2006-01-02 15:04:05.999999999 -0700 MST";
// Cut attributes are told once for each of this many containers (or images, ...) met last.
constexpr size_t kCutWarnedKept = 256;

std::string RecordText(const dockerEventAckRecord& record) {
  return fmt::format("{{[{}] {}}}", fmt::join(record.sha, " "), record.timestamp);
}

void SavePosition(Table& table, const dockerEventAckRecord& record) {
  core::Error err = table.Put(ByteValue(tableKeyDockerEventsAckTimestamp), core::database::Int64Value(record.timestamp));
  if (err.ok()) {
    err = table.Put(ByteValue(tableKeyDockerEventsAckSha),
                    core::database::BytesValue(std::string(record.sha.begin(), record.sha.end())));
  }
  if (!err.ok()) core::log::Warn().Printf("Failed to save pos={} to ack database. {}", RecordText(record), err);
}

// The stored position; what could be read of it when the table is damaged.
dockerEventAckRecord LoadPosition(const Table& table) {
  dockerEventAckRecord record;
  if (std::optional<core::database::Value> ts = table.Get(ByteValue(tableKeyDockerEventsAckTimestamp))) {
    core::Result<int64_t> n = ts->AsInt64();
    if (!n.ok()) {
      core::log::Warn().Printf("failed to read last ack position. {}",
                               core::Error("AckDB corrupted. Could not read ack timestamp for Docker Events"));
      return record;
    }
    record.timestamp = *n;
  }
  if (std::optional<core::database::Value> sha = table.Get(ByteValue(tableKeyDockerEventsAckSha))) {
    const std::string_view bytes = sha->AsBytes();
    std::copy_n(bytes.begin(), std::min(bytes.size(), record.sha.size()), record.sha.begin());
  }
  return record;
}

class dockerEventsInput final : public pipeline::Input {
 public:
  dockerEventsInput(EventAnnotations annotations, std::shared_ptr<Table> tbl, EventFields fields,
                    std::shared_ptr<client::Client> client, core::Duration interval, size_t max_line,
                    core::Clock& clock)
      : annotations_(std::make_shared<const EventAnnotations>(annotations)),
        tbl_(std::move(tbl)),
        client_(std::move(client)),
        interval_(interval),
        max_line_(max_line),
        origin_(NewAckFuncOrigin(std::move(annotations), std::make_shared<const EventFields>(std::move(fields)),
                                 std::string(kAckID),
                                 [tbl = tbl_](const AckData& position) {
                                   if (const auto* record = position.get<dockerEventAckRecord>()) {
                                     SavePosition(*tbl, *record);
                                   }
                                 })),
        clock_(clock),
        metricsEventsCount_(core::metrics::GetCounter("docker_events_count")) {}

  // Runs once the pipeline's task is done with Next.
  ~dockerEventsInput() override {
    core::MutexLock lock(l_);
    if (current_ && !closed_) CloseResponse(*current_);
  }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    lastAck_ = LoadPosition(*tbl_);
    auto conf = std::make_shared<PipelineConfiguration>();
    conf->Polling = 1s;
    conf->MaxPolling = 5s;
    conf->Blocking = true;  // Next waits on the daemon's stream
    conf->Annotations = annotations_;
    return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
  }

  std::string_view Name() const override { return "docker_events"; }

  core::Result<EventPtr> Next(const Context& ctx) override;

  // Stops a read blocked on the stream; the pipeline's task releases the stream.
  core::Error Close() override {
    core::log::Debug().Printf("closing input");
    core::log::Debug().Printf("waiting for lock");
    core::MutexLock lock(l_);
    core::log::Debug().Printf("lock acquired");
    closed_ = true;
    core::Error err;
    if (current_) {
      core::log::Debug().Printf("closing active connection");
      err = current_->Close();
      core::log::Debug().Printf("closed active connection");
    }
    core::log::Debug().Printf("closed");
    return err;
  }

 private:
  static void CloseResponse(core::http::ClientResponse& resp) {
    if (core::Error err = resp.Close(); !err.ok()) core::log::Warn().Printf("failed to close response. {}", err);
  }
  // Opens the stream of the next window; Exhausted when the input was closed meanwhile.
  core::Error Open();
  // Drops the stream after its end or a failed read; Exhausted when the input is closed.
  core::Error Release();
  // Tells once for each container (or image, ...) met lately that its events' attributes were cut.
  void warnCut(const DockerEventRecord& record);

  const std::shared_ptr<const EventAnnotations> annotations_;
  const std::shared_ptr<Table> tbl_;
  const std::shared_ptr<client::Client> client_;
  const core::Duration interval_;
  const size_t max_line_;
  OriginHolder origin_;
  core::Clock& clock_;
  core::metrics::Counter* const metricsEventsCount_;

  // The pipeline's task only.
  core::RecentKeys cutWarned_{kCutWarnedKept};  // the actors last warned about
  EngineWait engineWait_;
  dockerEventAckRecord lastAck_;  // the last event read
  std::unique_ptr<EventLineReader> reader_;
  core::Time until_;     // the end of the current window, in the whole seconds the daemon is asked for
  bool got_line_ = false;  // the current stream gave a line

  core::Mutex l_;
  bool closed_ FW_GUARDED_BY(l_) = false;
  // Shared with Close, which may close it under a blocked read; released by the pipeline's task.
  std::unique_ptr<core::http::ClientResponse> current_ FW_GUARDED_BY(l_);
};

core::Error dockerEventsInput::Open() {
  const core::Time now = clock_.Now();
  const core::Time since = core::FromUnixNanos(lastAck_.timestamp);
  core::Time until = core::AddSaturating(now, interval_);
  if (since > until) {
    core::log::Debug().Printf(
        "Possible a clock misconfiguration on docker. Current time ({}) is before last read event ({})",
        core::FormatTime(until, kTimeLayout, core::Zone::Local()),
        core::FormatTime(since, kTimeLayout, core::Zone::Local()));
    until = core::AddSaturating(since, interval_);
  }
  core::log::Debug().Printf("opening new streamer");
  core::Result<client::Response> opened = client_->StreamEvents(since, until, client::EventFilters());
  if (!opened.ok()) {
    // With nothing read yet, the stream that opens later starts where this one would have: what the
    // engine holds of the while (it came late, or was down) is read then.
    if (lastAck_.timestamp == 0) lastAck_.timestamp = core::UnixNanos(now);
    return opened.error();
  }
  client::Response resp = std::move(*opened);
  core::log::Debug().Printf("opening body reader");
  core::Result<core::http::Reader*> body = resp->BodyReader();
  if (!body.ok() || *body == nullptr) {
    CloseResponse(*resp);
    if (!body.ok()) return body.error();
    return core::Error("the docker event stream has no body");
  }
  core::MutexLock lock(l_);
  if (closed_) {
    CloseResponse(*resp);
    return core::Error::Exhausted();
  }
  reader_ = std::make_unique<EventLineReader>(**body, max_line_);
  current_ = std::move(resp);
  until_ = std::chrono::floor<std::chrono::seconds>(until);
  got_line_ = false;
  return core::Error();
}

void dockerEventsInput::warnCut(const DockerEventRecord& record) {
  if (!cutWarned_.Add(record.actor_id)) return;
  core::log::Warn().Printf("attributes of the docker events of {} exceed {} bytes; left out of them: {}",
                           record.actor, kMaxLabelBytes, fmt::join(record.cut, ", "));
}

core::Error dockerEventsInput::Release() {
  reader_.reset();
  core::MutexLock lock(l_);
  if (closed_) {
    current_.reset();  // Close closed it
    return core::Error::Exhausted();
  }
  if (current_) CloseResponse(*current_);
  current_.reset();
  return core::Error();
}

core::Result<EventPtr> dockerEventsInput::Next(const Context& ctx) {
  while (true) {
    {
      core::MutexLock lock(l_);
      if (closed_) return core::Error::Exhausted();
    }
    // A closing pipeline stops at once, draining or not: the daemon's stream never runs dry.
    if (ctx.Closing) {
      FW_RETURN_IF_ERROR(Release());
      return core::Error::Exhausted();
    }
    if (!reader_) {
      if (core::Error err = Open(); !err.ok()) {
        // The daemon stops, and its requests to the engine gave way: the pipeline closes next.
        if (err.Is(core::ErrorKind::kCanceled)) return core::Error::NoData();
        if (!client::IsEngineAwaited(err)) return err;
        engineWait_.Level().Printf("docker events are read once the engine answers. {}", err);
        return core::Error::NoData();
      }
    }

    std::string_view line;
    size_t skipped = 0;
    core::Result<EventLineReader::Status> read = reader_->Next(&line, &skipped);
    if (!read.ok() || *read == EventLineReader::Status::kEnd) {
      const bool at_end = read.ok();
      core::log::Debug().Printf("err while reading. {}", at_end ? core::Error("EOF") : read.error());
      bool closed;
      {
        core::MutexLock lock(l_);
        closed = closed_;
      }
      // Not when closing, nor when the daemon stops (the read gave way to it).
      if (!at_end && !closed && !read.error().Is(core::ErrorKind::kCanceled)) {
        core::log::Warn().Printf("failed to read the event. {}", read.error());
      }
      const bool empty_early = at_end && !got_line_ && clock_.Now() < until_;
      FW_RETURN_IF_ERROR(Release());
      if (!at_end) return core::Error::NoData();
      // A daemon that ends an empty window before its time (its clock ahead of ours) is asked again after
      // the pipeline's wait, not in a busy loop.
      if (empty_early) return core::Error::NoData();
      continue;
    }
    got_line_ = true;
    if (*read == EventLineReader::Status::kTooLong) {
      core::log::Warn().Printf("skipped a docker event of {} bytes, longer than the limit of {} bytes", skipped,
                               max_line_);
      continue;
    }

    core::Result<DockerEventRecord> record = ParseDockerEvent(line, clock_.Now());
    if (!record.ok()) {
      core::log::Warn().Printf("Failed to parse docker event. {}", record.error());
      return record.error();
    }
    if (*read == EventLineReader::Status::kCut) {
      const std::vector<std::string>& cut = reader_->CutNames();
      record->cut.insert(record->cut.begin(), cut.begin(), cut.end());
    }
    if (!record->cut.empty()) warnCut(*record);
    const dockerEventAckRecord& ack = record->ack;
    if (ack.timestamp < lastAck_.timestamp || ack.Equals(lastAck_)) continue;

    lastAck_ = ack;
    metricsEventsCount_->Increment();
    return NewEventAck(record->time, origin_, EventFields(), std::move(record->message), ack);
  }
}

}  // namespace

core::Result<std::shared_ptr<pipeline::Input>> NewDockerEventsInput(
    std::string source, std::string sourcetype, std::string index, std::string host, std::string output,
    const EventFields& fields, std::shared_ptr<client::Client> client, core::Duration interval,
    core::database::DB& db, size_t max_line, core::Clock& clock) {
  core::Result<std::shared_ptr<Table>> table = db.GetTable(kDockerEventsTable);
  if (!table.ok()) {
    core::log::Warn().Printf("failed to open docker_events table - {}", table.error());
    if (core::Error err = db.DropTable(true, kDockerEventsTable); !err.ok()) {
      core::log::Warn().Printf("failed to drop table docker_events - {}", err);
      return err;
    }
    table = db.GetTable(kDockerEventsTable);
    if (!table.ok()) return table.error();
  }
  EventAnnotations annotations;
  annotations.Source = source.empty() ? "/docker" : std::move(source);
  annotations.Type = std::move(sourcetype);
  annotations.Index = std::move(index);
  annotations.Host = std::move(host);
  annotations.Output = std::move(output);
  return std::shared_ptr<pipeline::Input>(std::make_shared<dockerEventsInput>(
      std::move(annotations), std::move(*table), fields.Clone(), std::move(client), interval,
      max_line == 0 ? kDefaultMaxEventLine : max_line, clock));
}

}  // namespace fernwick::pipeline::input::docker
