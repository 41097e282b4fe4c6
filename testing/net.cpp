/*
 * Supplies the socket layer of the test peers: listeners, connections and the TLS context for
 * serving. A Listener hands out raw descriptors; a Conn takes one over and hides whether bytes
 * pass through OpenSSL or go straight to the socket. With TLS, Handshake comes before the first
 * Read or WriteAll. Failures while setting up a listener or TLS context abort the process, while
 * those on a connection come back as return values. Shutdown only ends traffic, and the
 * destructors close the descriptors.
 */
#include "testing/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace fernwick::testing {

// Only ties a TLS session to the socket; nothing is exchanged with the peer until Handshake.
Conn::Conn(int fd, SSL_CTX* tls) : fd_(fd) {
  if (tls != nullptr) {
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
  }
}

Conn::~Conn() {
  // SSL_free neither closes a descriptor set with SSL_set_fd nor sends a close_notify, so the
  // socket is closed separately and a TLS peer sees the connection end abruptly.
  if (ssl_ != nullptr) SSL_free(ssl_);
  ::close(fd_);
}

bool Conn::Handshake() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }

ssize_t Conn::Read(char* buf, size_t n) {
  if (ssl_ == nullptr) {
    while (true) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }
  int got = SSL_read(ssl_, buf, static_cast<int>(n));
  if (got > 0) return got;
  // Only a close_notify from the peer counts as a proper end (0). A TCP connection that closes
  // without one gives -1.
  return SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

bool Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n;
    if (ssl_ == nullptr) {
      // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE and could kill
      // the test process.
      n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
    } else {
      n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    }
    if (n <= 0) return false;
    // A call may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Conn::PeerClosed() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  char c;
  // Peeking leaves the byte for the next Read. Queued bytes make this return 1, so a close behind
  // them shows up only after they are read, unless poll already reported a hangup or error.
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Unlike close, shutdown wakes a thread blocked on the socket and keeps the descriptor number from
// being reused under it.
void Conn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::string Conn::PeerCommonName() const {
  if (ssl_ == nullptr) return "";
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return "";
  // Zeroed, so a certificate without a common name gives an empty string; names over 255 bytes are
  // cut.
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof(name));
  X509_free(cert);
  return name;
}

int DialLoopback(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len;
  int family;
  // A colon selects IPv6, as in "::1". No resolver is involved: apart from "localhost", a host
  // that is not a numeric address gives -1.
  if (host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return -1;
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &a4->sin_addr) != 1) return -1;
    len = sizeof(sockaddr_in);
    family = AF_INET;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

namespace {

// A socket bound to a free loopback port, listening when asked; aborts on failure.
std::pair<int, int> BindLoopback(bool listen) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (listen && ::listen(fd, 128) != 0) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("test listener");
    std::abort();
  }
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace

std::unique_ptr<Listener> Listener::Tcp() {
  const std::pair<int, int> bound = BindLoopback(true);
  return std::unique_ptr<Listener>(new Listener(bound.first, bound.second));
}

std::unique_ptr<Listener> Listener::Refusing() {
  const std::pair<int, int> bound = BindLoopback(false);
  return std::unique_ptr<Listener>(new Listener(bound.first, bound.second));
}

std::unique_ptr<Listener> Listener::Unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path must leave room for the terminating zero, which the zeroed struct supplies after the
  // memcpy.
  if (path.size() >= sizeof(addr.sun_path)) {
    std::fprintf(stderr, "test listener: socket path too long: %s\n", path.c_str());
    std::abort();
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  // bind fails if the path exists, hence the unlink of any leftover socket just before.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 128) != 0) {
    std::perror("test listener");
    std::abort();
  }
  return std::unique_ptr<Listener>(new Listener(fd, 0));
}

Listener::~Listener() { ::close(fd_); }

int Listener::Accept() {
  while (true) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // fails harmlessly on Unix sockets
      return fd;
    }
    // ECONNABORTED means that one client left before it was accepted; the listener still works, so
    // only other errors end the wait.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return -1;
  }
}

void Listener::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// The caller owns the returned context and releases it with SSL_CTX_free.
SSL_CTX* NewServerTls(const std::string& cert_file, const std::string& key_file,
                      const std::string& client_ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    std::abort();
  }
  if (!client_ca.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, client_ca.c_str(), nullptr) != 1) {
      ERR_print_errors_fp(stderr);
      std::abort();
    }
    // SSL_VERIFY_PEER alone would only request a certificate and let a client without one connect;
    // the second flag makes the handshake fail.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

}  // namespace fernwick::testing
