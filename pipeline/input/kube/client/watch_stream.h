// WatchStream: the watch of one kind turned into an endless sequence of records for one consumer. It opens
// the watch on the first Next, hands out one record per call, reopens the watch when the server ends it,
// and waits with a growing pause when opening fails or a watch ends badly. Every newly opened watch is
// announced by ErrStreamContinue, because it begins with the server's replay of every current object.
//
//   std::unique_ptr<WatchStream<std::string>> events = NewStream(kube, "", "event", "v1", {});
//   while (true) {
//     core::Result<std::string> record = events->Next();   // {"type":"ADDED","object":{...}}
//     if (record.ok()) Handle(*record);
//     else if (IsStreamContinue(record.error())) BeginReplay(events->ReplayedWhole());
//     else break;                                           // IsEndOfStream: closed
//   }
//   ... from another task: events->Close();                 // a blocked Next returns at once
//
// ERROR and BOOKMARK records are not objects and are never handed out: an ERROR record (a Status in place
// of an object, such as 410 Gone) ends the watch and a new one opens, which is the relist. A record that
// cannot be read (over the size limit, not valid JSON) or that the converter refuses is skipped with one
// warning naming its object, and the watch goes on with the next record. The objects whose records a watch
// skipped are told once it has ended (SkippedInReplay), so that its replay still counts as whole for every
// other object. A watch that the server ends without an ERROR record works, whether or not its kind has
// objects, and the next one opens at once. A watch that ends with an ERROR record or a broken body, or that
// the server hangs up within half a second without a record, is reopened after a pause that grows with
// each such watch in a row (100 ms doubling to 6.4 s), so that a server that keeps failing is not asked
// again in a tight loop.
// What keeps failing is told once: a watch the server refuses to open (403, 404, ...) when the refusal has
// lasted ten seconds, with the status and the server's message, and once more when a watch opens again (a
// server that does not answer at all is the client's outage report's to tell); watches that bring an ERROR
// record before any object (410 included) likewise, once they have done so for ten seconds, and once more
// when a watch works (a watch the server ends without one restarts the count: a lone ERROR record is no
// lasting failure); ERROR records that end watches after their objects once per status and reason, until a
// watch ends well.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/close_signal.h"
#include "core/http/canceler.h"
#include "core/lasting_failure.h"
#include "core/log/recurring.h"
#include "core/mutex.h"
#include "core/result.h"
#include "pipeline/input/kube/client/client.h"
#include "pipeline/input/kube/client/watch_record.h"

namespace fernwick::pipeline::input::kube::client {

// The longest pause between two watches of a stream: after failures in a row, a watch is asked for again
// at least this often.
inline constexpr core::Duration kLongestWatchPause = std::chrono::milliseconds(6400);

// "continue": a new watch has been opened; the records that follow begin with the replay.
core::Error ErrStreamContinue();
bool IsStreamContinue(const core::Error& err);

template <typename T>
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // Stops the stream, and abandons a request it is waiting on; safe from any task, any number of times.
  virtual core::Error Close() = 0;
  // The next record; ErrStreamContinue when a new watch has begun; ErrEndOfStream once closed.
  virtual core::Result<T> Next() = 0;
  // After ErrStreamContinue: whether the watch before the new one handed out a whole replay (it delivered
  // objects, skipped none whose object its head left unnamed, and was ended by the server at the end of
  // its body). Only then does an object it neither handed out nor skipped (SkippedInReplay) no longer
  // exist; a watch that ended at once, with an ERROR record or a broken body may have left objects out,
  // and so may one that skipped a record without knowing whose it was. False for the stream's first watch.
  virtual bool ReplayedWhole() const = 0;
  // After ErrStreamContinue: the objects whose records the watch before the new one skipped. Such an
  // object exists, but what it is now is not known. Valid until the next Next.
  virtual const std::set<ObjectName>& SkippedInReplay() const = 0;
};

// The loop behind every stream, over raw records. Internal: use NewStream.
class StreamLoop {
 public:
  // Takes one raw record; an error skips the record (with a warning naming its object).
  using Take = std::function<core::Error(std::string&& record)>;

  StreamLoop(std::shared_ptr<ListWatchClient> client, std::string namespace_, std::string kind,
             std::string api_version, Query query, core::Clock& clock);
  ~StreamLoop();

  core::Error Close();
  // Success when `take` accepted a record; otherwise ErrStreamContinue or ErrEndOfStream.
  core::Error Next(const Take& take);
  bool ReplayedWhole() const { return replayed_whole_; }
  const std::set<ObjectName>& SkippedInReplay() const { return replay_skipped_; }

