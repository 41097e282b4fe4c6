// The framer of Kubernetes watch bodies: whatever the bytes and however they are cut into reads, it frames
// the same records, each a whole bracketed value, and never reads outside what it was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/input/kube/client/json_framer.h"

using fernwick::pipeline::input::kube::client::JsonFramer;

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
      if (!*next) break;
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
