// Pod watch records, owner objects and the annotations kept of them come from the API server, whose objects
// anyone allowed to create pods or workloads writes. Whatever the bytes, decoding must not crash, and the
// annotations kept must be ours only, or among the few of other domains that the filter lists.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pipeline/input/kube/client/http/annotations.h"
#include "pipeline/input/kube/client/http/pod_record.h"

namespace {

using namespace fernwick::pipeline::input::kube::client::http;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckKept(const StringMap& annotations) {
  for (const std::string_view subdomain : {"", "team1"}) {
    for (const auto& [key, value] : FilterAnnotations(annotations, subdomain)) {
      Check(annotations.count(key) == 1);
      Check(std::ranges::find(kKeptForeignAnnotations, key) != kKeptForeignAnnotations.end() ||
            key.starts_with("fernwick.fernwick.dev/") ||
            key.starts_with(subdomain.empty() ? std::string("fernwick.dev/") : std::string(subdomain) + ".fernwick.dev/"));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = DecodePodWatchRecord(text);
  if (record.ok()) CheckKept(record->Object.Metadata.Annotations);
  auto metadata = DecodeObjectMetadata(text);
  if (metadata.ok()) CheckKept(metadata->Annotations);
  return 0;
}
