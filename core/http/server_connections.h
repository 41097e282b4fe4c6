// How the daemon's HTTP server holds its connections.
//
// The platform server gives every connection one worker of a small fixed pool for as long as the connection
// lasts, and limits each read rather than the request: eight idle peers, or one peer that sends its header
// a byte at a time, leave nothing for a liveness probe. Here every connection runs on a task of its own (up
// to kMaxConnections at once; more wait for a free task) and is held to deadlines of its own:
//
//   - a new connection must send its whole request header within the header timeout of being accepted, a
//     kept-alive one within the header timeout of its next request's first byte;
//   - the whole request, body included, must arrive within the read timeout of its start;
//   - the answer must be written within the write timeout of the request's header;
//   - a kept-alive connection may wait for its next request for the idle timeout;
//   - a request header longer than the header limit is refused.
// A connection that misses a deadline is closed; stopping the server wakes and closes every connection.
#pragma once

#include <cstdint>
#include <memory>

#include "core/clock.h"

namespace httplib {
class Server;
}

namespace fernwick::core::http {

struct ConnectionLimits {
  Duration header_timeout{};
  Duration read_timeout{};
  Duration write_timeout{};
  Duration idle_timeout{};
  int64_t max_header_bytes = 0;  // the request line and the header fields together
};

class PlatformServer {
 public:
  static constexpr int kMaxConnections = 1024;

  static std::unique_ptr<PlatformServer> New();
  virtual ~PlatformServer() = default;

  virtual httplib::Server& server() = 0;
  // Before serving. Zero durations and sizes take the platform's defaults.
  virtual void SetLimits(const ConnectionLimits& limits) = 0;
  // After binding: lets the system's usual number of connections wait to be accepted (the platform asks
  // for five, so a burst of peers makes later ones, a health probe too, wait a second for a retry).
  virtual void WidenBacklog() = 0;
  // Wakes every connection, which then closes, and stops the listener.
  virtual void Stop() = 0;
};

}  // namespace fernwick::core::http
