#include "testing/forward_proxy.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/http/client.h"
#include "core/http/url.h"
#include "core/strconv.h"
#include "testing/net.h"

namespace fernwick::testing {
namespace {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies bytes both ways until either side closes.
void Splice(int a, int b) {
  char buf[64 << 10];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; i++) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
      if (n <= 0 || !SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

ForwardProxy::ForwardProxy(std::string credentials) {
  if (!credentials.empty()) expected_authorization_ = fernwick::core::http::BasicAuthorization(credentials);
  listener_ = Listener::Tcp();
  port_ = listener_->port();
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

ForwardProxy::~ForwardProxy() { Stop(); }

std::string ForwardProxy::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<ForwardProxy::Request> ForwardProxy::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void ForwardProxy::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  listener_->Shutdown();
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void ForwardProxy::AcceptLoop() {
  while (true) {
    int fd = listener_->Accept();
    std::lock_guard<std::mutex> lock(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ForwardProxy::Serve(int client) {
  int upstream = -1;
  auto track = [&](int fd, bool add) {
    std::lock_guard<std::mutex> lock(mu_);
    if (add) {
      open_fds_.push_back(fd);
      if (stopping_) ::shutdown(fd, SHUT_RDWR);
    } else {
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    }
  };
  auto finish = [&] {
    if (upstream >= 0) {
      track(upstream, false);
      ::close(upstream);
    }
    track(client, false);
    ::close(client);
  };

  // The request head.
  std::string in;
  char buf[16 << 10];
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(client, buf, sizeof(buf), 0);
    if (n <= 0 || in.size() > (1 << 20)) return finish();
    in.append(buf, static_cast<size_t>(n));
  }
  std::string head = in.substr(0, head_end + 2);
  std::string rest = in.substr(head_end + 4);

  Request req;
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return finish();
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = line.substr(sp2 + 1);
  std::string forwarded_headers;
  for (size_t pos = line_end + 2; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    std::string field = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    std::string name = field.substr(0, colon);
    std::string value = field.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    req.headers.Add(name, value);
    std::string canonical = fernwick::core::http::CanonicalHeaderKey(name);
    // What is meant for the proxy stays here; the origin closes after its answer.
    if (canonical == "Proxy-Authorization" || canonical == "Proxy-Connection" || canonical == "Connection")
      continue;
    forwarded_headers += field + "\r\n";
  }
  req.authorized =
      expected_authorization_.empty() || req.headers.Get("Proxy-Authorization") == expected_authorization_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  if (!req.authorized) {
    SendAll(client,
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return finish();
  }

  std::string host;
  int port = 0;
  std::string origin_form;
  if (req.method == "CONNECT") {
    size_t colon = req.target.rfind(':');
    host = req.target.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    port = static_cast<int>(fernwick::core::ParseInt(req.target.substr(colon + 1)).value_or(0));
  } else {
    auto url = fernwick::core::http::URL::Parse(req.target);
    if (!url.ok() || url->Scheme != "http") return finish();
    host = url->Hostname();
    port = url->Port().empty() ? 80 : static_cast<int>(fernwick::core::ParseInt(url->Port()).value_or(0));
    origin_form = url->RequestURI();
  }
  // Tests talk to their own peers only.
  if (!IsLoopback(host)) {
    SendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return finish();
  }
  upstream = DialLoopback(host, port);
  if (upstream < 0) {
    SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return finish();
  }
  track(upstream, true);

  if (req.method == "CONNECT") {
    if (!SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") || !SendAll(upstream, rest))
      return finish();
  } else {
    std::string out = fmt::format("{} {} {}\r\n{}Connection: close\r\n\r\n", req.method, origin_form, version,
                                  forwarded_headers);
    if (!SendAll(upstream, out) || !SendAll(upstream, rest)) return finish();
  }
  Splice(client, upstream);
  finish();
}

}  // namespace fernwick::testing
