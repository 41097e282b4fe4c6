// The executable's entry: command dispatch.
#pragma once

namespace fernwick::cmd {

// Runs the command named by argv[1] and returns the process's exit status.
int Run(int argc, char** argv);

}  // namespace fernwick::cmd
