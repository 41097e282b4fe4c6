/*
 * Turns scrapes of one target into events. Next starts a scrape when no parser is at hand, then
 * reads one sample per call and converts it; at the end of the body it closes the response and
 * reports no data, so that the following call scrapes again. Counter samples are compared with a
 * table that outlives the scrape: message updates it and a completed scrape prunes it. Only the
 * closed flag is atomic; the scrape, the table and the sample are plain members, so calls of Next
 * must not overlap, while Close may come from another thread.
 */
#include "pipeline/input/prometheus/input.h"

#include <atomic>
#include <string>
#include <unordered_map>

#include "core/log/log.h"
#include "core/strconv.h"
#include "pipeline/event.h"
#include "pipeline/input/prometheus/parser.h"

namespace fernwick::pipeline::input::prometheus {
namespace {

constexpr std::string_view kLabelPrefix = "metric_label_";

// The last counter sample of one series.
struct aggrEntry {
  double val = 0;
  core::Time ts;        // the sample's time
  core::Time tsPlaced;  // when the entry was written
};

struct scrape {
  std::unique_ptr<core::http::ClientResponse> response;
  // Declared after the response because members are destroyed in reverse order, which drops the
  // parser first there too.
  std::unique_ptr<parser> p;  // reads the response's body: goes first
  int64_t counter = 0;        // events handed out
};

class prometheusInput final : public Input {
 public:
  prometheusInput(std::shared_ptr<core::http::ClientBase> client, core::http::URL url,
                  EventAnnotations annotations, core::Duration interval, const EventFields& fields,
                  bool withHelp, ParserLimits limits, core::Clock& clock, std::string owner)
      : httpClient_(std::move(client)),
        url_(std::move(url)),
        loggableUrl_(url_.StringWithoutUser()),
        annotations_(std::make_shared<const EventAnnotations>(std::move(annotations))),
        interval_(interval),
        fields_(std::make_shared<const EventFields>(fields.Clone())),
        withHelp_(withHelp),
        limits_(limits),
        clock_(clock),
        origin_(NewOrigin(*annotations_, fields_)),
        owner_(std::move(owner)) {}

  // Must run before the members go: emptyBody_ is declared after current_ and so is destroyed
  // earlier, while the parser may still refer to it.
  ~prometheusInput() override { endScrape(); }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    auto conf = std::make_shared<PipelineConfiguration>();
    conf->Polling = interval_;
    conf->MaxPolling = interval_;
    conf->Streaming = StreamingType::continuous;
    conf->Blocking = true;  // a scrape waits for its target, up to the client's time-out
    conf->Annotations = annotations_;
    return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
  }

  std::string_view Name() const override { return "prometheus"; }

  core::Result<EventPtr> Next(const Context&) override {
    // The parser's presence is the whole state: set means a scrape is under way. The closed flag
    // is not looked at while it is set, so the remaining samples are still handed out after Close.
    if (!current_.p) {
      if (closed_.load(std::memory_order_acquire)) return core::Error::Exhausted();
      FW_RETURN_IF_ERROR(startScrape());
    }
    core::Result<bool> more = current_.p->Next(sample_);
    if (!more.ok() || !*more) {
      const int64_t forwarded = current_.counter;
      endScrape();
      // A failed read returns before the expiry and leaves the counter table as it is. The events
      // handed out before the failure stand.
      if (!more.ok()) {
        core::log::Warn().Printf("failed to read body of prometheus response. {}", more.error());
        return more.error();
      }
      // Checked again so that a Close during the scrape ends the input now, not after another
      // pause.
      if (closed_.load(std::memory_order_acquire)) return core::Error::Exhausted();
      expireCounters();
      core::log::Debug().Printf("{} - forwarded {} metrics", loggableUrl_, forwarded);
      return core::Error::NoData();
    }
    current_.counter++;
    return toEvent(sample_);
  }

  core::Error Close() override {
    closed_.store(true, std::memory_order_release);
    return {};
  }

 private:
  // Fills current_ only once the request and its body have both succeeded. After a failure it
  // stays empty, and the next call of Next tries a new request.
  core::Error startScrape() {
    core::http::ClientRequest request;
    request.Url = url_;
    core::Result<std::unique_ptr<core::http::ClientResponse>> sent = httpClient_->Do(request);
    if (!sent.ok()) {
      const core::Error& err = sent.error();
      // Named with the pod that redirects; the pipeline tells it, once however many scrapes it fails.
      if (!owner_.empty() && core::http::IsResponseError(err) && err.http_status() / 100 == 3) {
        return core::Wrap(err, "failed to scrape prometheus metrics of {}. {}", owner_, err);
      }
      return err;
    }
    std::unique_ptr<core::http::ClientResponse> response = std::move(*sent);
    core::Result<core::http::Reader*> body = response->BodyReader();
    if (!body.ok()) {
      (void)response->Close();  // the body could not be had: closing cannot tell more
      return body.error();
    }
    // A response without a body reads as an empty one, so the parser has a reader in either case.
    core::http::Reader& reader = *body != nullptr ? **body : emptyBody_;
    current_.response = std::move(response);
    current_.p = NewParser(reader, limits_, clock_);
    current_.counter = 0;
    return {};
  }

