// ForwardProxy: an HTTP forward proxy on loopback for tests: CONNECT tunnels (for https destinations) and
// absolute-URI requests (for http ones), optionally demanding Basic proxy credentials. It forwards only to
// loopback addresses and records what it was asked.
//
//   testing::ForwardProxy proxy("user:secret");
//   conf.ProxyURL = proxy.url();
//   ...
//   EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http/header.h"

namespace fernwick::testing {

class Listener;

class ForwardProxy {
 public:
  struct Request {
    std::string method;
    std::string target;  // "host:port" for CONNECT, the absolute URL otherwise
    fernwick::core::http::Header headers;
    bool authorized = false;
  };

  // credentials: "user:password" demanded in Proxy-Authorization; empty accepts everyone.
  explicit ForwardProxy(std::string credentials = "");
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  std::string url() const;
  std::vector<Request> requests() const;
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::string expected_authorization_;
  std::unique_ptr<Listener> listener_;
  int port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  bool stopping_ = false;
  std::vector<Request> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
};

}  // namespace fernwick::testing
