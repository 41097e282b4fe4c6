#include "core/http/server_connections.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <optional>

#include "core/mutex.h"
#include "core/task.h"

namespace fernwick::core::http {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// What a zero limit means: the platform server's own defaults, and the usual header limit of 1 MiB.
constexpr Duration kDefaultTimeout = std::chrono::seconds(5);
constexpr int64_t kDefaultMaxHeaderBytes = 1 << 20;
// Requests served on one connection before it is closed.
constexpr size_t kMaxRequestsPerConnection = 1000;
constexpr size_t kBufferSize = 4096;

ConnectionLimits WithDefaults(ConnectionLimits limits) {
  if (limits.read_timeout <= Duration::zero()) limits.read_timeout = kDefaultTimeout;
  if (limits.header_timeout <= Duration::zero()) limits.header_timeout = limits.read_timeout;
  if (limits.write_timeout <= Duration::zero()) limits.write_timeout = kDefaultTimeout;
  if (limits.idle_timeout <= Duration::zero()) limits.idle_timeout = limits.read_timeout;
  if (limits.max_header_bytes <= 0) limits.max_header_bytes = kDefaultMaxHeaderBytes;
  return limits;
}

Deadline After(Duration d) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// The address of a socket end as text and port; an IPv4 peer of a dual-stack listener reads as IPv4.
void AddressOf(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(sock, sa, &len) : ::getsockname(sock, sa, &len)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof(text));
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    }
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

