// HttpServer: a scripted HTTP/1.1 peer for tests, on loopback TCP (plain or TLS) or a Unix socket. It
// records every request and answers by path with fixed answers, sequences, handlers or chunked streams fed
// by the test; faults (dropped connections, delays) are answers too. Fakes of Splunk HEC, the Docker Engine
// and the Kubernetes API are built on it.
//
//   testing::HttpServer server;                          // started, on 127.0.0.1 and a free port
//   server.Answer("/info", HttpAnswer::Json(200, R"({"ok":true})"));
//   server.AnswerSequence("/busy", {HttpAnswer::Text(503, "busy"), HttpAnswer::Text(200, "ok")});
//   server.Handle("/echo", [](const HttpRequest& r) { return HttpAnswer::Text(200, r.body); });
//   auto events = std::make_shared<testing::ChunkStream>();
//   server.Answer("/events", HttpAnswer::Stream(events));
//   ... client->Do(...) with server.url() ...
//   events->Send("{\"status\":\"start\"}\n");
//   server.WaitForRequests(1);
//   EXPECT_EQ(server.requests()[0].headers.Get("Authorization"), "Splunk token");
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/http/header.h"
#include "testing/test_ca.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace fernwick::testing {

class Listener;

using std::chrono::milliseconds;

struct HttpRequest {
  std::string method;
  std::string target;  // as in the request line: path and query
  std::string path;
  std::string query;
  std::string version;  // "HTTP/1.1"
  fernwick::core::http::Header headers;
  std::string body;  // as sent, after chunked framing is removed (a gzip body stays compressed)
  bool chunked = false;
  int connection = 0;       // 1 for the first connection the server accepted, and so on
  std::string client_name;  // common name of the TLS client certificate, empty without one
};

// The body of a chunked answer, fed by the test while the client reads.
class ChunkStream {
 public:
  // Queues one chunk (an empty chunk is skipped: it would end the body).
  void Send(std::string chunk);
  // Ends the body properly.
  void End();
  // Closes the connection in the middle of the body.
  // Closes the connection after the chunks queued so far, in the middle of the body.
  void Drop();
  // Whether the server has sent the answer's header (the client is connected to the stream).
  bool WaitOpened(milliseconds limit = std::chrono::seconds(30));
  // Whether the client closed the connection while the stream was open.
  bool WaitClientGone(milliseconds limit = std::chrono::seconds(30));

 private:
  friend class HttpServer;
  enum class Next { kChunk, kEnd, kDrop, kWait };
  // For the server: the next step, waiting up to `wait` for one.
  Next Take(std::string* chunk, milliseconds wait);
  void MarkOpened();
  void MarkClientGone();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool ended_ = false;
  bool dropped_ = false;
  bool opened_ = false;
  bool client_gone_ = false;
};

struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;                    // compress body and send "Content-Encoding: gzip"
  std::shared_ptr<ChunkStream> stream;  // a chunked body from the stream instead of `body`
  bool drop = false;                    // close the connection instead of answering
  milliseconds delay{0};                // wait before answering (ended early by Stop)
  bool close = false;                   // "Connection: close" and close after the answer

  static HttpAnswer Text(int status, std::string body);
  static HttpAnswer Json(int status, std::string body);
  static HttpAnswer Stream(std::shared_ptr<ChunkStream> stream,
                           std::string content_type = "application/json");
  static HttpAnswer Drop();
  HttpAnswer WithHeader(std::string name, std::string value) &&;
};

using HttpHandler = std::function<HttpAnswer(const HttpRequest&)>;

class HttpServer {
 public:
  struct Options {
    std::optional<KeyPair> tls;  // serve HTTPS with this certificate
    std::string client_ca_file;  // with tls: demand a client certificate signed by this CA
    std::string unix_socket;     // listen on this Unix socket instead of loopback TCP
    bool record_bodies = true;   // keep request bodies in the log (benchmarks turn it off)
  };

  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:<port>", "https://127.0.0.1:<port>" or "unix://<path>".
  std::string url() const;
  int port() const { return port_; }

  // Answers for a path: an exact path, or one ending in "/" for its subtree (the longest match wins).
  // Unmatched paths answer 404. A later call for the same path replaces the earlier one.
  void Handle(const std::string& path, HttpHandler handler);
  void Answer(const std::string& path, HttpAnswer answer);
  // One answer per request in order; the last one repeats.
  void AnswerSequence(const std::string& path, std::vector<HttpAnswer> answers);

  std::vector<HttpRequest> requests() const;
  size_t request_count() const;
  // Waits until at least n requests have arrived.
  bool WaitForRequests(size_t n, milliseconds limit = std::chrono::seconds(30)) const;
  // Connections accepted so far.
  int connections() const;

  // Closes the listener and every connection and waits for them. Called by the destructor.
  void Stop();

 private:
  struct Connection;
  void AcceptLoop();
  void Serve(Connection* c);
  bool WriteAnswer(Connection* c, const HttpRequest& req, HttpAnswer answer);
  HttpAnswer Route(const HttpRequest& req);
  bool Sleep(milliseconds d);

  Options options_;
  SSL_CTX* tls_ = nullptr;
  std::unique_ptr<Listener> listener_;
  int port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, HttpHandler> routes_;
  std::vector<HttpRequest> requests_;
  int connections_ = 0;
  std::vector<std::unique_ptr<Connection>> conns_;
};

}  // namespace fernwick::testing
