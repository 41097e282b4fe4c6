#include "pipeline/input/kube/client/http/watch_response.h"

#include <nlohmann/json.hpp>

#include "core/log/log.h"

namespace fernwick::pipeline::input::kube::client::http {
namespace {

constexpr size_t kReadSize = 64 << 10;

}  // namespace

HTTPWatchResponse::~HTTPWatchResponse() {
  if (core::Error err = resp_->Close(); !err.ok()) core::log::Debug().Printf("failed to close watch. {}", err);
}

core::Error HTTPWatchResponse::Close() { return resp_->Close(); }

core::Result<std::string> HTTPWatchResponse::Next() {
  if (!done_.ok()) return done_;
  while (true) {
    std::string_view record;
    core::Result<bool> framed = framer_.Next(&record);
    if (!framed.ok()) {
      done_ = framed.error();
      core::log::Debug().Printf("failed to parse pod response. {}", done_);
      return done_;
    }
    if (*framed) {
      if (!nlohmann::json::accept(record)) {
        done_ = core::Error("invalid JSON in watch record", core::ErrorKind::kInvalid);
        core::log::Debug().Printf("failed to parse pod response. {}", done_);
        return done_;
      }
      return std::string(record);
    }
    if (read_buf_.empty()) read_buf_.resize(kReadSize);
    core::Result<size_t> n = body_->Read(read_buf_.data(), read_buf_.size());
    if (!n.ok()) {
      done_ = n.error();
      core::log::Debug().Printf("failed to parse pod response. {}", done_);
      return done_;
    }
    if (*n == 0) {
      if (framer_.HasPartial()) {
        done_ = core::Error("unexpected EOF", core::ErrorKind::kIo);
        core::log::Debug().Printf("failed to parse pod response. {}", done_);
      } else {
        done_ = ErrEndOfStream();
      }
      return done_;
    }
    framer_.Feed(std::string_view(read_buf_.data(), *n));
  }
}

}  // namespace fernwick::pipeline::input::kube::client::http
