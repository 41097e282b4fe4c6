#include "pipeline/output/multi/multi.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/log/log.h"
#include "core/mutex.h"
#include "core/task.h"

namespace fernwick::pipeline::output::multi {
namespace {

class MultiOutput final : public Output {
 public:
  MultiOutput(std::string default_output, std::shared_ptr<Factory> factory)
      : default_output_(std::move(default_output)), factory_(std::move(factory)) {}

  std::string_view Name() const override { return "multioutput"; }

  // Builds the default output once; every call returns that build's error. Outputs from the registry are
  // ready to use and are not initialized again.
  core::Error Initialize(const Context&) override {
    std::call_once(initialize_once_, [this] {
      auto built = factory_->Get(default_output_)->Build();
      if (built.ok()) {
        default_ = std::move(*built);
      } else {
        init_error_ = built.error();
      }
    });
    return init_error_;
  }

  void Publish(const Context& ctx, EventPtr event) override {
    For(event->Annotations().Output).Publish(ctx, std::move(event));
  }

  // Each run of events bound for one output goes there in one call.
  void PublishAll(const Context& ctx, std::span<EventPtr> events) override {
    for (size_t begin = 0, end; begin < events.size(); begin = end) {
      const std::string& name = events[begin]->Annotations().Output;
      for (end = begin + 1; end < events.size() && events[end]->Annotations().Output == name;) end++;
      For(name).PublishAll(ctx, events.subspan(begin, end - begin));
    }
  }

  void Flush(bool final) override {
    default_->Flush(final);
    core::MutexLock lock(mu_);
    for (const auto& [name, out] : outputs_) {
      if (out) out->Flush(final);
    }
  }

  // Closes the default and every built output in parallel; failures are only logged.
  core::Error Close() override {
    core::MutexLock lock(mu_);
    std::vector<Output*> all;
    if (default_) all.push_back(default_.get());
    for (const auto& [name, out] : outputs_) {
      if (out) all.push_back(out.get());
    }
    std::vector<core::Task> closers;
    closers.reserve(all.size());
    for (Output* out : all) {
      closers.emplace_back("output-close", [out] {
        if (core::Error err = out->Close(); !err.ok())
          core::log::Warn().Printf("failed to close the output. {}", err);
      });
    }
    return {};  // the closers are joined as they go out of scope, before the lock is released
  }

 private:
  // Where events named for `name` go: the default output for no name, its own name or a name whose output
  // could not be built. Outputs once built are kept until the end.
  Output& For(const std::string& name) {
    if (name.empty() || name == default_output_) return *default_;
    std::shared_ptr<Output> target = Route(name);
    return target ? *target : *default_;
  }

  // The output for a name other than the default's; null when its build failed.
  std::shared_ptr<Output> Route(const std::string& name) {
    core::MutexLock lock(mu_);
    if (auto it = outputs_.find(name); it != outputs_.end()) return it->second;
    auto built = factory_->Get(name)->Build();
    std::shared_ptr<Output> out;
    if (built.ok()) {
      out = std::move(*built);
    } else {
      core::log::Warn().Printf("failed to construct the output {}. {}", name, built.error());
    }
    outputs_.emplace(name, out);
    return out;
  }

  const std::string default_output_;
  const std::shared_ptr<Factory> factory_;
  std::once_flag initialize_once_;
  std::shared_ptr<Output> default_;  // set once by Initialize, then only read
  core::Error init_error_;
  core::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Output>> outputs_ FW_GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<Output> New(std::string default_output, std::shared_ptr<Factory> factory) {
  return std::make_shared<MultiOutput>(std::move(default_output), std::move(factory));
}

}  // namespace fernwick::pipeline::output::multi
