// ChangeNotifier: one inotify instance, read by one task, for every followed file of the process. A file
// input asks to hear of writes to its open file; an idle file then costs nothing until it is written, and a
// written one is read at once.
//
//   auto watch = ChangeNotifier::Shared().Watch(file->Fd(), [waker] { waker->Ring(); });
//   // ... until `watch` goes away, every append to or truncation of the file calls the function
//
// A watch follows the open file (its inode, reached through /proc/self/fd), not its path, so a file that is
// renamed or replaced keeps the watch of what is read. Where no watch can be had (the per-user watch limit
// reached, no inotify), Watch fails and the file is polled as before; writes made by another host to a
// network file system are not notified either, which the polling still covers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "core/result.h"
#include "core/task.h"

namespace fernwick::pipeline::input::file::input {

class ChangeNotifier {
 public:
  // Ends its watch when it goes away; after that, its function is not called any more.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { Reset(); }
    void Reset();
    bool active() const { return notifier_ != nullptr; }
    // Whether every change of the file's length or content made through write, truncate and the like
    // calls the function: the file lies on a local file system where no other host writes (ext2/3/4, XFS,
    // Btrfs, tmpfs) and the kernel keeps the watch. Writes through a shared memory mapping are never told.
    bool TellsEveryChange() const {
      return tells_every_change_ != nullptr && tells_every_change_->load(std::memory_order_acquire);
    }

   private:
    friend class ChangeNotifier;
    Subscription(ChangeNotifier* notifier, int wd, uint64_t id, std::shared_ptr<const std::atomic<bool>> tells)
        : notifier_(notifier), wd_(wd), id_(id), tells_every_change_(std::move(tells)) {}
    ChangeNotifier* notifier_ = nullptr;
    int wd_ = -1;
    uint64_t id_ = 0;
    std::shared_ptr<const std::atomic<bool>> tells_every_change_;
  };

  // The process's notifier, made on first use and never destroyed.
  static ChangeNotifier& Shared();
  // A notifier of its own (tests); fails when the system gives no inotify instance.
  static core::Result<std::unique_ptr<ChangeNotifier>> New();
  // Every Subscription must have gone first.
  ~ChangeNotifier();
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  // Calls `changed` after writes to the file open as `fd` (a burst of writes read at once calls it once).
  // It runs on the notifier's task and must be short and never wait.
  core::Result<Subscription> Watch(int fd, std::function<void()> changed);

 private:
  struct Listener {
    uint64_t id;
    std::function<void()> changed;
    std::shared_ptr<std::atomic<bool>> tells_every_change;  // cleared when the kernel drops the watch
  };

  ChangeNotifier(int inotify_fd, int wake_fd);
  void Run();
  void Unwatch(int wd, uint64_t id);
  // Calls the listeners of the watches named in `wds`, each once, or of every watch after a lost event.
  void Dispatch(std::vector<int>& wds, bool overflow);

  const int inotify_fd_;  // -1 when the system gave none: every Watch fails
  const int wake_fd_;     // ends the task
  core::Mutex mu_;        // also held while listeners run, so that Unwatch waits for a call under way
  std::unordered_map<int, std::vector<Listener>> listeners_ FW_GUARDED_BY(mu_);
  uint64_t next_id_ FW_GUARDED_BY(mu_) = 0;
  core::Task task_;  // last: started once the rest is made
};

}  // namespace fernwick::pipeline::input::file::input
