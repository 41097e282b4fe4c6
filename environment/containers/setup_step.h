// What the set-up steps of the Docker and the Kubernetes environments share: publishing whether a step
// runs, registering the factory its constructor made or saying why it could not, and keeping the object
// watcher over those factories running.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "environment/instance.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::environment::containers {

using FactoryResult = core::Result<std::shared_ptr<pipeline::watcher::Factory>>;
using FactoriesByName = std::map<std::string, std::shared_ptr<pipeline::watcher::Factory>, std::less<>>;

// Stores `factory` under its name; a second factory of one name is a programming error.
void AddByName(FactoriesByName& factories, std::shared_ptr<pipeline::watcher::Factory> factory);

// Publishes in the counter `counter` whether the step sets its factory up (1 or 0); logs `off` at debug
// level when it does not.
bool StepEnabled(std::string_view counter, bool on, std::string_view off);

// The factory a step's constructor made, or its error after logging `failure` followed by it at debug level.
FactoryResult Constructed(FactoryResult factory, std::string_view failure);

// Registers what a step's constructor made in `environment` (a Docker or a Kubernetes environment), or logs
// `failure` with its error at debug level and returns it.
template <class Environment>
core::Error Register(Environment& environment, FactoryResult factory, std::string_view failure) {
  FW_ASSIGN_OR_RETURN(std::shared_ptr<pipeline::watcher::Factory> made, Constructed(std::move(factory), failure));
  environment.RegisterFactory(std::move(made));
  return core::Error();
}

// Keeps the watcher `made` running until the instance closes it at `order` under `name`, or logs `failure`
// followed by its error at debug level and returns it.
core::Error KeepWatcher(Instance& instance, core::Result<std::unique_ptr<pipeline::watcher::Watcher>> made,
                        std::string_view failure, int order, std::string name);

}  // namespace fernwick::environment::containers
