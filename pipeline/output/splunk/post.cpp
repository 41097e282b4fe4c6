// The writer's posting of a finished batch: attempts until the collector accepts it, the wait for indexer
// acknowledgement, and the handling of rejected messages.
#include <algorithm>
#include <string>
#include <utility>

#include "core/http/reader.h"
#include "pipeline/acknowledgement.h"
#include "pipeline/output/splunk/rejection.h"
#include "pipeline/output/splunk/worker_state.h"
#include "pipeline/output/splunk/writer.h"

namespace fernwick::pipeline::output::splunk {
namespace {

using namespace std::chrono_literals;

// A collector's answer is a few dozen bytes; a proxy's error page is read no further than this.
constexpr size_t kMaxAnswer = 64 << 10;
// Acknowledgement tries are spaced, first by this, doubling up to kMaxAckPause.
constexpr core::Duration kFirstAckPause = 200ms;
constexpr core::Duration kMaxAckPause = 3200ms;
// A rejected batch that comes back unchanged from its rebuild is posted again at the next tick, this many
// times at most; then it is given up.
constexpr int kMaxUnchangedRebuilds = 3;

core::Result<std::string> ReadAnswer(core::http::ClientResponse& response) {
  FW_ASSIGN_OR_RETURN(core::http::Reader * body, response.BodyReader());
  if (body == nullptr) return std::string();
  return core::http::ReadAtMost(*body, kMaxAnswer);
}

void CloseResponse(core::http::ClientResponse& response, const core::log::Logger& log) {
  core::Error err = response.Close();
  if (!err.ok()) log.Warn().Printf("failed to close response. {}", err);
}

}  // namespace

void Writer::PostBatch() {
  WorkerState& w = *w_;
  w.batch.Finish();
  const size_t size = w.batch.body().size();
  if (w.count > 0) {
    log_.Debug().Printf("Posting {} events ({} bytes)", w.count, size);
    if (!Deliver()) {
      if (stopping_.load(std::memory_order_acquire)) {
        Abandon();
        return;
      }
      // The batch stays for the final post; when that one fails too, nothing of it is acknowledged.
      if (w.closing) SettleAcks(false);
      return;
    }
    sent_message_bytes_->Add(w.message_bytes);
    sent_bytes_->Add(static_cast<int64_t>(size));
    sent_events_->Add(static_cast<int64_t>(w.count));
    log_.Debug().Printf("Posted {} events ({} bytes)", w.count, size);
  }
  SettleAcks(true);
  if (w.closing) return;
  ResetBatch();
}

void Writer::SettleAcks(bool delivered) {
  WorkerState& w = *w_;
  {
    AckRound round;  // the positions they move are stored together, before the batch counts as settled
    for (auto& [origin, ack] : w.acks) {
      if (delivered) {
        core::log::Trace().Printf("ack {}", origin->AckID());
        ack.Run();
      } else {
        ack.GiveUp();
      }
    }
  }
  w.acks.clear();
  w.last_ack = nullptr;
  unsettled_.fetch_sub(std::exchange(w.events, 0), std::memory_order_acq_rel);
}

void Writer::ResetBatch() {
  WorkerState& w = *w_;
  w.batch.Reset();
  w.count = 0;
  w.message_bytes = 0;
  w.last_post = clock_.Now();
}

void Writer::Abandon() {
  log_.Warn().Printf(
      "stopping and the collector did not take the batch: {} events and the ones queued after them are left "
      "unacknowledged, to be read again after a restart",
      w_->events);
  SettleAcks(false);
  ResetBatch();
  w_->abandoned = true;
}

void Writer::LogSuccess(int retries) {
  if (retries == 1) log_.Debug().Printf("Successfully posted after {} retries", retries);
  if (retries >= 2) log_.Info().Printf("Successfully posted after {} retries", retries);
}

// Posts the finished batch until the collector has taken it (true), or gives it up while closing (false).
bool Writer::Deliver() {
  WorkerState& w = *w_;
  size_t posted = w.count;  // messages in the body as it is posted now
  int unchanged = 0;
  for (int r = 0;; r++) {
    const core::Time began = clock_.Now();
    core::Result<PostAnswer> answer = Post();
    if (!answer.ok()) {
      log_.Debug().Printf("Response with error. {}", answer.error());
    } else {
      log_.Debug().Printf("Response (statusCode={}, reason={}, code={})", answer->status, answer->data.Text,
                          answer->data.Code);
    }
    const bool accepted =
        answer.ok() && answer->status == 200 && answer->from_collector && answer->data.Code == 0;
    if (accepted && s_.ackEnabled && answer->data.AckId) {
      core::Error err = WaitAck(*answer->data.AckId);
      if (!err.ok()) {
        log_.Warn().Printf("Index acknowledgement failed. {}", err);
        if (Closing()) {
          log_.Warn().Printf("closed");
          return false;
        }
        // Posted again, but not before the next tick: a collector that loses acknowledgements must not
        // receive the batch over and over at once.
        WaitTick();
        continue;
      }
    }
    if (accepted) {
      if (s_.outage) s_.outage->Answered();
      LogSuccess(r);
      return true;
    }
    if (Closing()) {
      log_.Warn().Printf("closed");
      return false;
    }
    if (answer.ok() && answer->status == 400 && answer->from_collector) {
      if (s_.outage) s_.outage->Answered();  // it answers; what it refuses is the batch's business
      RejectionResult result = HandleRejection(
          answer->status, answer->data, posted,
          {&log_, s_.incorrectIndexBehavior, s_.defaultIndex, s_.defaultMetricsIndex}, w.batch);
      switch (result.outcome) {
        case RejectionOutcome::kFinished:
          LogSuccess(r);
          return true;
        case RejectionOutcome::kRebuilt:
          posted = result.written;
          unchanged = 0;
          continue;
        case RejectionOutcome::kUnchanged:
          posted = result.written;
          if (++unchanged >= kMaxUnchangedRebuilds) {
            log_.Error().Printf(
                "giving up a batch of {} messages: the collector rejected it {} times and nothing could be "
                "taken out of it",
                posted, unchanged);
            return true;
          }
          WaitTick();
          continue;
        case RejectionOutcome::kRetry:
          WaitTick();
          continue;
      }
    }
    // Every attempt at debug level; the collector's outage is told once, when it lasts (PeerOutage).
    if (!answer.ok()) {
      log_.Debug().Printf("Failed to post. Verify connection. Retrying in few seconds. {}", answer.error());
      if (s_.outage) s_.outage->Failed(answer.error(), began);
    } else {
      log_.Debug().Printf("Failed to post (statusCode={}, reason={}, code={}). Retrying in few seconds.",
                          answer->status, answer->data.Text, answer->data.Code);
      if (s_.outage) {
        s_.outage->Failed(
            core::Errorf(core::ErrorKind::kHttpStatus, "Failed to post (statusCode={}, reason={}, code={})",
                         answer->status, answer->data.Text, answer->data.Code),
            began);
      }
    }
    WaitTick();
  }
}

core::Result<std::unique_ptr<core::http::ClientResponse>> Writer::Send(
    const std::optional<core::http::URL>& url, std::string_view body, bool gzip, bool any_status) {
  core::http::BytesReader reader(body);
  core::http::ClientRequest request;
  request.Method = "POST";
  request.Url = url;
  request.Body = &reader;
  request.Headers.Set("Content-Length", std::to_string(body.size()));
  if (gzip) request.Headers.Set("Content-Encoding", "gzip");
  request.SkipCheckStatus = any_status;
  core::Result<std::unique_ptr<core::http::ClientResponse>> response = s_.client->Do(request);
  if (!response.ok()) {
    failed_requests_->Increment();
    log_.Debug().Printf("request failed. {}", response.error());
  }
  return response;
}

core::Result<Writer::PostAnswer> Writer::Post() {
  core::metrics::Deferred timer = requests_time_->Start(clock_);
  const std::string& body = w_->batch.body();
  log_.Trace().Printf("Sending batch of {}", body.size());
  core::Result<std::unique_ptr<core::http::ClientResponse>> response =
      Send(s_.postPath, body, w_->batch.compressed(), true);
  if (!response.ok()) {
    timer.Done();
    return response.error();
  }
  core::http::ClientResponse& resp = **response;
  PostAnswer answer;
  answer.status = resp.Raw() != nullptr ? resp.Raw()->StatusCode : 0;
  core::Result<std::string> text = ReadAnswer(resp);
  core::Error parse_error = text.ok() ? core::Error() : text.error();
  if (text.ok()) answer.data = ParseResponseData(*text, &parse_error);
  if (!parse_error.ok()) core::log::Debug().Printf("failed to parse response. {}", parse_error);
  answer.from_collector = parse_error.ok();
  if (resp.StatusOk()) {
    requests_->Increment();
  } else {
    failed_requests_->Increment();
  }
  CloseResponse(resp, log_);
  timer.Done();
  return answer;
}

core::Error Writer::WaitAck(int64_t ack_id) {
  core::metrics::Deferred timer = ack_requests_time_->Start(clock_);
  const core::Time deadline = clock_.Now() + s_.ackTimeout;
  core::Duration pause = kFirstAckPause;
  while (true) {
    core::Result<bool> acked = WaitAckTry(ack_id);
    if (!acked.ok() || *acked) {
      timer.Done();
      return acked.ok() ? core::Error() : acked.error();
    }
    if (clock_.Now() >= deadline || closed_.load(std::memory_order_acquire) || closing_signal_.closed()) {
      timer.Done();
      return core::Error("index acknowledgement timed out", core::ErrorKind::kTimeout);
    }
    // Closing cuts the pause short; one more try follows, then the wait ends.
    (void)closing_signal_.WaitUntil(std::min(clock_.Now() + pause, deadline), clock_);
    pause = std::min(pause * 2, kMaxAckPause);
  }
}

core::Result<bool> Writer::WaitAckTry(int64_t ack_id) {
  log_.Trace().Printf("Waiting acknowledgment {}", ack_id);
  // A status outside 2xx comes back as the client's error.
  core::Result<std::unique_ptr<core::http::ClientResponse>> response =
      Send(s_.ackPath, AckRequestBody(ack_id), false, false);
  if (!response.ok()) return response.error();
  core::http::ClientResponse& resp = **response;
  core::Result<std::string> text = ReadAnswer(resp);
  CloseResponse(resp, log_);
  if (!text.ok()) {
    failed_requests_->Increment();
    return text.error();
  }
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) {
    failed_requests_->Increment();
    return core::Error("failed to parse response as JSON. body is empty", core::ErrorKind::kInvalid);
  }
  auto acks = ParseAckResponse(*text);
  if (!acks.ok()) {
    failed_requests_->Increment();
    return core::Wrap(acks.error(), "failed to parse response as JSON. error: {}", acks.error());
  }
  auto it = acks->find(std::to_string(ack_id));
  return it != acks->end() && it->second;
}

}  // namespace fernwick::pipeline::output::splunk
