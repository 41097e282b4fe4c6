/*
 * Spreads pipelines over a list of outputs fixed at construction, so Build takes no lock and may
 * hand out the same output repeatedly. Pipelines close only their wrapper; the outputs themselves
 * are closed in Close.
 */
#include "pipeline/output/threads_builder.h"

#include <random>

#include "core/contract/contract.h"
#include "core/log/log.h"
#include "core/task.h"
#include "pipeline/output/nop_closer.h"

namespace fernwick::pipeline::output {
namespace {

// Needs n of at least 1, since 0 - 1 wraps to the largest size_t; n = 3 gives 0, 1 or 2. Each
// thread has its own generator, so concurrent calls need no lock.
size_t PickIndex(size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

ThreadsBuilder::ThreadsBuilder(std::string name, std::vector<std::shared_ptr<Output>> outputs)
    : name_(std::move(name)), outputs_(std::move(outputs)) {
  // Checks the member, as the parameter is already moved from; PickIndex depends on it.
  core::contract::True(!outputs_.empty());
}

core::Result<std::shared_ptr<Output>> ThreadsBuilder::Build() {
  const size_t i = PickIndex(outputs_.size());
  core::log::Debug().Printf("using {}", i);
  core::log::Debug().Printf("using {}", outputs_[i]->Name());
  return NopCloser(outputs_[i]);
}

core::Error ThreadsBuilder::Close() {
  core::log::Debug().Printf("closing builder");
  // One slot per writer, sized before any task starts and outliving them all: each task writes
  // only its own, without a lock.
  std::vector<core::Error> errors(outputs_.size());
  {
    std::vector<core::Task> closers;
    closers.reserve(outputs_.size());
    for (size_t i = 0; i < outputs_.size(); i++) {
      closers.emplace_back("output-close", [this, i, &errors] { errors[i] = outputs_[i]->Close(); });
    }
  }  // every closer is joined here
  for (const core::Error& err : errors) {
    if (!err.ok()) return err;
  }
  return {};
}

void ThreadsBuilder::StopWaiting() {
  // Called before Close, this keeps a peer that does not answer from holding up the joins there.
  for (const auto& output : outputs_) output->StopWaiting();
}

std::shared_ptr<ThreadsBuilder> NewThreadsBuilder(std::string name,
                                                  std::vector<std::shared_ptr<Output>> outputs) {
  return std::make_shared<ThreadsBuilder>(std::move(name), std::move(outputs));
}

}  // namespace fernwick::pipeline::output
