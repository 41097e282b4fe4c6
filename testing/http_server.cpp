#include "testing/http_server.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include "core/http/gzip.h"
#include "core/http/server.h"
#include "core/strconv.h"
#include "testing/net.h"

namespace fernwick::testing {
namespace {

constexpr size_t kMaxHead = 1 << 20;
constexpr milliseconds kStreamPoll{20};

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// ChunkStream

void ChunkStream::Send(std::string chunk) {
  if (chunk.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    chunks_.push_back(std::move(chunk));
  }
  cv_.notify_all();
}

void ChunkStream::End() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

void ChunkStream::Drop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped_ = true;
  }
  cv_.notify_all();
}

bool ChunkStream::WaitOpened(milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return opened_; });
}

bool ChunkStream::WaitClientGone(milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return client_gone_; });
}

ChunkStream::Next ChunkStream::Take(std::string* chunk, milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, wait, [this] { return dropped_ || !chunks_.empty() || ended_; });
  // What was queued goes out first, whatever follows it.
  if (!chunks_.empty()) {
    *chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return Next::kChunk;
  }
  if (dropped_) return Next::kDrop;
  return ended_ ? Next::kEnd : Next::kWait;
}

void ChunkStream::MarkOpened() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    opened_ = true;
  }
  cv_.notify_all();
}

void ChunkStream::MarkClientGone() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    client_gone_ = true;
  }
  cv_.notify_all();
}

// HttpAnswer

HttpAnswer HttpAnswer::Text(int status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.body = std::move(body);
  return a;
}

HttpAnswer HttpAnswer::Json(int status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = std::move(body);
  return a;
}

HttpAnswer HttpAnswer::Stream(std::shared_ptr<ChunkStream> stream, std::string content_type) {
  HttpAnswer a;
  a.headers.emplace_back("Content-Type", std::move(content_type));
  a.stream = std::move(stream);
  return a;
}

HttpAnswer HttpAnswer::Drop() {
  HttpAnswer a;
  a.drop = true;
  return a;
}

