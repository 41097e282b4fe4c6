// The host-input sections of the verify report, over real folders, the host's /proc and real journal files.
#include <gmock/gmock.h>

#include "cmd/verify/report_testing.h"
#include "testing/journal_files.h"

namespace fernwick::cmd::verify {
namespace {

using ::testing::HasSubstr;

// Adds nothing to VerifyFixture. The tests take Write, Mkdir, Load, Report and dir_ from it, and
// call Load before Report so that the report is built on the configuration under test.
class InputsTest : public VerifyFixture {};

// `extra` is appended as it stands, so each option in it needs its own line break. Both intervals
// are fixed because these checks look only at folders and names.
std::string FilesSection(const std::string& name, const std::string& path, const std::string& extra) {
  return "[input.files::" + name + "]\npath = " + path + "\npollingInterval = 1s\nwalkingInterval = 1s\n" + extra;
}

// Each case loads one section and compares the whole report text, so a missing line and a surplus
// line both fail it.
TEST_F(InputsTest, FileInputsLookAtPathGlobAndMatch) {
  // `logs` has an app.log at its top and another in `sub`, while `nested` has only the one in
  // `sub`. That difference is what tells an expression anchored with ^ from one that may match
  // further down.
  Write("logs/app.log");
  Write("logs/sub/app.log");
  Write("nested/sub/app.log");
  // Ten folders deep the walk stops; nine deep it still counts.
  Write("deep10/1/2/3/4/5/6/7/8/9/10/x.log");
  Write("deep9/1/2/3/4/5/6/7/8/9/x.log");
  // A regular file given as `path`: it exists, so the check gets past stat and must fail on not
  // being a folder.
  const std::string file = Write("plain.txt");
  struct Case {
    std::string name;
    std::string section;
    std::string lines;
  };
  // `noglob` passes with neither glob nor match, so an accessible folder is enough there. `off`
  // asks for *.txt where only .log files exist: its FAILED line can appear only if the disabled
  // section was really examined.
  const Case cases[] = {
      {"glob", FilesSection("glob", dir_.Path("logs"), "glob = *.log\n"),
       "  + input(glob): OK\n    path " + dir_.Path("logs") + "\n"},
      {"noglob", FilesSection("noglob", dir_.Path("logs"), ""), "  + input(noglob): OK\n    path " + dir_.Path("logs") + "\n"},
      // A disabled section is examined all the same.
      {"off", FilesSection("off", dir_.Path("logs"), "glob = *.txt\ndisabled = true\n"),
       "  x input(off): FAILED\n    no matches\n"},
      {"badglob", FilesSection("badglob", dir_.Path("logs"), "glob = [\n"),
       "  x input(badglob): FAILED\n    glob failed (err = syntax error in pattern)\n"},
      {"missing", FilesSection("missing", dir_.Path("none"), "glob = *.log\n"),
       "  x input(missing): FAILED\n    cannot access " + dir_.Path("none") + " (err = stat " + dir_.Path("none") +
           ": No such file or directory)\n"},
      {"file", FilesSection("file", file, "glob = *.log\n"),
       "  x input(file): FAILED\n    path " + file + " is not a dir\n"},
      // The expression is matched against the path below `path`: ^app finds app.log but not sub/app.log.
      {"top", FilesSection("top", dir_.Path("logs"), "match = ^app\\.log$\n"),
       "  + input(top): OK\n    path " + dir_.Path("logs") + "\n"},
      {"below", FilesSection("below", dir_.Path("nested"), "match = ^app\n"), "  x input(below): FAILED\n    no matches\n"},
      {"anywhere", FilesSection("anywhere", dir_.Path("nested"), "match = app\\.log$\n"),
       "  + input(anywhere): OK\n    path " + dir_.Path("nested") + "\n"},
      {"deep10", FilesSection("deep10", dir_.Path("deep10"), "match = x\\.log\n"),
       "  x input(deep10): FAILED\n    no matches\n"},
      {"deep9", FilesSection("deep9", dir_.Path("deep9"), "match = x\\.log\n"),
       "  + input(deep9): OK\n    path " + dir_.Path("deep9") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load(c.section);
    // Every pass gets a fresh report. Lines left from the previous case would break the exact
    // comparison below.
    verifyReport& report = Report();
    ::testing::internal::CaptureStderr();
    report.verifyInputFiles();
    // Ends the capture begun just before the check. This has to happen in every pass, even where
    // the warnings are not looked at, because gtest allows only one stderr capture at a time.
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.text(), " \n  File Inputs:\n" + c.lines);
    // The report says only "no matches" for a tree that is too deep. The warning is what shows
    // that the walk was cut off, and at which folder.
    if (c.name == "deep10") {
      EXPECT_THAT(warnings, HasSubstr("do not go deep. level 10 " + dir_.Path("deep10") + "/1/2/3/4/5/6/7/8/9/10"));
    }
  }

  // With no files section at all, not even the "File Inputs" title is written.
  Load("");
  Report().verifyInputFiles();
  EXPECT_EQ(report_->text(), "");
}

TEST_F(InputsTest, StatisticsInputsCheckTheirCgroupAndProcFolders) {
  const std::string cgroups = Mkdir("cgroup");
  // The one file the cgroup check opens below the configured folder, as the expected error for the
  // `empty` folder shows. Without it the first run would fail.
  Write("cgroup/cpu/cpu.stat", "usage_usec 1\n");
  // Exists and is a folder, but holds neither cpu/cpu.stat nor stat. It therefore serves as a
  // wrong cgroup path in the second run and as a wrong proc path in the third.
  const std::string empty = Mkdir("empty");
  const std::string file = Write("file");
  // All four inputs get the same proc folder, so one expected proc text is valid for each of their
  // sections. Only the system statistics take a cgroup folder as well.
  auto sections = [](const std::string& cgroup, const std::string& proc) {
    return "[input.system_stats]\ndisabled.host = false\nstatsInterval = 1s\npathCgroups = " + cgroup +
           "\npathProc = " + proc + "\n[input.net_stats]\nstatsInterval = 1s\npathProc = " + proc +
           "\n[input.net_socket_table]\nstatsInterval = 1s\npathProc = " + proc +
           "\n[input.proc_stats]\nstatsInterval = 1s\npathProc = " + proc + "\n";
  };
  // The four checks write to one report, so their sections follow each other in the order of the
  // calls. `all` below has to list the titles in that same order.
  auto run = [&] {
    verifyReport& report = Report();
    report.verifyInputSystem();
    report.verifyNetworkPathProc();
    report.verifyNetworkSocketTablePathProc();
    report.verifyInputProc();
    return report.text();
  };
  // Builds the expected text: the cgroup lines appear once, under System Input, and the proc lines
  // are repeated under all four titles.
  auto all = [](const std::string& cgroupLines, const std::string& procLines) {
    return " \n  System Input:\n" + cgroupLines + procLines + " \n  Network stats Input:\n" + procLines +
           " \n  Network socket table Input:\n" + procLines + " \n  Proc Input:\n" + procLines;
  };

  // Uses the proc file system of the machine that runs the test, so it needs a mounted /proc.
  Load(sections(cgroups, "/proc"));
  EXPECT_EQ(run(), all("  + path cgroup: OK\n", "  + path proc: OK\n"));

  // A failed cgroup check does not stop the proc check.
  Load(sections(empty, file));
  // The regular file as proc path is refused for its type, before any sample file in it is tried.
  EXPECT_EQ(run(), all("  x path cgroup: FAILED\n    does not look like a cgroup path (err = open " + empty +
                           "/cpu/cpu.stat: No such file or directory)\n",
                       "  x path proc: FAILED\n    not a dir\n"));

  // `gone` is never created, so the cgroup check already ends at stat. The proc path passes that
  // step and fails only when its sample file is opened.
  Load(sections(dir_.Path("gone"), empty));
  EXPECT_EQ(run(), all("  x path cgroup: FAILED\n    err = stat " + dir_.Path("gone") + ": No such file or directory\n",
                       "  x path proc: FAILED\n    does not look like a proc path (err = open " + empty +
                           "/stat: No such file or directory)\n"));

  // Only the host switch of the system statistics opens their section; disabled inputs write nothing.
  Load("[input.system_stats]\ndisabled.cgroup = false\nstatsInterval = 1s\n[input.net_stats]\ndisabled = true\n"
       "statsInterval = 1s\n[input.proc_stats]\ndisabled = true\nstatsInterval = 1s\n");
  // The socket table section is left out altogether while the other two network and process
  // sections are disabled. Both ways of being off must leave the report without a title.
  EXPECT_EQ(run(), "");
}

TEST_F(InputsTest, MountStatisticsNeedTheRuntimeFolderOfTheEnvironment) {
  const std::string root = Mkdir("docker");
  struct Case {
    std::string environment;
    std::string ini;
    std::string lines;
  };
  // The environment decides which setting names the folder: dockerRootFolder for docker,
  // volumesRootDir for openshift. The linux case does set a Docker root and still fails with "not
  // set", so the setting alone is not enough.
  const Case cases[] = {
      {"linux", "[general.docker]\ndockerRootFolder = " + root + "\n", "  x stats: FAILED\n    runtime path is not set\n"},
      {"docker", "[general.docker]\ndockerRootFolder = " + root + "\n", "  + stats: OK\n"},
      {"docker", "", "  x stats: FAILED\n    runtime path is not set\n"},
      {"docker", "[general.docker]\ndockerRootFolder = " + dir_.Path("gone") + "\n",
       "  x stats: FAILED\n    err = stat " + dir_.Path("gone") + ": No such file or directory\n"},
      {"openshift", "[general.kubernetes]\nvolumesRootDir = " + root + "\n", "  + stats: OK\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment + " " + c.ini);
    // The second argument sets the environment of the loaded configuration, which the check
    // consults along with the folder settings.
    Load("[input.mount_stats]\nstatsInterval = 1s\n" + c.ini, c.environment);
    verifyReport& report = Report();
    report.verifyInputMount();
    EXPECT_EQ(report.text(), " \n  Mount Input:\n" + c.lines);
  }
  // Unlike the files and journald sections, a disabled mount section is skipped without a line.
  Load("[input.mount_stats]\ndisabled = true\n");
  Report().verifyInputMount();
  EXPECT_EQ(report_->text(), "");
}

TEST_F(InputsTest, JournalOpensAndYieldsAnEntry) {
  const std::string journal = Mkdir("journal");
  // A fatal assertion, since the first journald check below means nothing when the journal file
  // could not be written.
  ASSERT_TRUE(fernwick::testing::WriteJournal(journal + "/system.journal",
                                              {fernwick::testing::MessageEntry(1'700'000'000'000'000, "hello")})
                  .ok());
  const std::string empty = Mkdir("empty");

  // The first usable folder serves; a disabled section is checked all the same.
  Load("[input.journald]\ndisabled = true\npath = " + dir_.Path("gone") + "\npath.2 = " + journal + "\n");
  Report().verifyJournald();
  EXPECT_EQ(report_->text(), " \n  Journald input:\n  + input(journald): OK\n");

  // With no other candidate folder the search for a path fails, and the error is reported before
  // any journal is opened.
  Load("[input.journald]\npath = " + dir_.Path("gone") + "\n");
  Report().verifyJournald();
  EXPECT_EQ(report_->text(), " \n  Journald input:\n  x input(journald): FAILED\n    err = could not locate journald path\n");

  // A folder without entries: nothing to advance to, and no entry to read.
  Load("[input.journald]\npath = " + empty + "\n");
  Report().verifyJournald();
  // Only the start of the text is fixed, because the rest carries the wording of the underlying
  // error. The next line pins down the call that failed: reading the entry, not opening the folder
  // or advancing.
  EXPECT_THAT(report_->text(), ::testing::StartsWith(" \n  Journald input:\n  x input(journald): FAILED\n    err = "));
  EXPECT_THAT(report_->text(), HasSubstr("sd_journal_get_realtime_usec"));

  Load("");
  Report().verifyJournald();
  EXPECT_EQ(report_->text(), "");
}

}  // namespace
}  // namespace fernwick::cmd::verify
