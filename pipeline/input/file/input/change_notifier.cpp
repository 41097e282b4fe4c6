#include "pipeline/input/file/input/change_notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "core/worker_pool.h"

namespace fernwick::pipeline::input::file::input {

ChangeNotifier::Subscription& ChangeNotifier::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    notifier_ = std::exchange(other.notifier_, nullptr);
    wd_ = other.wd_;
    id_ = other.id_;
    tells_every_change_ = std::move(other.tells_every_change_);
  }
  return *this;
}

void ChangeNotifier::Subscription::Reset() {
  tells_every_change_.reset();
  if (notifier_ != nullptr) std::exchange(notifier_, nullptr)->Unwatch(wd_, id_);
}

namespace {

// File systems whose files change only through this kernel, which tells every write and truncation: no
// other host writes to them (as to NFS, CIFS, FUSE or 9p), nor a layer underneath (overlayfs).
bool NoChangeGoesUntold(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

ChangeNotifier& ChangeNotifier::Shared() {
  static ChangeNotifier* shared = [] {
    core::Result<std::unique_ptr<ChangeNotifier>> made = New();
    if (made.ok()) return made->release();
    core::log::Warn().Printf("file-system notifications are not available, files are polled. {}", made.error());
    return new ChangeNotifier(-1, -1);
  }();
  return *shared;
}

core::Result<std::unique_ptr<ChangeNotifier>> ChangeNotifier::New() {
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return core::Error::FromErrno("inotify_init1", errno);
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    const int err = errno;
    ::close(inotify_fd);
    return core::Error::FromErrno("eventfd", err);
  }
  std::unique_ptr<ChangeNotifier> notifier(new ChangeNotifier(inotify_fd, wake_fd));
  ChangeNotifier* self = notifier.get();
  notifier->task_ = core::Task("file-notify", [self] { self->Run(); });
  return notifier;
}

ChangeNotifier::ChangeNotifier(int inotify_fd, int wake_fd) : inotify_fd_(inotify_fd), wake_fd_(wake_fd) {}

ChangeNotifier::~ChangeNotifier() {
  if (inotify_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  task_.Join();
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

core::Result<ChangeNotifier::Subscription> ChangeNotifier::Watch(int fd, std::function<void()> changed) {
  if (inotify_fd_ < 0) return core::Error("file-system notifications are not available");
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Under the lock: a watch of the same file added now gets the same descriptor, which Unwatch must not
  // remove under it.
  core::MutexLock lock(mu_);
  const int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), IN_MODIFY);
  if (wd < 0) {
    const int err = errno;
    if (err == ENOSPC) {
      static std::atomic<bool> warned{false};
      if (!warned.exchange(true)) {
        core::log::Warn().Printf(
            "the limit of file-system notifications is reached (fs.inotify.max_user_watches); files beyond it "
            "are polled");
      }
    }
    return core::Error::FromErrno("inotify_add_watch " + path, err);
  }
  const uint64_t id = next_id_++;
  auto tells = std::make_shared<std::atomic<bool>>(NoChangeGoesUntold(fd));
  listeners_[wd].push_back(Listener{id, std::move(changed), tells});
  return Subscription(this, wd, id, std::move(tells));
}

void ChangeNotifier::Unwatch(int wd, uint64_t id) {
  core::MutexLock lock(mu_);
  auto it = listeners_.find(wd);
  if (it == listeners_.end()) return;  // the kernel dropped the watch
  std::erase_if(it->second, [id](const Listener& l) { return l.id == id; });
  if (!it->second.empty()) return;
  listeners_.erase(it);
  ::inotify_rm_watch(inotify_fd_, wd);
}

// After telling of writes, the notifier lets the writes of this long gather before it reads again: a file
// written thousands of times a second wakes its pipeline a thousand times at the most, each time with more
// to read, and a write waits no longer than this for its turn.
constexpr int kGatherMillis = 1;

void ChangeNotifier::Run() {
  alignas(struct inotify_event) char buf[64 << 10];
  std::vector<int> wds;
  for (bool gather = false;; gather = true) {
    if (gather) {
      pollfd stop = {wake_fd_, POLLIN, 0};
      if (::poll(&stop, 1, kGatherMillis) > 0) return;
    }
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      core::log::Error().Printf("file-system notifications stopped. {}", core::Error::FromErrno("poll", errno));
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n <= 0) continue;  // EAGAIN, EINTR
    wds.clear();
    bool overflow = false;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) overflow = true;
      if ((event->mask & IN_MODIFY) != 0) wds.push_back(event->wd);
      if ((event->mask & IN_IGNORED) != 0) {
        // The kernel dropped the watch (its file system went away): its listeners hear no more, and look
        // once more, since what changed last may not have been told.
        core::MutexLock lock(mu_);
        auto it = listeners_.find(event->wd);
        if (it == listeners_.end()) continue;
        for (const Listener& l : it->second) {
          l.tells_every_change->store(false, std::memory_order_release);
          l.changed();
        }
        listeners_.erase(it);
      }
    }
    // The pipelines of the files written are handed to the pool together.
    core::WorkerPool::Round round;
    Dispatch(wds, overflow);
  }
}

void ChangeNotifier::Dispatch(std::vector<int>& wds, bool overflow) {
  core::MutexLock lock(mu_);
  if (overflow) {
    // Events were lost: any file may have been written.
    for (const auto& [wd, listeners] : listeners_) {
      for (const Listener& l : listeners) l.changed();
    }
    return;
  }
  std::sort(wds.begin(), wds.end());
  wds.erase(std::unique(wds.begin(), wds.end()), wds.end());
  for (int wd : wds) {
    auto it = listeners_.find(wd);
    if (it == listeners_.end()) continue;
    for (const Listener& l : it->second) l.changed();
  }
}

}  // namespace fernwick::pipeline::input::file::input