HttpAnswer HttpAnswer::WithHeader(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

// HttpServer

struct HttpServer::Connection {
  std::unique_ptr<Conn> conn;
  int number = 0;
  std::string in;  // bytes read and not yet used
  std::thread thread;

  // Reads more into `in`; false at the end or on failure.
  bool Fill() {
    char buf[64 << 10];
    ssize_t n = conn->Read(buf, sizeof(buf));
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }

  // The next line ending in CRLF, without it.
  bool ReadLine(std::string* line) {
    while (true) {
      size_t end = in.find("\r\n");
      if (end != std::string::npos) {
        *line = in.substr(0, end);
        in.erase(0, end + 2);
        return true;
      }
      if (in.size() > kMaxHead || !Fill()) return false;
    }
  }

  bool ReadExactly(size_t n, std::string* out) {
    out->reserve(out->size() + n);
    while (in.size() < n) {
      if (!Fill()) return false;
    }
    out->append(in, 0, n);
    in.erase(0, n);
    return true;
  }
};

HttpServer::HttpServer() : HttpServer(Options()) {}

HttpServer::HttpServer(Options options) : options_(std::move(options)) {
  signal(SIGPIPE, SIG_IGN);  // a client that leaves mid-answer must not end the test
  if (options_.tls)
    tls_ = NewServerTls(options_.tls->cert_file, options_.tls->key_file, options_.client_ca_file);
  listener_ = options_.unix_socket.empty() ? Listener::Tcp() : Listener::Unix(options_.unix_socket);
  port_ = listener_->port();
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
  Stop();
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::string HttpServer::url() const {
  if (!options_.unix_socket.empty()) return "unix://" + options_.unix_socket;
  return fmt::format("{}://127.0.0.1:{}", options_.tls ? "https" : "http", port_);
}

void HttpServer::Handle(const std::string& path, HttpHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = std::move(handler);
}

void HttpServer::Answer(const std::string& path, HttpAnswer answer) {
  Handle(path, [answer = std::move(answer)](const HttpRequest&) { return answer; });
}

void HttpServer::AnswerSequence(const std::string& path, std::vector<HttpAnswer> answers) {
  auto state = std::make_shared<std::pair<std::mutex, std::deque<HttpAnswer>>>();
  state->second.assign(answers.begin(), answers.end());
  Handle(path, [state](const HttpRequest&) {
    std::lock_guard<std::mutex> lock(state->first);
    HttpAnswer next = state->second.front();
    if (state->second.size() > 1) state->second.pop_front();
    return next;
  });
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t HttpServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

bool HttpServer::WaitForRequests(size_t n, milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

int HttpServer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

void HttpServer::Stop() {
  std::vector<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& c : conns_) c->conn->Shutdown();
  }
  changed_.notify_all();
  listener_->Shutdown();
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  if (!options_.unix_socket.empty()) ::unlink(options_.unix_socket.c_str());
}

void HttpServer::AcceptLoop() {
  while (true) {
    int fd = listener_->Accept();
    std::lock_guard<std::mutex> lock(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    auto c = std::make_unique<Connection>();
    c->conn = std::make_unique<Conn>(fd, tls_);
    c->number = ++connections_;
    Connection* raw = c.get();
    conns_.push_back(std::move(c));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

bool HttpServer::Sleep(milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !changed_.wait_for(lock, d, [this] { return stopping_; });
}

HttpAnswer HttpServer::Route(const HttpRequest& req) {
  HttpHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto exact = routes_.find(req.path);
    if (exact != routes_.end()) {
      handler = exact->second;
    } else {
      size_t best = 0;
      for (const auto& [pattern, h] : routes_) {
        if (!pattern.empty() && pattern.back() == '/' && req.path.compare(0, pattern.size(), pattern) == 0 &&
            pattern.size() > best) {
          handler = h;
          best = pattern.size();
        }
      }
    }
  }
  if (!handler) return HttpAnswer::Text(404, "404 page not found\n");
  return handler(req);
}

void HttpServer::Serve(Connection* c) {
  if (!c->conn->Handshake()) return;
  std::string client_name = c->conn->PeerCommonName();
  while (true) {
    HttpRequest req;
    req.connection = c->number;
    req.client_name = client_name;
    std::string line;
    if (!c->ReadLine(&line)) return;
    // Request line: method, target, version.
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    size_t question = req.target.find('?');
    req.path = req.target.substr(0, question);
    if (question != std::string::npos) req.query = req.target.substr(question + 1);
    while (true) {
      if (!c->ReadLine(&line)) return;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) return;
      std::string_view value = std::string_view(line).substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      req.headers.Add(line.substr(0, colon), value);
    }
    if (EqualFold(req.headers.Get("Expect"), "100-continue") &&
        !c->conn->WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    if (EqualFold(req.headers.Get("Transfer-Encoding"), "chunked")) {
      req.chunked = true;
      while (true) {
        if (!c->ReadLine(&line)) return;
        auto size = core::ParseUint(line.substr(0, line.find(';')), 16);
        if (!size.ok()) return;
        if (*size == 0) {
          while (c->ReadLine(&line) && !line.empty()) {
          }
          break;
        }
        if (!c->ReadExactly(*size, &req.body) || !c->ReadLine(&line)) return;
      }
    } else if (req.headers.Has("Content-Length")) {
      auto size = core::ParseUint(req.headers.Get("Content-Length"));
      if (!size.ok() || !c->ReadExactly(*size, &req.body)) return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (options_.record_bodies) {
        requests_.push_back(req);
      } else {
        std::string body = std::move(req.body);
        requests_.push_back(req);
        req.body = std::move(body);
      }
    }
    changed_.notify_all();

    HttpAnswer answer = Route(req);
    answer.close =
        answer.close || EqualFold(req.headers.Get("Connection"), "close") || req.version == "HTTP/1.0";
    bool close = answer.close;
    if (!WriteAnswer(c, req, std::move(answer)) || close) {
      c->conn->Shutdown();
      return;
    }
  }
}

bool HttpServer::WriteAnswer(Connection* c, const HttpRequest& req, HttpAnswer answer) {
  if (answer.delay > milliseconds::zero() && !Sleep(answer.delay)) return false;
  if (answer.drop) return false;
  if (answer.gzip) {
    answer.body = core::http::GzipCompress(answer.body);
    answer.headers.emplace_back("Content-Encoding", "gzip");
  }
  std::string_view reason = core::http::StatusText(answer.status);
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, reason.empty() ? "Status" : reason);
  bool has_length = false;
  for (const auto& [name, value] : answer.headers) {
    head += fmt::format("{}: {}\r\n", name, value);
    has_length = has_length || EqualFold(name, "Content-Length");
  }
  if (answer.close) head += "Connection: close\r\n";
  if (answer.stream) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    if (!c->conn->WriteAll(head)) return false;
    answer.stream->MarkOpened();
    while (true) {
      std::string chunk;
      switch (answer.stream->Take(&chunk, kStreamPoll)) {
        case ChunkStream::Next::kChunk:
          if (!c->conn->WriteAll(fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk))) {
            answer.stream->MarkClientGone();
            return false;
          }
          break;
        case ChunkStream::Next::kEnd:
          return c->conn->WriteAll("0\r\n\r\n");
        case ChunkStream::Next::kDrop:
          return false;
        case ChunkStream::Next::kWait: {
          std::lock_guard<std::mutex> lock(mu_);
          if (stopping_) return false;
          // Over TLS the peer's close_notify reads as data, so a vanished client shows only at the next
          // write.
          if (c->conn->PeerClosed()) {
            answer.stream->MarkClientGone();
            return false;
          }
          break;
        }
      }
    }
  }
  if (!has_length) head += fmt::format("Content-Length: {}\r\n", answer.body.size());
  head += "\r\n";
  if (req.method != "HEAD") head += answer.body;
  return c->conn->WriteAll(head);
}

}  // namespace fernwick::testing
