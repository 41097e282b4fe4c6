/*
 * Answers HTTP requests by path and method on top of an httplib server. Routes are registered
 * first, then Listen derives limits from them and binds, and Serve blocks until Shutdown. A
 * request reaches Dispatch from the pre-routing hook when it has no body, or from the catch-all
 * routes once its body is read; Match then picks a method table or a mounted function. Handlers
 * read a RequestImpl and fill a ResponseWriterImpl, which buffers the answer until Finish. The
 * route map has no lock, so it must not change while requests are served.
 */
#include "core/http/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/http/server_connections.h"
#include "core/strconv.h"

namespace fernwick::core::http {
namespace {

// Requests whose body length is not declared are still held in memory by the platform server; this caps
// them (and every declared body a handler does not limit more).
constexpr int64_t kMinPayloadLimit = 1 << 20;

class MuxHandlerImpl;

// The request seen by handlers, over the platform's request.
class RequestImpl final : public Request {
 public:
  RequestImpl(const httplib::Request& raw, log::Logger logger) : raw_(raw), logger_(std::move(logger)) {
    for (const auto& [name, value] : raw.headers) header_.Add(name, value);
    std::string_view version = raw.version;
    // "HTTP/1.0" has 8 characters with the digits at 5 and 7; a version of another shape keeps the
    // default 1.1.
    if (version.size() == 8 && version.substr(0, 5) == "HTTP/") {
      major_ = version[5] - '0';
      minor_ = version[7] - '0';
    }
    // A colon in the address means IPv6, which needs brackets to keep the port apart:
    // "[::1]:5000".
    remote_ = raw.remote_addr.find(':') != std::string::npos
                  ? fmt::format("[{}]:{}", raw.remote_addr, raw.remote_port)
                  : fmt::format("{}:{}", raw.remote_addr, raw.remote_port);
    // The length is -1 when it is unknown, be it chunked or a number that does not parse, and 0
    // when the request declares no body.
    if (raw.has_header("Content-Length")) {
      content_length_ = ParseInt(raw.get_header_value("Content-Length")).value_or(-1);
    } else if (raw.has_header("Transfer-Encoding")) {
      content_length_ = -1;
    } else {
      content_length_ = 0;
    }
  }

  std::string_view Method() const override { return raw_.method; }
  std::string_view RequestURI() const override { return raw_.target; }
  std::string_view Path() const override { return raw_.path; }
  const http::Header& Header() const override { return header_; }
  int ProtoMajor() const override { return major_; }
  int ProtoMinor() const override { return minor_; }
  std::string_view RemoteAddr() const override { return remote_; }
  int64_t ContentLength() const override { return content_length_; }
  const log::Logger& Logger() const override { return logger_; }

  // A declared body may be read up to `limit` bytes; one of undeclared length has no limit here.
  void LimitBody(int64_t limit) {
    if (content_length_ >= 0 && !raw_.body.empty()) limit_ = limit;
  }

  // With a limit of 10 and a body of 12, the first large read gives 10 bytes and the next fails. A
  // body of exactly 10 gives 10 and then 0, the normal end, because the error needs bytes left
  // over.
  Result<size_t> Read(char* buf, size_t n) override {
    const std::string& body = raw_.body;
    size_t left = body.size() - pos_;
    if (limit_ >= 0) {
      int64_t allowed = limit_ - static_cast<int64_t>(pos_);
      if (left > 0 && allowed <= 0) return Error("http: request body too large", ErrorKind::kInvalid);
      left = std::min<size_t>(left, static_cast<size_t>(std::max<int64_t>(allowed, 0)));
    }
    size_t count = std::min(n, left);
    std::memcpy(buf, body.data() + pos_, count);
    pos_ += count;
    return count;
  }

 private:
  // Not owned: the platform's request must outlive this object, which lives only for the duration
  // of one handler call.
  const httplib::Request& raw_;
  log::Logger logger_;
  http::Header header_;
  int major_ = 1;
  int minor_ = 1;
  std::string remote_;
  int64_t content_length_ = 0;
  // Negative means no limit.
  int64_t limit_ = -1;
  size_t pos_ = 0;
};

class ResponseWriterImpl final : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    // The first status wins; later calls change nothing.
    if (status_ == 0) status_ = code;
  }
  Error Write(std::string_view data) override {
    // Writing without a status settles on 200, so a WriteHeader after the first Write comes too
    // late.
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return Error();
  }

  // Hands the answer to the platform response.
  void Finish(httplib::Response& res) {
    res.status = status_ == 0 ? 200 : status_;
    for (const auto& [name, values] : header_) {
      if (name == "Content-Length") continue;  // the platform writes the body's length
      // The platform's headers are a multimap, so a name with two values gives two header lines.
      for (const std::string& value : values) res.headers.emplace(name, value);
    }
    if (!body_.empty() && !header_.Has("Content-Type"))
      res.set_header("Content-Type", "text/plain; charset=utf-8");
    // The body is moved out, so Finish is called once, as the last step.
    res.body = std::move(body_);
  }

