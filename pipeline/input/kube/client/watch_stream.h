// WatchStream: the watch of one kind turned into an endless sequence of records for one consumer. It opens
// the watch on the first Next, hands out one record per call, reopens the watch when the server ends it,
// and waits with a growing pause when opening or converting fails. Every newly opened watch is announced
// by ErrStreamContinue, because it begins with the server's replay of every current object.
//
//   std::unique_ptr<WatchStream<std::string>> events = NewStream(kube, "", "event", "v1", {});
//   while (true) {
//     core::Result<std::string> record = events->Next();   // {"type":"ADDED","object":{...}}
//     if (record.ok()) Handle(*record);
//     else if (IsStreamContinue(record.error())) BeginReplay();
//     else break;                                           // IsEndOfStream: closed
//   }
//   ... from another task: events->Close();                 // a blocked Next returns at once
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/close_signal.h"
#include "core/mutex.h"
#include "core/result.h"
#include "pipeline/input/kube/client/client.h"

namespace fernwick::pipeline::input::kube::client {

// "continue": a new watch has been opened; the records that follow begin with the replay.
core::Error ErrStreamContinue();
bool IsStreamContinue(const core::Error& err);

template <typename T>
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // Stops the stream; safe from any task, any number of times.
  virtual core::Error Close() = 0;
  // The next record; ErrStreamContinue when a new watch has begun; ErrEndOfStream once closed.
  virtual core::Result<T> Next() = 0;
};

// The loop behind every stream, over raw records. Internal: use NewStream.
class StreamLoop {
 public:
  // Takes one raw record; an error drops the record and reopens the watch after a pause.
  using Take = std::function<core::Error(std::string&& record)>;

  StreamLoop(std::shared_ptr<ListWatchClient> client, std::string namespace_, std::string kind,
             std::string api_version, Query query, core::Clock& clock);
  ~StreamLoop();

  core::Error Close();
  // Success when `take` accepted a record; otherwise ErrStreamContinue or ErrEndOfStream.
  core::Error Next(const Take& take);

 private:
  // Closes and drops the current watch.
  void DropWatch();
  bool Pause(core::Duration wait);

  const std::shared_ptr<ListWatchClient> client_;
  const std::string namespace_, kind_, api_version_;
  Query query_;  // written by WatchList ("timeoutSeconds", "watch"); only Next touches it
  core::Clock& clock_;
  core::CloseSignal close_;
  bool closed_ = false;  // Next has wound down; only Next touches it

  // Watches in a row that ended before handing out any record (a server or proxy that answers and hangs
  // up at once): each one waits longer before the next opens.
  int empty_watches_ = 0;
  bool got_record_ = false;  // the current watch has handed out a record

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

// A stream of records converted by `convert`; a record it refuses is dropped and the watch reopened after
// a pause.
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
