// Real sockets for tests of socket tables: bound and connected sockets on loopback, and a child process in
// a network namespace of its own with a known set of sockets, whose /proc/<pid>/net shows only them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace fernwick::pipeline::input::system::netsockettable::sockets {

// A socket bound (and, for TCP, listening) on `address`:`port`; port 0 picks one. -1 on failure.
inline int Bound(int family, int type, const char* address, int port, sockaddr_storage& bound) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    // Dual stack whatever the host's net.ipv6.bindv6only says, so that "::" also takes IPv4 clients.
    const int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  std::memset(&bound, 0, sizeof bound);
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&bound);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), len) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int PortOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

// A TCP connection to `to`, from `from_port` of `from` (0: any port). -1 on failure.
inline int Connect(const char* from, int from_port, const sockaddr_storage& to) {
  sockaddr_storage local;
  const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  std::memset(&local, 0, sizeof local);
  socklen_t len = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  local.ss_family = to.ss_family;
  if (to.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&local);
    a->sin_port = htons(static_cast<uint16_t>(from_port));
    inet_pton(AF_INET, from, &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&local);
    a->sin6_port = htons(static_cast<uint16_t>(from_port));
    inet_pton(AF_INET6, from, &a->sin6_addr);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The listening end's socket of a connection made to `listener`, once the handshake has completed there: a
// connect returns when the client's end is established, and on a busy host the listener's may be half open
// a moment longer. -1 when none comes within ten seconds.
inline int Accepted(int listener) {
  pollfd ready{.fd = listener, .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, 10000) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A process in a network namespace of its own, with a known set of sockets, until the test lets it go.
class NamespacedChild {
 public:
  NamespacedChild() {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Only system calls from here on: the child of a threaded process.
      const char status = Prepare();
      (void)!::write(ready[1], &status, 1);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    if (::read(ready[0], &status_, 1) != 1) status_ = 'x';
    ::close(ready[0]);
  }
  ~NamespacedChild() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  // 'k' when all sockets are made, '6' when all but the IPv6 ones, 'u' when the namespace could not be made.
  char status() const { return status_; }

 private:
  static char Prepare() {
    if (::unshare(CLONE_NEWNET) != 0) return 'u';
    const int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, "lo", 3);
    if (ctl < 0 || ::ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0) return 'l';
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) return 'l';
    sockaddr_storage listener, udp, listener6;
    const int server = Bound(AF_INET, SOCK_STREAM, "127.0.0.1", 7000, listener);
    if (server < 0) return 't';
    for (int port : {40001, 40002}) {
      if (Connect("127.0.0.1", port, listener) < 0 || Accepted(server) < 0) return 'c';
    }
    if (Bound(AF_INET, SOCK_DGRAM, "127.0.0.1", 5353, udp) < 0) return 'd';
    if (Bound(AF_INET6, SOCK_STREAM, "::1", 7001, listener6) < 0) return '6';
    return 'k';
  }

  pid_t pid_ = -1;
  int release_ = -1;
  char status_ = 'x';
};

}  // namespace fernwick::pipeline::input::system::netsockettable::sockets
