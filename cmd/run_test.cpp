// The executable's dispatch, exit codes and streams, run as a real process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cmd/help.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The shell splits `args` at spaces and sends each stream to its own file. The files are read
// before the temporary folder goes at the end of the function.
Outcome RunBinary(const std::string& args) {
  fernwick::testing::TempDir dir;
  const std::string out = dir.Path("out"), err = dir.Path("err");
  const std::string command = std::string(FERNWICK_BINARY) + " " + args + " >" + out + " 2>" + err;
  const int raw = std::system(command.c_str());
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // std::system returns a wait status, not the exit code: on Linux an exit with 2 comes back as
  // 512, from which WEXITSTATUS takes the 2.
  Outcome o{WEXITSTATUS(raw), slurp(out), slurp(err)};
  return o;
}

TEST(Entry, CommandsExitCodesAndStreams) {
  const std::string help_text(HelpText());
  Outcome help = RunBinary("help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, help_text);

  Outcome unknown = RunBinary("start");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, help_text);

  // With no arguments the shell passes the binary's path alone, so argc is 1 and the usage line
  // names that path.
  Outcome none = RunBinary("");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, std::string("Usage of ") + FERNWICK_BINARY + ":\n");

  Outcome version = RunBinary("version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "");
  EXPECT_EQ(version.err, "5.12.272\n");

  Outcome win = RunBinary("winservice -conf /nonexistent");
  EXPECT_EQ(win.status, 1);
  EXPECT_EQ(win.err, "failed to start collector. not supported on non-windows OS\n");

  Outcome bad = RunBinary("winservice -pod x");
  EXPECT_EQ(bad.status, 2);
  // Just the first line is compared, whatever text comes after it.
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "flag provided but not defined: -pod");

  Outcome help_flag = RunBinary("monitor -help");
  EXPECT_EQ(help_flag.status, 2);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(help_flag.err.rfind("Usage of monitor:\n", 0), 0u);
}

}  // namespace
}  // namespace fernwick::cmd
