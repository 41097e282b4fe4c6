/*
 * Holds the common parts of a set-up step: StepEnabled publishes whether it runs, Constructed
 * passes on or logs the result of making a factory, and KeepWatcher hands a running watcher to the
 * instance's shutdown. Errors are logged at debug level and still returned, so the caller decides
 * whether set-up goes on.
 */
#include "environment/containers/setup_step.h"

#include "core/contract/contract.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"

namespace fernwick::environment::containers {
namespace {

// `error` after logging `failure` followed by it at debug level.
core::Error Failed(std::string_view failure, core::Error error) {
  core::log::Debug().Printf("{}{}", failure, error);
  return error;
}

}  // namespace

void AddByName(FactoriesByName& factories, std::shared_ptr<pipeline::watcher::Factory> factory) {
  const std::string name(factory->Name());
  auto existing = factories.find(name);
  // Checked before inserting, because emplace on a map leaves the existing entry in place and
  // would drop a duplicate silently.
  core::contract::Nil(existing == factories.end() ? nullptr : existing->second.get());
  factories.emplace(name, std::move(factory));
}

bool StepEnabled(std::string_view counter, bool on, std::string_view off) {
  core::metrics::GetCounter(counter)->Store(on ? 1 : 0);
  if (!on) core::log::Debug().Printf("{}", off);
  return on;
}

FactoryResult Constructed(FactoryResult factory, std::string_view failure) {
  if (!factory.ok()) return Failed(failure, factory.error());
  return factory;
}

core::Error KeepWatcher(Instance& instance, core::Result<std::unique_ptr<pipeline::watcher::Watcher>> made,
                        std::string_view failure, int order, std::string name) {
  if (!made.ok()) return Failed(failure, made.error());
  // The closer is a std::function, which needs copyable captures, so the unique pointer becomes a
  // shared one. The captured copy is then what keeps the watcher alive after this function
  // returns.
  std::shared_ptr<pipeline::watcher::Watcher> running = std::move(*made);
  instance.AddCloser(order, std::move(name), [running] { return running->Close(); });
  return core::Error();
}

}  // namespace fernwick::environment::containers
