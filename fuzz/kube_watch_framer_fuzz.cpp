// The framer of Kubernetes watch bodies: whatever the bytes and however they are cut into reads, it frames
// the same records, each a whole bracketed value (or reports the same oversized ones, by length), and never
// reads outside what it was given. What a watch stream reads of each record's head is read safely too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/input/kube/client/json_framer.h"
#include "pipeline/input/kube/client/watch_record.h"

using fernwick::pipeline::input::kube::client::JsonFramer;
using fernwick::pipeline::input::kube::client::ReadRecordHead;
using fernwick::pipeline::input::kube::client::RecordHead;

namespace {

// Frames `data` fed in pieces of `step` bytes (all at once for 0); false when the framer failed.
bool Frame(std::string_view data, size_t step, std::vector<std::string>* out) {
  JsonFramer framer(4096);
  size_t pos = 0;
  do {
    size_t n = step == 0 ? data.size() : std::min(step, data.size() - pos);
    framer.Feed(data.substr(pos, n));
    pos += n;
    std::string_view record;
    while (true) {
      auto next = framer.Next(&record);
      if (!next.ok()) return false;
      if (*next == JsonFramer::kNeedMore) break;
      RecordHead head;
      (void)ReadRecordHead(record, &head);
      if (*next == JsonFramer::kOversized) {
        if (framer.oversized_size() <= 4096 || record.empty() || record.size() > framer.oversized_size())
          std::abort();
        out->push_back("oversized " + std::to_string(framer.oversized_size()));
        continue;
      }
      if (record.empty()) std::abort();
      char open = record.front(), close = record.back();
      if (!((open == '{' && close == '}') || (open == '[' && close == ']'))) std::abort();
      out->emplace_back(record);
    }
  } while (pos < data.size());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 17;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> whole, pieces;
  bool whole_ok = Frame(text, 0, &whole);
  bool pieces_ok = Frame(text, step, &pieces);
  // Records found before a failure are the same either way; without failure, all of them are.
  size_t common = std::min(whole.size(), pieces.size());
  for (size_t i = 0; i < common; i++) {
    if (whole[i] != pieces[i]) std::abort();
  }
  if (whole_ok && pieces_ok && whole.size() != pieces.size()) std::abort();
  return 0;
}