// One connection as the platform server reads and writes it, held to the connection's deadlines.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, const ConnectionLimits& limits, int wake_fd)
      : sock_(sock), limits_(limits), wake_fd_(wake_fd), accepted_(std::chrono::steady_clock::now()) {}

  // Waits for the first byte of the next request and starts its deadlines; false when the connection is to
  // be closed instead.
  bool AwaitRequest(bool first) {
    const Deadline wait_until =
        first ? accepted_ + Steady(limits_.header_timeout) : After(limits_.idle_timeout);
    if (r_ == w_ && Fill(wait_until) <= 0) return false;
    const Deadline start = first ? accepted_ : std::chrono::steady_clock::now();
    header_deadline_ = start + Steady(limits_.header_timeout);
    request_deadline_ = start + Steady(limits_.read_timeout);
    write_deadline_.reset();
    in_header_ = true;
    header_bytes_ = 0;
    tail_ = 0;
    return true;
  }

  // Whether the current request's header was read to its end.
  bool HeaderRead() const { return !in_header_; }

  bool is_readable() const override { return r_ < w_ || Poll(POLLIN, ReadDeadline()) == Wait::kReady; }
  bool is_writable() const override { return Poll(POLLOUT, WriteDeadline()) == Wait::kReady; }

  ssize_t read(char* ptr, size_t size) override {
    if (r_ == w_) {
      const ssize_t n = Fill(ReadDeadline());
      if (n <= 0) return n;
    }
    size_t n = std::min(size, w_ - r_);
    if (in_header_ && !CountHeader(n)) return -1;
    std::memcpy(ptr, buf_ + r_, n);
    r_ += n;
    return static_cast<ssize_t>(n);
  }

  // Writes everything or fails, as a write on a blocking socket does.
  ssize_t write(const char* ptr, size_t size) override {
    const Deadline deadline = WriteDeadline();
    size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (Poll(POLLOUT, deadline) != Wait::kReady) return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { AddressOf(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { AddressOf(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  enum class Wait { kReady, kTimeout, kWoken, kFailed };

  static std::chrono::steady_clock::duration Steady(Duration d) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

  Deadline ReadDeadline() const {
    return in_header_ ? std::min(header_deadline_, request_deadline_) : request_deadline_;
  }
  Deadline WriteDeadline() const { return write_deadline_ ? *write_deadline_ : After(limits_.write_timeout); }

  // Counts `n` bytes about to be handed out while the header is read; false once they pass the limit.
  // The header ends with an empty line; its end starts the write deadline.
  bool CountHeader(size_t& n) {
    for (size_t i = 0; i < n; i++) {
      tail_ = (tail_ << 8) | static_cast<unsigned char>(buf_[r_ + i]);
      if (++header_bytes_ > limits_.max_header_bytes) return false;
      if (tail_ == 0x0d0a0d0a) {  // "\r\n\r\n"
        in_header_ = false;
        write_deadline_ = After(limits_.write_timeout);
        n = i + 1;
        return true;
      }
    }
    return true;
  }

  Wait Poll(short events, Deadline deadline) const {
    pollfd fds[2] = {{sock_, events, 0}, {wake_fd_, POLLIN, 0}};
    while (true) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Wait::kTimeout;
      const int rc = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Wait::kFailed;
      }
      if (fds[1].revents != 0) return Wait::kWoken;
      // Errors and hang-ups count as ready: the read or write that follows reports them.
      if (fds[0].revents != 0) return Wait::kReady;
    }
  }

  // Reads what has arrived into the buffer, waiting until `deadline`; the bytes read, 0 at the end, -1 on a
  // failure, a missed deadline or a stop.
  ssize_t Fill(Deadline deadline) {
    if (r_ == w_) r_ = w_ = 0;
    while (true) {
      const ssize_t n = ::recv(sock_, buf_ + w_, sizeof(buf_) - w_, MSG_DONTWAIT);
      if (n > 0) {
        w_ += static_cast<size_t>(n);
        return n;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (Poll(POLLIN, deadline) != Wait::kReady) return -1;
    }
  }

  const int sock_;
  const ConnectionLimits limits_;
  const int wake_fd_;
  const Deadline accepted_;
  Deadline header_deadline_{};
  Deadline request_deadline_{};
  std::optional<Deadline> write_deadline_;
  bool in_header_ = true;
  int64_t header_bytes_ = 0;
  uint32_t tail_ = 0;  // the last four header bytes
  char buf_[kBufferSize];
  size_t r_ = 0, w_ = 0;
};

// Every connection on a task of its own, up to `limit` at once; the others wait for a task to finish.
class ConnectionTasks final : public httplib::TaskQueue {
 public:
  explicit ConnectionTasks(size_t limit) : limit_(limit) {}
  ~ConnectionTasks() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::list<Task> finished;  // joined outside the lock, when this scope ends
    bool run_here = false;
    {
      MutexLock lock(mu_);
      finished.splice(finished.end(), done_);
      if (running_ >= limit_) {
        waiting_.push_back(std::move(fn));
        return;
      }
      auto it = workers_.emplace(workers_.end());
      // The task moves itself to `done_` under this lock, so it cannot before it is in place here.
      if (Task::TryStart(
              *it, "http-conn", [this, it, fn]() mutable { Run(std::move(fn), it); }, Task::kLargeStack)) {
        running_++;
      } else {
        workers_.erase(it);
        if (running_ > 0) {
          waiting_.push_back(std::move(fn));
        } else {
          run_here = true;  // no task at all: serve it on the accepting one rather than never
        }
      }
    }
    if (run_here) fn();
  }

  void shutdown() override {
    std::list<Task> finished;
    {
      MutexLock lock(mu_);
      idle_.wait(lock.unique(), [this]() FW_NO_THREAD_SAFETY_ANALYSIS { return running_ == 0; });
      finished.splice(finished.end(), done_);
    }
  }

 private:
  void Run(std::function<void()> fn, std::list<Task>::iterator self) {
    while (true) {
      fn();
      MutexLock lock(mu_);
      if (waiting_.empty()) {
        running_--;
        done_.splice(done_.end(), workers_, self);
        idle_.notify_all();
        return;
      }
      fn = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  const size_t limit_;
  Mutex mu_;
  std::condition_variable idle_;
  size_t running_ FW_GUARDED_BY(mu_) = 0;
  std::list<Task> workers_ FW_GUARDED_BY(mu_);
  std::list<Task> done_ FW_GUARDED_BY(mu_);  // ended, not yet joined
  std::deque<std::function<void()>> waiting_ FW_GUARDED_BY(mu_);
};

class ConnectionServer final : public httplib::Server, public PlatformServer {
 public:
  ConnectionServer() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), limits_(WithDefaults({})) {
    new_task_queue = [] { return new ConnectionTasks(kMaxConnections); };
  }
  ~ConnectionServer() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  httplib::Server& server() override { return *this; }
  void SetLimits(const ConnectionLimits& limits) override { limits_ = WithDefaults(limits); }
  void WidenBacklog() override {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) (void)::listen(sock, SOMAXCONN);
  }
  void Stop() override {
    const uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof(one));
    stop();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ok = true;
    {
      ConnectionStream stream(sock, limits_, wake_fd_);
      for (size_t served = 0; served < kMaxRequestsPerConnection; served++) {
        if (svr_sock_ == INVALID_SOCKET || !stream.AwaitRequest(served == 0)) break;
        bool closed = false;
        ok = process_request(stream, served + 1 == kMaxRequestsPerConnection, closed, nullptr);
        // A request refused before the end of its header leaves the rest of it unread: the next bytes are
        // no request of their own.
        if (!ok || closed || !stream.HeaderRead()) break;
      }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  const int wake_fd_;
  ConnectionLimits limits_;
};

}  // namespace

std::unique_ptr<PlatformServer> PlatformServer::New() { return std::make_unique<ConnectionServer>(); }

}  // namespace fernwick::core::http
