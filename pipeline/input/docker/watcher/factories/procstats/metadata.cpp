/*
 * Keeps container entries behind a reader-writer lock and lets a handler take its own entries out
 * when it closes.
 */
#include "pipeline/input/docker/watcher/factories/procstats/metadata.h"

namespace fernwick::pipeline::input::docker::watcher::factories::procstats {

void MetadataMap::Add(std::string id, std::shared_ptr<const MetadataValue> value) {
  core::WriterLock lock(mu_);
  data_.insert_or_assign(std::move(id), std::move(value));
}

// The shared pointer is copied under the lock, so a reader can go on using an entry that Remove
// erases right afterwards.
std::shared_ptr<const MetadataValue> MetadataMap::Find(std::string_view id) const {
  core::ReaderLock lock(mu_);
  auto it = data_.find(id);
  return it == data_.end() ? nullptr : it->second;
}

void MetadataMap::Remove(std::string_view id) {
  core::WriterLock lock(mu_);
  if (auto it = data_.find(id); it != data_.end()) data_.erase(it);
}

core::Error Handler::RequestClose(bool /*drain*/) {
  for (const std::string& id : Ids) Metadata->Remove(id);
  if (OnClose) OnClose();
  return core::Error();
}

}  // namespace fernwick::pipeline::input::docker::watcher::factories::procstats