  void endScrape() {
    current_.p.reset();
    if (current_.response) {
      if (core::Error err = current_.response->Close(); !err.ok()) {
        core::log::Warn().Printf("failed to close response. {}", err);
      }
      current_.response.reset();
    }
  }

  // Goes by the time an entry was written, since a sample's own time can be far in the past. With
  // an interval of 10 s and a clock at 43.5 s, an entry written at 0 s goes and one written at 30
  // s stays; an age of exactly two intervals still stays.
  void expireCounters() {
    const core::Time oldest = clock_.Now() - 2 * interval_;
    std::erase_if(aggr_, [oldest](const auto& entry) { return entry.second.tsPlaced < oldest; });
  }

  EventPtr toEvent(const Metric& m) {
    EventFields fields = NewEventFieldsWithSize(m.labels.size() + 3);
    fields.V.insert_or_assign("metric_name", FieldValue(m.name));
    if (m.mType) fields.V.insert_or_assign("metric_type", FieldValue(*m.mType));
    if (withHelp_ && m.mHelp) fields.V.insert_or_assign("metric_help", FieldValue(*m.mHelp));
    std::string key;
    for (const metricLabel& l : m.labels) {
      key.reserve(kLabelPrefix.size() + l.label.size());
      key.assign(kLabelPrefix);
      // The prefix keeps a label from overwriting "metric_name" and its like. Of a label given
      // twice, the later value replaces the earlier.
      key.append(l.label);
      fields.V.insert_or_assign(key, FieldValue(l.value));
    }
    return NewEvent(m.ts, origin_.Share(), std::move(fields), MessageBytes(message(m)));
  }

  // Call it once per sample: for a counter it also replaces the stored entry, so a second call
  // would compare the sample with itself and give a zero increase.
  std::string message(const Metric& m) {
    std::string out = "v=";
    core::AppendFloat(out, m.val);
    if (!m.mType) {
      if (core::log::DebugEnabled()) {
        core::log::Debug().Printf("{} - metric type is null: {}", loggableUrl_, m.String());
      }
      return out;
    }
    const std::string& type = *m.mType;
    if (type == "counter") {
      auto it = aggr_.find(m.uniqueName);
      if (it != aggr_.end()) {
        const double delta = m.val - it->second.val;
        const core::Duration elapsed = m.ts - it->second.ts;
        // A fall in value means the counter restarted, and a NaN on either side fails the
        // comparison; both give the plain value. From 10 to 15.5 in 30 s the message ends in
        // "d=5.5 s=30", from 5 to 3 it is just "v=3". Seconds are cut, not rounded: 12.5 s gives
        // 12.
        if (delta >= 0 && elapsed >= core::Duration::zero()) {
          out += " d=";
          core::AppendFloat(out, delta);
          out += " s=";
          out += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        }
        // Stored even when no increase was reported, so that the next scrape counts from the
        // restarted value.
        it->second = aggrEntry{m.val, m.ts, clock_.Now()};
      } else {
        aggr_.emplace(m.uniqueName, aggrEntry{m.val, m.ts, clock_.Now()});
      }
    } else if ((type == "summary" || type == "histogram") && !m.name.ends_with("_count")) {
      out += " c=";
      core::AppendFloat(out, m.counter);
    }
    return out;
  }

  const std::shared_ptr<core::http::ClientBase> httpClient_;
  // The order of declaration matters from here on: loggableUrl_ is built from url_, and origin_
  // from annotations_ and fields_, so each must follow what it reads.
  const core::http::URL url_;
  const std::string loggableUrl_;
  const std::shared_ptr<const EventAnnotations> annotations_;
  const core::Duration interval_;
  const std::shared_ptr<const EventFields> fields_;
  const bool withHelp_;
  const ParserLimits limits_;
  core::Clock& clock_;
  OriginHolder origin_;
  const std::string owner_;
  std::unordered_map<std::string, aggrEntry, FieldNameHash, std::equal_to<>> aggr_;
  std::atomic<bool> closed_{false};
  scrape current_;
  Metric sample_;  // reused from sample to sample
  core::http::BytesReader emptyBody_{std::string_view()};
};

}  // namespace

std::shared_ptr<Input> NewPrometheusInput(std::shared_ptr<core::http::ClientBase> client, core::http::URL url,
                                          EventAnnotations annotations, core::Duration interval,
                                          const EventFields& fields, bool withHelp, ParserLimits limits,
                                          core::Clock& clock, std::string owner) {
  if (annotations.Type.empty()) annotations.Type = "prometheus";
  return std::make_shared<prometheusInput>(std::move(client), std::move(url), std::move(annotations), interval,
                                           fields, withHelp, limits, clock, std::move(owner));
}

}  // namespace fernwick::pipeline::input::prometheus
