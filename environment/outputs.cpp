#include "core/log/log.h"
#include "environment/instance.h"
#include "pipeline/output/devnull/devnull.h"

namespace fernwick::environment {

core::Error Instance::SetupOutput() {
  if (!Configuration.OutputSplunk) return core::Error("unknown output");
  if (Configuration.General->DefaultOutput != "devnull") {
    return core::Error("the splunk output is not available yet");
  }
  auto devnull = pipeline::output::devnull::NewBuilder();
  OutputFactory = pipeline::output::NewFactory({{"", devnull}});
  OutputFactory->Register("devnull", devnull);
  return core::Error();
}

}  // namespace fernwick::environment
