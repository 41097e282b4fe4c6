/*
 * A mutex guards one shared pointer that publishing replaces and reading copies.
 */
#include "cmd/instance_slot.h"

#include <mutex>

namespace fernwick::cmd {
namespace {

std::mutex slot_mu;
std::shared_ptr<environment::Instance> slot;

}  // namespace

void PublishInstance(std::shared_ptr<environment::Instance> instance) {
  std::lock_guard<std::mutex> lock(slot_mu);
  slot = std::move(instance);
}

// The returned copy keeps the instance alive after the slot is cleared.
std::shared_ptr<environment::Instance> CurrentInstance() {
  std::lock_guard<std::mutex> lock(slot_mu);
  return slot;
}

}  // namespace fernwick::cmd
