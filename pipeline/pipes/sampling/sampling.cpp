#include "pipeline/pipes/sampling/sampling.h"

#include "core/fnv.h"
#include "core/log/log.h"
#include "pipeline/pipes/builder_func.h"

namespace fernwick::pipeline::pipes::sampling {
namespace {

// SplitMix64: small, fast and good enough to pick events.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  // A number from 0 to n - 1, without modulo bias.
  uint64_t Below(uint64_t n) {
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    for (;;) {
      const uint64_t v = Next();
      if (v < limit) return v % n;
    }
  }

 private:
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t state_;
};

class SamplingPipe final : public Pipe {
 public:
  SamplingPipe(int percent, std::optional<core::Regexp> regexp, uint64_t seed)
      : percent_(percent), rand_(seed), regexp_(std::move(regexp)) {
    if (!regexp_) return;
    const int key = regexp_->SubexpIndex("key");
    if (key < 0) {
      core::log::Warn().Printf("sampling regexp does not have a key submatch - {}", regexp_->String());
    } else {
      key_index_ = key;
    }
  }

  core::Error Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return {};
  }
  std::string_view Name() const override { return "sampling"; }

  core::Result<EventPtr> Next(const Context& ctx, Source& source) override {
    for (;;) {
      core::Result<EventPtr> r = source.Next(ctx);
      if (!r.ok()) return r;
      if (Keep((*r)->Message.view())) return r;
      (*r)->Ack();
    }
  }

 private:
  bool Keep(std::string_view message) {
    if (!regexp_) return rand_.Below(100) <= static_cast<uint64_t>(percent_);
    const std::vector<int> m = regexp_->FindStringSubmatchIndex(message);
    if (m.empty()) return true;
    core::Fnv1Hash64 h;
    const int start = m[2 * key_index_], end = m[2 * key_index_ + 1];
    if (start >= 0) h.Write(message.substr(start, end - start));
    return h.Sum() % 100 <= static_cast<uint64_t>(percent_);
  }

  const int percent_;
  Random rand_;
  const std::optional<core::Regexp> regexp_;
  int key_index_ = 0;  // the group named "key", or the whole match
};

}  // namespace

core::Result<std::shared_ptr<Pipe>> NewPipe(int percent, std::optional<core::Regexp> regexp,
                                            core::Clock& clock) {
  if (percent <= 0 || percent >= 100)
    return core::Error("sampling percent should be between 0 and 100", core::ErrorKind::kInvalid);
  return std::shared_ptr<Pipe>(std::make_shared<SamplingPipe>(
      percent, std::move(regexp), static_cast<uint64_t>(core::UnixNanos(clock.Now()))));
}

std::shared_ptr<PipeBuilder> NewPipeBuilder(int percent, std::optional<core::Regexp> regexp,
                                            core::Clock& clock) {
  return NewBuilderFunc([=, &clock] { return NewPipe(percent, regexp, clock); });
}

}  // namespace fernwick::pipeline::pipes::sampling
