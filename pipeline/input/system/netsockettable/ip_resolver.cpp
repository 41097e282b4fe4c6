/*
 * Keeps the names in an ordered map behind a reader-writer lock that lookups share and changes
 * take alone. An unknown address resolves to an empty string, and deleting one does nothing.
 */
#include "pipeline/input/system/netsockettable/ip_resolver.h"

#include <map>

#include "core/mutex.h"

namespace fernwick::pipeline::input::system::netsockettable {
namespace {

class ipResolver final : public IPResolver {
 public:
  void Delete(std::string_view ip) override {
    core::WriterLock lock(mu_);
    if (auto it = m_.find(ip); it != m_.end()) m_.erase(it);
  }

  std::string Resolve(std::string_view ip) const override {
    // Readers share the lock and never wait for one another.
    core::ReaderLock lock(mu_);
    auto it = m_.find(ip);
    // Copied while the lock is held, so a later Store or Delete cannot affect the caller's string.
    return it == m_.end() ? std::string() : it->second;
  }

  void Store(std::string_view ip, std::string_view name) override {
    core::WriterLock lock(mu_);
    m_.insert_or_assign(std::string(ip), std::string(name));
  }

 private:
  mutable core::SharedMutex mu_;
  std::map<std::string, std::string, std::less<>> m_ FW_GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<IPResolver> NewIPResolver() { return std::make_shared<ipResolver>(); }

}  // namespace fernwick::pipeline::input::system::netsockettable
