// Sockets for the test peers: a listener on loopback TCP or a Unix socket, and connections that speak
// plain TCP or TLS. Shutdown may come from another thread and ends blocked reads and accepts.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace fernwick::testing {

class Conn {
 public:
  // Takes the socket; with tls, runs the server side of the handshake first (Handshake reports how that
  // went).
  Conn(int fd, SSL_CTX* tls);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Handshake();
  // Bytes read, 0 at the end, -1 on failure.
  ssize_t Read(char* buf, size_t n);
  bool WriteAll(std::string_view data);
  // Whether the peer has closed its side (checked without waiting).
  bool PeerClosed();
  // Ends reads and writes from any thread; the socket closes with the object.
  void Shutdown();
  // The subject common name of the peer's TLS certificate; empty when none.
  std::string PeerCommonName() const;
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

// Connects to a loopback TCP port; -1 on failure.
int DialLoopback(const std::string& host, int port);

class Listener {
 public:
  // Loopback TCP on a free port, or a Unix socket at path.
  static std::unique_ptr<Listener> Tcp();
  static std::unique_ptr<Listener> Unix(const std::string& path);
  // A loopback TCP port that is bound but never listens: connections to it are refused, and no other
  // program can take it while the object lives. Nothing is ever accepted.
  static std::unique_ptr<Listener> Refusing();
  ~Listener();

  // A new connection's socket; -1 once shut down.
  int Accept();
  void Shutdown();
  int port() const { return port_; }

 private:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

// A TLS context for serving with cert and key, asking for a client certificate signed by client_ca when it
// is not empty.
SSL_CTX* NewServerTls(const std::string& cert_file, const std::string& key_file,
                      const std::string& client_ca);

}  // namespace fernwick::testing
