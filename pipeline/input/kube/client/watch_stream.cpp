#include "pipeline/input/kube/client/watch_stream.h"

#include "core/duration.h"
#include "core/http/peer_outage.h"
#include "core/log/log.h"
#include "core/strings.h"
#include "pipeline/input/kube/client/request_failure.h"

namespace fernwick::pipeline::input::kube::client {
namespace {

using namespace std::chrono_literals;

constexpr core::Duration kFirstWait = 50ms;
constexpr core::Duration kDoubleWhileAtMost = 5s;
constexpr core::Duration kFirstBadEndingWait = 100ms;
constexpr int kMaxBadEndingDoublings = 6;  // 100 ms doubled six times is 6.4 s, the longest back-off
static_assert(kFirstBadEndingWait * (1 << kMaxBadEndingDoublings) == kLongestWatchPause);
static_assert(kFirstWait * 128 == kLongestWatchPause);  // doubled while at most 5 s: 6.4 s at most
// A watch that stayed open this long was working, however it ended (a proxy may cut long connections).
constexpr core::Duration kWorkingWatch = 1min;
// A watch asks the server to end it after a second at least: one that the server ends sooner, without an
// object, was hung up on, not ended at its time limit.
constexpr core::Duration kQuietWatchLeast = 500ms;
// Object versions remembered for warning about a skipped record once (a replay brings the same again).
constexpr size_t kMaxWarnedSkips = 1024;
// Objects remembered as skipped within one watch; a watch that skips more tells only that it was not whole.
constexpr size_t kMaxSkippedObjects = 1024;

}  // namespace

core::Error ErrStreamContinue() { return core::Error("continue", core::ErrorKind::kContinue); }

bool IsStreamContinue(const core::Error& err) { return err.Is(core::ErrorKind::kContinue); }

StreamLoop::StreamLoop(std::shared_ptr<ListWatchClient> client, std::string ns, std::string kind,
                       std::string api_version, Query query, core::Clock& clock)
    : canceler_(std::make_shared<core::http::Canceler>()),
      client_(client->WithCanceler(canceler_)),
      namespace_(std::move(ns)),
      kind_(std::move(kind)),
      api_version_(std::move(api_version)),
      query_(std::move(query)),
      clock_(clock),
      refused_(clock),
      error_watches_(clock),
      error_records_(clock) {}

StreamLoop::~StreamLoop() { DropWatch(); }

void StreamLoop::DropWatch() {
  std::shared_ptr<WatchResponse> watch;
  {
    core::MutexLock lock(mu_);
    watch.swap(watch_);
  }
  if (watch) {
    if (core::Error err = watch->Close(); !err.ok()) core::log::Debug().Printf("failed to close watch response. {}", err);
  }
}

bool StreamLoop::Pause(core::Duration wait) { return close_.WaitFor(wait, clock_); }

core::Error StreamLoop::Close() {
  core::log::Debug().Printf("closing stream {}/{}/{}", namespace_, api_version_, kind_);
  if (!close_.closed()) {
    close_.Close();
    // A watch still opening, or a lookup the converter makes, returns at once instead of at its time limit.
    canceler_->Cancel();
    core::log::Debug().Printf("closing: acquiring lock {}/{}/{}", namespace_, api_version_, kind_);
    core::MutexLock lock(mu_);
    core::log::Debug().Printf("closing: under lock {}/{}/{}", namespace_, api_version_, kind_);
    if (watch_) {
      core::log::Debug().Printf("closing: watch is not nil {}/{}/{}", namespace_, api_version_, kind_);
      // Ends a Next blocked reading this watch at once; that Next drops its own reference.
      if (core::Error err = watch_->Close(); !err.ok()) {
        core::log::Debug().Printf("failed to close watch response. {}", err);
      }
      watch_.reset();
    }
  }
  return core::Error();
}

core::Duration StreamLoop::EndWatch(Ending ending) {
  DropWatch();
  const core::Duration lasted = clock_.Now() - opened_at_;
  const bool clean = ending == Ending::kEndOfBody;
  // A record skipped for its own fault still shows a server that answers with objects.
  const bool delivered = got_record_ || !skipped_.empty();
  replayed_whole_ = delivered && !skipped_unnamed_ && clean;
  replay_skipped_ = std::move(skipped_);
  skipped_.clear();
  // The server ended the watch without an error, as it ends every watch at its time limit: the watch
  // worked, whether or not its kind has objects to bring.
  const bool healthy = clean && (delivered || lasted >= kQuietWatchLeast);
  if (healthy || (ending == Ending::kBroken && lasted >= kWorkingWatch)) Works();
  if (healthy) {
    bad_endings_ = 0;
    return core::Duration::zero();  // reopen at once
  }
  if (lasted >= kWorkingWatch) bad_endings_ = 0;
  // A watch that delivered and then broke (a dropped connection, an ERROR record) is reopened at once; but a
  // server or proxy that keeps hanging up at once, answering with an error record or breaking the body must
  // not be asked again in a tight loop, each time replaying every object.
  const bool first_break = delivered && bad_endings_ == 0;
  const core::Duration pause =
      first_break ? core::Duration::zero()
                  : kFirstBadEndingWait * (1 << std::min(bad_endings_, kMaxBadEndingDoublings));
  bad_endings_++;
  return pause;
}

void StreamLoop::Skipped(const RecordHead& head, const core::Error& why) {
  std::optional<ObjectName> name = NameOf(head);
  if (name && (skipped_.size() < kMaxSkippedObjects || skipped_.count(*name) > 0)) {
    skipped_.insert(*std::move(name));
  } else {
    skipped_unnamed_ = true;
  }
  const std::string object = DescribeObject(head);
  if (warned_skips_.size() >= kMaxWarnedSkips) warned_skips_.clear();
  const bool first =
      warned_skips_.insert(head.uid.empty() ? object : head.uid + "@" + head.resource_version).second;
  const core::log::L& level = first ? core::log::Warn() : core::log::Debug();
  level.Printf("skipping a watch record of {}/{}: {}. {}", api_version_, kind_, object, why);
}

void StreamLoop::ErrorRecord(const RecordHead& head) {
  const std::string status = fmt::format("{} {} {}", head.code, head.reason, head.message);
  if (!got_record_) {
    // A watch that brings nothing but an ERROR record does not work, whatever the status (410 included):
    // when every watch does so for a while, that is told once. The failure begins with the error: a watch
    // of a kind without objects worked while it stayed open.
    if (error_watches_.Failed()) {
      core::log::Warn().Printf("the server has ended every watch of {}/{} with an error for {}: {}",
                               api_version_, kind_, core::FormatDuration(error_watches_.lasted()), status);
    } else {
      core::log::Debug().Printf("the server ended the watch of {}/{} with an error: {}. opening a new one",
                                api_version_, kind_, status);
    }
    return;
  }
  if (head.code == 410) {
    // The server's view of the watch expired: a new watch lists every object again.
    core::log::Debug().Printf("the server ended the watch of {}/{}: {}. opening a new one", api_version_,
                              kind_, status);
    return;
  }
  // A server that ends every watch so (each after its replay) is told once, until a watch works again. Its
  // message may name resource versions or times; the status and reason are the cause.
  error_records_.Occurred(fmt::format("{} {}", head.code, head.reason), core::log::Warn(),
                          core::log::getInstance(), [&](const core::log::L& level, std::string_view more) {
                            level.Printf("the server ended the watch of {}/{} with an error: {}{}",
                                         api_version_, kind_, status, more);
                          });
}

void StreamLoop::Works() {
  if (std::optional<core::Duration> lasted = error_watches_.Ended()) {
    core::log::Info().Printf("the watch of {}/{} works again after {}", api_version_, kind_,
                             core::FormatDuration(*lasted));
  }
}

void StreamLoop::FailedToOpen(const core::Error& err) {
  // Closing is our own doing, and a server that does not answer is told by the client's outage report.
  if (close_.closed() || err.Is(core::ErrorKind::kCanceled) || core::http::CountsAsOutage(err)) return;
  if (!refused_.Failed()) return;
  core::log::Warn().Printf("the watch of {}/{} has failed for {}. {}", api_version_, kind_,
                           core::FormatDuration(refused_.lasted()),
                           DescribeFailure(err, "watch", kind_, api_version_));
}

void StreamLoop::Opened() {
  if (std::optional<core::Duration> lasted = refused_.Ended()) {
    core::log::Info().Printf("the watch of {}/{} opens again after {}", api_version_, kind_,
                             core::FormatDuration(*lasted));
  }
}

core::Error StreamLoop::Next(const Take& take) {
  core::Error pending;
  core::Duration wait = kFirstWait;
  while (!close_.closed() && !closed_) {
    if (!pending.ok()) {
      core::log::Debug().Printf("next failed for {}/{} - {}. {}", api_version_, kind_, EncodeQuery(query_), pending);
      DropWatch();
      if (wait <= kDoubleWhileAtMost) wait *= 2;
      core::log::Debug().Printf("sleeping for {} before retry", core::FormatDuration(wait));
      if (Pause(wait)) break;
    } else {
      wait = kFirstWait;
    }

    std::shared_ptr<WatchResponse> watch;
    {
      core::MutexLock lock(mu_);
      watch = watch_;
    }

    if (watch) {
      core::Result<WatchRecord> record = watch->Next();
      if (!record.ok()) {
        const bool clean = IsEndOfStream(record.error());
        if (!clean) {
          // A body that is not a watch is the server's fault, and no outage report will tell of it; a broken
          // connection is, and the client reports the server unreachable when it stays so.
          const bool garbled = record.error().Is(core::ErrorKind::kInvalid) && !close_.closed();
          const core::log::L& level = garbled ? core::log::Warn() : core::log::Debug();
          level.Printf("error while reading next. {}", record.error());
        }
        core::log::Debug().Printf("eof of the stream");
        pending = core::Error();
        if (clean && got_record_ && error_records_.active()) {
          error_records_.Cleared([&](std::string_view more) {
            core::log::Info().Printf("the server no longer ends the watch of {}/{} with an error{}",
                                     api_version_, kind_, more);
          });
        }
        const core::Duration pause = EndWatch(clean ? Ending::kEndOfBody : Ending::kBroken);
        if (pause > core::Duration::zero()) {
          core::log::Debug().Printf("watch of {}/{} ended without a whole replay, reopening in {}",
                                    api_version_, kind_, core::FormatDuration(pause));
          if (Pause(pause)) break;
        }
        continue;
      }
      RecordHead& head = record->head;
      if (!record->unreadable.ok()) {
        Skipped(head, record->unreadable);
        continue;
      }
      if (core::EqualFoldAscii(head.type, "ERROR")) {
        ErrorRecord(head);
        const core::Duration pause = EndWatch(Ending::kErrorRecord);
        if (pause > core::Duration::zero() && Pause(pause)) break;
        continue;
      }
      if (core::EqualFoldAscii(head.type, "BOOKMARK")) continue;  // a resource version, no object
      if (!got_record_) {
        got_record_ = true;
        Works();
      }
      core::Error err = take(std::move(record->text));
      if (err.ok()) return core::Error();
      core::log::Debug().Printf("failed to convert item {}/{} - {}. {}", api_version_, kind_, EncodeQuery(query_), err);
      Skipped(head, err);
      continue;
    }

    if (close_.closed()) break;
    // The request runs without the lock, so that Close never waits for a slow server: Close cancels it.
    core::Result<std::unique_ptr<WatchResponse>> opened = client_->WatchList(namespace_, kind_, api_version_, query_);
    if (!opened.ok()) {
      pending = opened.error();
      FailedToOpen(pending);
      continue;
    }
    std::shared_ptr<WatchResponse> fresh(std::move(*opened));
    {
      core::MutexLock lock(mu_);
      if (!close_.closed()) {
        watch_ = fresh;
        fresh.reset();
      }
    }
    if (fresh) {
      if (core::Error err = fresh->Close(); !err.ok()) core::log::Debug().Printf("failed to close watch response. {}", err);
      break;
    }
    got_record_ = false;
    skipped_.clear();
    skipped_unnamed_ = false;
    opened_at_ = clock_.Now();
    Opened();
    return ErrStreamContinue();
  }
  if (!closed_) {
    DropWatch();
    closed_ = true;
  }
  return ErrEndOfStream();
}

}  // namespace fernwick::pipeline::input::kube::client
