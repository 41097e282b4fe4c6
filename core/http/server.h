// Server: the daemon's own HTTP server (health check, metrics report, profiles). Paths are mounted with a
// table of methods; every request on a mounted path gets a request id, which prefixes its log lines, and an
// access line at info level; OPTIONS lists a path's methods and other unknown methods answer 405. Handlers
// return an error carrying the status to answer (NewHttpError), which the server writes and logs. Each
// connection is served on a task of its own and held to the timeouts of Options (see server_connections.h),
// so idle or slow peers cannot keep the health check from answering.
//
//   auto server = NewHTTPServer();
//   server->AddHealthz();
//   HandlerConfig& config = server->Handle("/metrics")->HandleFunc("GET", [](ResponseWriter& w, Request& r) {
//     w.Header().Set("Content-Type", "application/json");
//     return w.Write(report);
//   });
//   server->ListenAndServe("127.0.0.1:8128", ...);   // blocks; run it on a task of its own
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/generator/generator.h"
#include "core/http/header.h"
#include "core/http/reader.h"
#include "core/log/log.h"
#include "core/mutex.h"
#include "core/result.h"

namespace fernwick::core::http {

// The error a handler returns to answer with `code`: kind kHttpStatus, http_status() == code. Any other
// failed Error answers 500.
Error NewHttpError(int code, std::string message);

// The standard text of a status ("Method Not Allowed" for 405); empty for unknown codes.
std::string_view StatusText(int code);

// One request as a handler sees it. The body is read through the Reader interface.
class Request : public Reader {
 public:
  virtual std::string_view Method() const = 0;
  // The request target as received: path and query.
  virtual std::string_view RequestURI() const = 0;
  virtual std::string_view Path() const = 0;
  virtual const http::Header& Header() const = 0;
  virtual int ProtoMajor() const = 0;
  virtual int ProtoMinor() const = 0;
  // The peer's address, "host:port".
  virtual std::string_view RemoteAddr() const = 0;
  // The declared body length; -1 when the body's length was not declared (chunked).
  virtual int64_t ContentLength() const = 0;
  // The request's own logger: its lines begin with the request id.
  virtual const log::Logger& Logger() const = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header; changes after the first Write or WriteHeader have no effect.
  virtual http::Header& Header() = 0;
  // Sets the status; the first call counts. Without it the answer is 200.
  virtual void WriteHeader(int code) = 0;
  virtual Error Write(std::string_view data) = 0;
};

using HandlerFunc = std::function<Error(ResponseWriter&, Request&)>;

class Handler {
 public:
  virtual ~Handler() = default;
  // A failed Error becomes the answer (see NewHttpError); on success the handler has written its own.
  virtual Error ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

struct HandlerConfig {
  // The largest request body of declared length that the handler may read; reading more fails.
  int64_t BodyMaxBytes = 16384;
};

// The method table of one path.
class MuxHandler {
 public:
  virtual ~MuxHandler() = default;
  // Serves `method` (matched exactly) with handler, replacing an earlier registration. The returned
  // config stays valid for the server's life.
  virtual HandlerConfig& Handle(std::string method, std::shared_ptr<Handler> handler) = 0;
  virtual HandlerConfig& HandleFunc(std::string method, HandlerFunc handler) = 0;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Mounts a method table at path: an exact path, or one ending in "/" for its whole subtree (the longest
  // match wins). A path is mounted once; set-up happens before serving.
  MuxHandler* Handle(const std::string& path);
  // Mounts a handler outside any method table: no request id, no access line, every method.
  void Mount(const std::string& path, HandlerFunc handler);
  // "GET /healthz" answers 200 "ok".
  void AddHealthz();

  // Binds address ("host:port"; an empty host is every interface, port 0 picks a free one). Timeouts
  // of zero keep the platform's defaults. The header timeout counts from a connection's start (from the
  // first byte of a later request on it), the read timeout covers a whole request, the write timeout an
  // answer, the idle timeout the wait for a kept-alive connection's next request.
  struct Options {
    Duration write_timeout{};
    Duration read_timeout{};
    Duration read_header_timeout{};
    Duration idle_timeout{};
    int64_t max_header_bytes = 0;
  };
  Error Listen(std::string_view address, const Options& options);
  // The bound address, "host:port", after Listen.
  std::string Addr() const;
  // Serves until Shutdown or a failure of the listener, which is returned. After Shutdown the result is
  // the error "http: Server closed" of kind kClosed.
  Error Serve();
  // Listen and Serve: blocks; the caller runs it on a task of its own.
  Error ListenAndServe(std::string_view address, Duration write_timeout, Duration read_timeout,
                       Duration read_header_timeout, Duration idle_timeout, int64_t max_header_bytes);
  // Stops serving: Serve returns, connections close. Safe from any task, also before Serve.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A new server with an empty multiplexer and its own request id generator.
Result<std::unique_ptr<Server>> NewHTTPServer();

}  // namespace fernwick::core::http
