/*
 * Settles the algorithm once, in the constructor, and then rewrites each message by hashing every
 * match of the expression where it stands. The digest goes through a buffer on the stack, so calls
 * share only members that no longer change.
 */
#include "pipeline/pipes/hashing/hashing.h"

#include <fmt/format.h>

#include "core/base64.h"
#include "core/log/log.h"
#include "core/strings.h"
#include "pipeline/pipes/hashing/hash_functions.h"
#include "pipeline/pipes/live_count.h"

namespace fernwick::pipeline::pipes::hashing {
namespace {

constexpr std::string_view kDefault = "sha256";

class Hashing final : public CountedProcessor {
 public:
  Hashing(core::Regexp search, std::string algorithm)
      : CountedProcessor("pipe_hashing_count_rate"), search_(std::move(search)) {
    if (algorithm.empty()) algorithm = kDefault;
    hash_ = NewHashFunction(core::AsciiLower(algorithm));
    if (hash_ == nullptr) {
      core::log::Warn().Printf("unknown algorithm {}, using sha256", algorithm);
      // Set back as well, so that the name built below tells which algorithm really runs.
      algorithm = kDefault;
      hash_ = NewHashFunction(kDefault);
    }
    // Uses search_, as the parameter has been moved from. The algorithm keeps the spelling it was
    // given: "SHA256" stays in capitals here.
    name_ = fmt::format("hashing-{}-{}", search_.String(), algorithm);
  }

  std::string_view Name() const override { return name_; }

  void Process(Event& event) override {
    event.Message =
        search_.ReplaceAllStringFunc(event.Message.view(), [this](std::string_view match, std::string& out) {
          uint8_t digest[kMaxDigestSize];
          const size_t n = hash_->Sum(match, digest);
          // Only the n bytes written are encoded; SHA-256 fills 32 of the 64 and gives 43
          // characters.
          core::AppendRawURLBase64(out, std::string_view(reinterpret_cast<const char*>(digest), n));
        });
  }

 private:
  const core::Regexp search_;
  std::unique_ptr<const HashFunction> hash_;
  std::string name_;
};

}  // namespace

std::shared_ptr<PipeProcessor> NewPipeProcessor(core::Regexp search, std::string algorithm) {
  return std::make_shared<Hashing>(std::move(search), std::move(algorithm));
}

std::shared_ptr<Pipe> NewHashingPipe(core::Regexp search, std::string algorithm) {
  return NewPipeFromProcessor(NewPipeProcessor(std::move(search), std::move(algorithm)));
}

}  // namespace fernwick::pipeline::pipes::hashing