 private:
  http::Header header_;
  int status_ = 0;
  std::string body_;
};

// If the handler has already set a status or written data, that status stays and the message is
// appended to the data.
void WriteError(ResponseWriter& w, int code, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(fmt::format("{}\n", message));  // the peer is gone; the status was already chosen
}

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFunc f) : f_(std::move(f)) {}
  Error ServeHTTP(ResponseWriter& w, Request& r) override { return f_(w, r); }

 private:
  HandlerFunc f_;
};

// "GET /path HTTP/1.1" and the header, as the debug level shows a request: one log line each.
std::vector<std::string> DumpRequest(const httplib::Request& raw) {
  std::vector<std::string> dump;
  dump.push_back(fmt::format("{} {} {}", raw.method, raw.target, raw.version));
  for (const auto& [name, value] : raw.headers) dump.push_back(fmt::format("{}: {}", name, value));
  // The empty line ends the dump as it ends a header on the wire.
  dump.emplace_back();
  return dump;
}

}  // namespace

Error NewHttpError(int code, std::string message) { return Error::Http(std::move(message), code, ""); }

// Gives an empty text for a code not listed here, such as 418. The views are of literals and stay
// valid.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
  }
  return "";
}

namespace {

class MuxHandlerImpl final : public MuxHandler {
 public:
  explicit MuxHandlerImpl(generator::ID128Generator& ids) : ids_(ids) {}

  HandlerConfig& Handle(std::string method, std::shared_ptr<Handler> handler) override {
    // Registering a method again replaces its handler and resets its configuration. The returned
    // reference stays valid as other methods are added, because a std::map does not move its
    // entries.
    Entry& entry = handlers_[std::move(method)];
    entry.handler = std::move(handler);
    entry.config = HandlerConfig();
    return entry.config;
  }

  HandlerConfig& HandleFunc(std::string method, HandlerFunc handler) override {
    return Handle(std::move(method), std::make_shared<FuncHandler>(std::move(handler)));
  }

  // Listen uses this to size the platform's limit, so BodyMaxBytes has to be set before Listen.
  int64_t LargestBody() const {
    int64_t largest = 0;
    for (const auto& [method, entry] : handlers_) largest = std::max(largest, entry.config.BodyMaxBytes);
    return largest;
  }

  void Serve(const httplib::Request& raw, httplib::Response& res) {
    // A fresh ID in front of each line of this request lets its lines be found among those of
    // requests served at the same time.
    log::Logger logger = log::WithPrefix(ids_.New().String() + " ");
    ResponseWriterImpl w;
    RequestImpl r(raw, logger);
    // Checked first so that the dump is not built when nobody will see it.
    if (logger.DebugEnabled()) {
      for (const std::string& line : DumpRequest(raw)) logger.Debug().Printf("{}", line);
    }
    if (logger.InfoEnabled()) {
      logger.Info().Printf("{} {} HTTP/{}.{} \"{}\" {} {} {}", r.Method(), r.RequestURI(), r.ProtoMajor(),
                           r.ProtoMinor(), r.Header().Get("User-Agent"), r.Header().Get("Content-Type"),
                           r.RemoteAddr(), r.ContentLength());
    }

    Error err;
    auto it = handlers_.find(raw.method);
    if (it != handlers_.end()) {
      // The limit must be in place before the handler gets the request, since Read applies it.
      r.LimitBody(it->second.config.BodyMaxBytes);
      err = it->second.handler->ServeHTTP(w, r);
    } else if (raw.method == "OPTIONS") {
      std::string allow;
      for (const auto& [method, entry] : handlers_) allow += (allow.empty() ? "" : ", ") + method;
      w.Header().Set("Allow", allow);
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      err = NewHttpError(405, std::string(StatusText(405)));
    }

    if (!err.ok()) {
      // A handler picks the status by returning an error of kind kHttpStatus; any other error is
      // answered with 500.
      int code = err.Is(ErrorKind::kHttpStatus) ? err.http_status() : 500;
      WriteError(w, code, err.message());
      logger.Warn().Printf("{} - {}", code, err);
    }
    w.Finish(res);
  }

