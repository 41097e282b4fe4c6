// How an input that needs the Docker engine (its events, its API) tells that it waits for it, while the
// daemon reads the on-disk records until the engine answers: once at warn level, then at debug level only,
// since the daemon's start-up warning names the wait already and the client says when the engine answers.
//
//   if (client::IsEngineAwaited(err)) { wait_.Level().Printf("...{}", err); return core::Error::NoData(); }
#pragma once

#include "core/log/log.h"

namespace fernwick::pipeline::input::docker {

class EngineWait {
 public:
  // The level of the next line about the wait. The input's task only.
  const core::log::L& Level() {
    if (told_) return core::log::Debug();
    told_ = true;
    return core::log::Warn();
  }

 private:
  bool told_ = false;
};

}  // namespace fernwick::pipeline::input::docker