 private:
  // Closes and drops the current watch.
  void DropWatch();
  bool Pause(core::Duration wait);
  enum class Ending {
    kEndOfBody,    // the server ended the body, as it ends a watch at its time limit
    kBroken,       // the body broke off or was not a watch
    kErrorRecord,  // the server sent an ERROR record
  };
  // The current watch has ended; drops it and returns the pause before the next one opens.
  core::Duration EndWatch(Ending ending);
  // A record skipped: warned about once per object version, then at debug level.
  void Skipped(const RecordHead& head, const core::Error& why);
  // An ERROR record: logged, and the watch ends.
  void ErrorRecord(const RecordHead& head);
  // The current watch works (it handed out an object, the server ended it without an error, or it stayed
  // open a minute): the end of watches ending with an error that was told is told too.
  void Works();
  // A watch could not be opened: a failure that lasts is told once.
  void FailedToOpen(const core::Error& err);
  // A watch opened: the end of a failure that was told is told too.
  void Opened();

  const std::shared_ptr<core::http::Canceler> canceler_;  // Close abandons the request in flight
  const std::shared_ptr<ListWatchClient> client_;         // every request carries canceler_
  const std::string namespace_, kind_, api_version_;
  Query query_;  // written by WatchList ("timeoutSeconds", "watch"); only Next touches it
  core::Clock& clock_;
  core::CloseSignal close_;

  // Only Next touches these.
  bool closed_ = false;          // Next has wound down
  int bad_endings_ = 0;          // watches in a row that ended badly: each waits longer before the next
  core::Time opened_at_{};       // when the current watch opened
  bool got_record_ = false;      // the current watch has handed out an object
  std::set<ObjectName> skipped_;         // the objects whose records the current watch skipped
  bool skipped_unnamed_ = false;         // the current watch skipped a record whose object it cannot name
  bool replayed_whole_ = false;          // what ReplayedWhole tells about the watch before the current one
  std::set<ObjectName> replay_skipped_;  // what SkippedInReplay tells about it
  core::LastingFailure refused_;         // watches that could not be opened, in a row
  core::LastingFailure error_watches_;   // watches that brought an ERROR record before any object, in a row
  core::log::Recurring error_records_;   // the ERROR records after objects since a watch last ended well
  std::set<std::string> warned_skips_;  // the object versions whose skipping was warned about

  core::Mutex mu_;
  std::shared_ptr<WatchResponse> watch_ FW_GUARDED_BY(mu_);
};

template <typename T>
class ConvertingStream final : public WatchStream<T> {
 public:
  using Convert = std::function<core::Result<T>(std::string_view record)>;

  ConvertingStream(std::unique_ptr<StreamLoop> loop, Convert convert)
      : loop_(std::move(loop)), convert_(std::move(convert)) {}

  core::Error Close() override { return loop_->Close(); }
  bool ReplayedWhole() const override { return loop_->ReplayedWhole(); }
  const std::set<ObjectName>& SkippedInReplay() const override { return loop_->SkippedInReplay(); }

  core::Result<T> Next() override {
    std::optional<T> out;
    core::Error err = loop_->Next([&](std::string&& record) -> core::Error {
      if (!convert_) {
        if constexpr (std::is_constructible_v<T, std::string&&>) out.emplace(std::move(record));
        return core::Error();
      }
      core::Result<T> converted = convert_(record);
      if (!converted.ok()) return converted.error();
      out.emplace(std::move(*converted));
      return core::Error();
    });
    if (!err.ok()) return err;
    return std::move(*out);
  }

 private:
  std::unique_ptr<StreamLoop> loop_;
  Convert convert_;
};

// A stream of raw records ({"type": ..., "object": ...} as JSON text). Opens nothing until the first Next.
inline std::unique_ptr<WatchStream<std::string>> NewStream(std::shared_ptr<ListWatchClient> client,
                                                           std::string namespace_, std::string kind,
                                                           std::string api_version, Query query,
                                                           core::Clock& clock = core::SystemClock()) {
  return std::make_unique<ConvertingStream<std::string>>(
      std::make_unique<StreamLoop>(std::move(client), std::move(namespace_), std::move(kind),
                                   std::move(api_version), std::move(query), clock),
      nullptr);
}

// A stream of records converted by `convert`; a record it refuses is skipped with a warning.
template <typename T>
std::unique_ptr<WatchStream<T>> NewStream(std::shared_ptr<ListWatchClient> client, std::string namespace_,
                                          std::string kind, std::string api_version, Query query,
                                          typename ConvertingStream<T>::Convert convert,
                                          core::Clock& clock = core::SystemClock()) {
  return std::make_unique<ConvertingStream<T>>(
      std::make_unique<StreamLoop>(std::move(client), std::move(namespace_), std::move(kind),
                                   std::move(api_version), std::move(query), clock),
      std::move(convert));
}

}  // namespace fernwick::pipeline::input::kube::client