 private:
  struct Entry {
    std::shared_ptr<Handler> handler;
    HandlerConfig config;
  };
  // Held by reference: the generator belongs to Server::Impl and must outlive this table.
  generator::ID128Generator& ids_;
  std::map<std::string, Entry> handlers_;
};

// A mux entry: a method table, or a handler mounted directly.
struct Route {
  // One of the two is set: Handle clears direct, and Mount resets table.
  std::unique_ptr<MuxHandlerImpl> table;
  HandlerFunc direct;
};

// "host:port" into its parts; brackets around an IPv6 host are dropped.
Result<std::pair<std::string, int>> SplitAddress(std::string_view address) {
  // The last colon separates the port, so "[::1]:8080" gives the host "::1" and the port 8080.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return Errorf(ErrorKind::kInvalid, "address {}: missing port in address", address);
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  Result<int64_t> port = ParseInt(address.substr(colon + 1));
  // Port 0 passes; Listen takes it as a request for any free port.
  if (!port.ok() || *port < 0 || *port > 65535) {
    return Errorf(ErrorKind::kInvalid, "address {}: invalid port", address);
  }
  // ":8080" listens on all IPv4 interfaces.
  if (host.empty()) host = "0.0.0.0";
  return std::make_pair(host, static_cast<int>(*port));
}

}  // namespace

struct Server::Impl {
  // Declared before mux so that it is destroyed after the tables that refer to it.
  std::unique_ptr<generator::ID128Generator> ids = generator::NewID128Generator();
  std::map<std::string, Route> mux;
  std::unique_ptr<PlatformServer> platform = PlatformServer::New();
  // Refers into platform, so it must stay declared after it.
  httplib::Server& server = platform->server();
  std::string host;
  // Stays -1 until Listen has bound, which Addr shows as an empty string.
  int port = -1;

  Mutex mu;
  bool shut_down FW_GUARDED_BY(mu) = false;
  bool serving FW_GUARDED_BY(mu) = false;

  // The route of a path: the exact entry, else the longest subtree ("/"-ending) entry holding it.
  Route* Match(const std::string& path) {
    auto exact = mux.find(path);
    if (exact != mux.end()) return &exact->second;
    Route* best = nullptr;
    size_t best_len = 0;
    // For "/api/v1/pods", the entries "/api/" (5) and "/api/v1/" (8) both match and the longer
    // wins. "/" holds every path that starts with a slash, while an entry without a final slash
    // matches only itself.
    for (auto& [pattern, route] : mux) {
      if (!pattern.empty() && pattern.back() == '/' && path.compare(0, pattern.size(), pattern) == 0 &&
          pattern.size() > best_len) {
        best = &route;
        best_len = pattern.size();
      }
    }
    return best;
  }

  void Dispatch(const httplib::Request& raw, httplib::Response& res) {
    Route* route = Match(raw.path);
    if (route == nullptr) {
      res.status = 404;
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    if (route->table) {
      route->table->Serve(raw, res);
      return;
    }
    ResponseWriterImpl w;
    // A mounted function gets the shared logger and no body limit of its own; request IDs, the
    // request line in the log and method checks belong to tables.
    RequestImpl r(raw, log::getInstance());
    if (Error err = route->direct(w, r); !err.ok()) {
      WriteError(w, err.Is(ErrorKind::kHttpStatus) ? err.http_status() : 500, err.message());
    }
    w.Finish(res);
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { impl_->Dispatch(req, res); };
  httplib::Server& s = impl_->server;
  // The platform's own routing is bypassed: each method takes any path, and Match decides.
  s.Get(".*", dispatch);
  s.Post(".*", dispatch);
  s.Put(".*", dispatch);
  s.Patch(".*", dispatch);
  s.Delete(".*", dispatch);
  s.Options(".*", dispatch);
  // The platform server reads the body of a request whose method may have one until the peer closes the
  // connection when it declares no length, and answers 400 once its read times out; a request without a
  // body has none to read (RFC 9112, section 6.3), so it is served as soon as its header is in. The same
  // spares methods the platform does not route (TRACE, CONNECT) its 400: they get the path's answer.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // "Content-Length: 0" declares that there is no body, so such a request is served at once too.
    const bool has_body = req.has_header("Transfer-Encoding") ||
                          (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
    if (has_body) return httplib::Server::HandlerResponse::Unhandled;
    impl_->Dispatch(req, res);
    // Handled keeps the platform from routing the request again, which would run the handler
    // twice.
    return httplib::Server::HandlerResponse::Handled;
  });
  s.set_keep_alive_max_count(1000);
  // The platform's default also sets SO_REUSEPORT, which would let a second server share the port
  // silently instead of failing with "address already in use".
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    // SO_REUSEADDR lets a restarted server bind while old connections on the port are still in
    // TIME_WAIT.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
}

Server::~Server() { Shutdown(); }

MuxHandler* Server::Handle(const std::string& path) {
  Route& route = impl_->mux[path];
  route.direct = nullptr;
  // A second Handle for a path destroys the earlier table, and with it the pointer returned
  // before. The server owns the table.
  route.table = std::make_unique<MuxHandlerImpl>(*impl_->ids);
  return route.table.get();
}

void Server::Mount(const std::string& path, HandlerFunc handler) {
  Route& route = impl_->mux[path];
  route.table.reset();
  route.direct = std::move(handler);
}

void Server::AddHealthz() {
  Handle("/healthz")->HandleFunc("GET", [](ResponseWriter& w, Request&) {
    w.WriteHeader(200);
    return w.Write("ok");
  });
}

// Call this after the routes and their limits are set and before Serve. The port is bound when it
// returns, so an address in use is reported here and Addr can be asked before serving.
Error Server::Listen(std::string_view address, const Options& options) {
  FW_ASSIGN_OR_RETURN(auto host_port, SplitAddress(address));
  httplib::Server& s = impl_->server;
  impl_->platform->SetLimits({options.read_header_timeout, options.read_timeout, options.write_timeout,
                              options.idle_timeout, options.max_header_bytes});
  // Only the Keep-Alive header of answers tells the peer this one.
  if (options.idle_timeout > Duration::zero()) {
    // The platform counts whole seconds: 500 ms would become 0, so it is raised to 1.
    s.set_keep_alive_timeout(
        std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count()));
  }
  int64_t payload = kMinPayloadLimit;
  for (const auto& [path, route] : impl_->mux) {
    // One limit holds for the whole server, so it must admit the largest body a handler accepts: a
    // handler with 5 MiB raises it to 5 MiB, and handlers with less are held to theirs by
    // LimitBody.
    if (route.table) payload = std::max(payload, route.table->LargestBody());
  }
  s.set_payload_max_length(static_cast<size_t>(payload));

