// Kubernetes quantities from pod specs and node status: any text reads to a finite, non-negative number or
// fails, never overflowing on the way.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/input/kube/client/quantity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = fernwick::pipeline::input::kube::client::ReadKubeValue(text);
  if (value.ok() && (!std::isfinite(*value) || *value < 0)) std::abort();
  return 0;
}
