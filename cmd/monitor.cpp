#include "cmd/commands.h"
#include "core/log/log.h"

namespace fernwick::cmd {

core::Error runMonitor(StopQueue& stop) { return core::Error("the monitor command is not available yet"); }

void collectDiag() { core::log::Warn().Printf("diagnostics archives are not available yet"); }

}  // namespace fernwick::cmd