  // Cleared so that an error left by an earlier call is not reported as the cause of a failed
  // bind.
  errno = 0;
  int port = host_port.second;
  // For port 0 the platform picks a port and returns it; the assignment inside the condition keeps
  // it, so Addr tells the real one.
  bool bound =
      port == 0 ? (port = s.bind_to_any_port(host_port.first)) > 0 : s.bind_to_port(host_port.first, port);
  if (!bound) {
    int err = errno != 0 ? errno : EADDRINUSE;
    return Error::FromErrno(fmt::format("listen tcp {}: bind", address), err);
  }
  impl_->platform->WidenBacklog();
  // Set only after a successful bind, so a failed Listen leaves Addr as it was.
  impl_->host = host_port.first;
  impl_->port = port;
  return Error();
}

std::string Server::Addr() const {
  if (impl_->port < 0) return "";
  if (impl_->host.find(':') != std::string::npos) return fmt::format("[{}]:{}", impl_->host, impl_->port);
  return fmt::format("{}:{}", impl_->host, impl_->port);
}

Error Server::Serve() {
  {
    MutexLock lock(impl_->mu);
    // Testing shut_down and setting serving under one lock leaves no gap: either Shutdown finds
    // serving set and stops the platform, or Serve finds shut_down set and does not start.
    if (impl_->shut_down) return Error("http: Server closed", ErrorKind::kClosed);
    impl_->serving = true;
  }
  // Blocks until the server stops, and runs without the lock because Shutdown needs it meanwhile.
  bool ok = impl_->server.listen_after_bind();
  MutexLock lock(impl_->mu);
  impl_->serving = false;
  // Tested before ok, so a requested stop gives kClosed whatever the platform returned.
  if (impl_->shut_down) return Error("http: Server closed", ErrorKind::kClosed);
  if (!ok) return Error(fmt::format("accept tcp {}: listener failed", Addr()), ErrorKind::kIo);
  return Error();
}

Error Server::ListenAndServe(std::string_view address, Duration write_timeout, Duration read_timeout,
                             Duration read_header_timeout, Duration idle_timeout, int64_t max_header_bytes) {
  // The values are matched by position, and four of them are durations, so a swapped pair would
  // still compile.
  Options options{write_timeout, read_timeout, read_header_timeout, idle_timeout, max_header_bytes};
  FW_RETURN_IF_ERROR(Listen(address, options));
  return Serve();
}

// May be called more than once, as the destructor does after an explicit call. The flag is
// permanent: a later Serve returns kClosed.
void Server::Shutdown() {
  {
    MutexLock lock(impl_->mu);
    impl_->shut_down = true;
  }
  // The platform server only stops once it runs: wait for a Serve that has begun to get there.
  while (true) {
    {
      MutexLock lock(impl_->mu);
      // Nothing runs, either because Serve was not called or because it has ended, so there is
      // nothing to stop.
      if (!impl_->serving) return;
    }
    // Between setting serving and the platform's start there is a short time in which a stop would
    // have no effect, hence the polling each millisecond. If the platform fails to start, Serve
    // clears serving and the loop ends above.
    if (impl_->server.is_running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->platform->Stop();
}

Result<std::unique_ptr<Server>> NewHTTPServer() { return std::make_unique<Server>(); }

}  // namespace fernwick::core::http
