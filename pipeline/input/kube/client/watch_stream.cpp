#include "pipeline/input/kube/client/watch_stream.h"

#include "core/duration.h"
#include "core/log/log.h"

namespace fernwick::pipeline::input::kube::client {
namespace {

constexpr core::Duration kFirstWait = std::chrono::milliseconds(50);
constexpr core::Duration kDoubleWhileAtMost = std::chrono::seconds(5);
constexpr core::Duration kFirstEmptyWatchWait = std::chrono::milliseconds(100);
constexpr int kMaxEmptyWatchDoublings = 6;  // 100 ms doubled six times is 6.4 s, the longest back-off

}  // namespace

core::Error ErrStreamContinue() { return core::Error("continue", core::ErrorKind::kContinue); }

bool IsStreamContinue(const core::Error& err) { return err.Is(core::ErrorKind::kContinue); }

StreamLoop::StreamLoop(std::shared_ptr<ListWatchClient> client, std::string ns, std::string kind,
                       std::string api_version, Query query, core::Clock& clock)
    : client_(std::move(client)), namespace_(std::move(ns)), kind_(std::move(kind)),
      api_version_(std::move(api_version)), query_(std::move(query)), clock_(clock) {}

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
      core::Result<std::string> record = watch->Next();
      if (!record.ok()) {
        if (!IsEndOfStream(record.error())) {
          if (close_.closed()) {
            core::log::Debug().Printf("error while reading next. {}", record.error());
          } else {
            core::log::Warn().Printf("error while reading next. {}", record.error());
          }
        }
        DropWatch();
        core::log::Debug().Printf("eof of the stream");
        pending = core::Error();
        if (got_record_) {
          empty_watches_ = 0;
          continue;  // the server ended a working watch: reopen at once
        }
        // Nothing came: a server that hangs up at once must not be asked again in a tight loop.
        core::Duration pause = kFirstEmptyWatchWait * (1 << std::min(empty_watches_, kMaxEmptyWatchDoublings));
        empty_watches_++;
        core::log::Debug().Printf("watch of {}/{} ended without records, reopening in {}", api_version_, kind_,
                                  core::FormatDuration(pause));
        if (Pause(pause)) break;
        continue;
      }
      got_record_ = true;
      core::Error err = take(std::move(*record));
      if (err.ok()) return core::Error();
      core::log::Debug().Printf("failed to convert item {}/{} - {}. {}", api_version_, kind_, EncodeQuery(query_), err);
      pending = err;
      continue;
    }

    if (close_.closed()) break;
    // The request runs without the lock, so that Close never waits for a slow server; a watch that opens
    // after Close is closed here.
    core::Result<std::unique_ptr<WatchResponse>> opened = client_->WatchList(namespace_, kind_, api_version_, query_);
    if (!opened.ok()) {
      pending = opened.error();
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
    return ErrStreamContinue();
  }
  if (!closed_) {
    DropWatch();
    closed_ = true;
  }
  return ErrEndOfStream();
}

}  // namespace fernwick::pipeline::input::kube::client
