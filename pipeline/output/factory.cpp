/*
 * Registration and lookup both pass a name through Lower before touching the one map, so "Splunk"
 * and "SPLUNK" meet on the key "splunk".
 */
#include "pipeline/output/factory.h"

#include "core/contract/contract.h"
#include "core/log/log.h"

namespace fernwick::pipeline::output {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class RegistryFactory final : public Factory {
 public:
  explicit RegistryFactory(OutputBuilders outputs) : outputs_(std::move(outputs)) {}

  std::shared_ptr<PipelineOutputBuilder> Get(std::string_view name) const override {
    if (auto it = outputs_.find(Lower(name)); it != outputs_.end()) return it->second;
    core::log::Warn().Printf("unknown output {}. using default", name);
    // NewFactory checked for this entry and no method erases entries, so at() finds it.
    return outputs_.at("");
  }

  void Register(std::string_view name, std::shared_ptr<PipelineOutputBuilder> builder) override {
    std::string key = Lower(name);
    auto it = outputs_.find(key);
    core::contract::Nil(it == outputs_.end() ? nullptr : it->second.get());
    outputs_.emplace(std::move(key), std::move(builder));
  }

 private:
  OutputBuilders outputs_;
};

}  // namespace

// Keys in `outputs` are stored as given, so they must be lower-cased already for Get to find them.
std::shared_ptr<Factory> NewFactory(OutputBuilders outputs) {
  core::contract::True(outputs.contains(""));
  return std::make_shared<RegistryFactory>(std::move(outputs));
}

}  // namespace fernwick::pipeline::output
