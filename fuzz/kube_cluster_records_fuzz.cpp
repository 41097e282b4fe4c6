// Watch records of pods, services and nodes come from the API server, whose
// objects anyone allowed to create them writes. Whatever the bytes, decoding must not crash, and an address
// is only ever stored under a name this daemon formed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pipeline/input/kube/global_watcher.h"

namespace {

using fernwick::pipeline::input::system::netsockettable::IPResolver;

// Remembers the names stored, so that each can be checked.
class CheckingResolver final : public IPResolver {
 public:
  void Delete(std::string_view) override {}
  std::string Resolve(std::string_view) const override { return ""; }
  void Store(std::string_view, std::string_view name) override {
    if (!(name.starts_with("Pod: ") || name.starts_with("Service (") || name.starts_with("Node: "))) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckingResolver resolver;
  (void)fernwick::pipeline::input::kube::ApplyPodRecord(text, resolver);
  (void)fernwick::pipeline::input::kube::ApplyServiceRecord(text, resolver);
  (void)fernwick::pipeline::input::kube::ApplyNodeRecord(text, resolver);
  return 0;
}
