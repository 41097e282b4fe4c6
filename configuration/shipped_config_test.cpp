// The configuration files shipped in etc/: each loads and validates, and the reference names every key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "configuration/load.h"
#include "core/filepath/match.h"
#include "core/strings.h"
#include "testing/described_records.h"
#include "testing/source_path.h"

namespace fernwick::configuration {
namespace {

using core::Result;
using core::fields::Field;
using core::fields::Shape;

std::string EtcFile(const char* name) { return fernwick::testing::SourcePath(std::string("etc/") + name); }

// The keys each section of a file mentions, commented out or not: "[section]" and "key = value" lines,
// with or without a leading "#".
std::map<std::string, std::set<std::string>> MentionedKeys(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, std::set<std::string>> keys;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    std::string_view text = core::TrimSpace(line);
    // Loops so that repeated markers, as in "## key = value", are all removed.
    while (!text.empty() && (text.front() == '#' || text.front() == ';'))
      text = core::TrimSpace(text.substr(1));
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
      section = core::AsciiLower(core::TrimSpace(text.substr(1, text.size() - 2)));
      // Creates the entry even when no key follows, so a bare section is still listed.
      keys[section];
      continue;
    }
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = core::AsciiLower(core::TrimSpace(text.substr(0, eq)));
    // A space in front of the "=" part marks prose: "# use a = b" would give "use a" and is
    // dropped. Keys ahead of the first header are filed under an empty section name.
    if (!key.empty() && key.find(' ') == std::string::npos) keys[section].insert(key);
  }
  return keys;
}

// One of the field's names is enough. A map field is a family, so its name is compared as a
// prefix, and "matchregex.stream" satisfies "matchregex."; other fields need the exact key. The
// keys must already be in lower case, as MentionedKeys returns them.
bool Mentions(const std::set<std::string>& keys, const Field& field) {
  for (const std::string& name : field.IniNames()) {
    for (const std::string& key : keys) {
      const bool family = field.type->shape == Shape::kMap;
      if (family ? key.starts_with(name) : key == name) return true;
    }
  }
  return false;
}

TEST(ShippedConfiguration, ReferenceValidatesAndNamesEveryKey) {
  const std::string path = EtcFile("fernwick.conf");
  Result<Configuration> c = GetConfiguration(path, "", "", false);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->General->Environment, "docker");
  EXPECT_EQ(c->OutputSplunks.at("metrics").Token, c->OutputSplunk->Token);

  // Every key of every section record is named in a section that the record reads; [output.splunk] and
  // its named sections share one record.
  const auto mentioned = MentionedKeys(path);
  // Keyed by the address of the record, so fields that share a record pool their keys. A setting
  // shown only under a named Splunk section therefore counts for [output.splunk] too.
  std::map<const core::fields::Record*, std::set<std::string>> keys_of_record;
  for (const Field& section : Configuration::Descriptor().fields()) {
    const std::string name = section.IniNames().front();
    const bool family = section.type->shape == Shape::kMap;
    const core::fields::Record& record = section.type->element->record();
    std::set<std::string>& keys = keys_of_record[&record];
    for (const auto& [header, section_keys] : mentioned) {
      // A section that is a map takes every header with its prefix, such as
      // output.splunk::metrics; a single section takes only its exact header.
      if (family ? header.starts_with(name) : header == name)
        keys.insert(section_keys.begin(), section_keys.end());
    }
  }
  for (const auto& [record, keys] : keys_of_record) {
    for (const Field& field : record->fields()) {
      // EXPECT lets the loops go on, so one run lists all the keys that the reference leaves out.
      EXPECT_TRUE(Mentions(keys, field)) << record->name() << ": " << field.IniNames().front();
    }
  }
}

TEST(ShippedConfiguration, LocalRunValidates) {
  Result<Configuration> c = GetConfiguration(EtcFile("local.conf"), "", "", false);
  ASSERT_TRUE(c.ok()) << c.error().message();
  const Configuration_General& g = *c->General;
  EXPECT_EQ(g.Environment, "linux");
  EXPECT_EQ(g.DefaultOutput, "devnull");
  EXPECT_EQ(g.HttpServerBinding, "127.0.0.1:8128");
  EXPECT_TRUE(g.DataPath.starts_with("build/"));
  EXPECT_FALSE(c->InputFiles.empty());
  EXPECT_TRUE(c->InputJournald.has_value());
  for (const auto& [name, files] : c->InputFiles) EXPECT_EQ(files.Output, "devnull") << name;
}

// Whether a one-level walk with this glob or expression takes the file `name`.
bool Takes(const std::string& glob, const std::optional<Regexp>& match, const std::string& name) {
  // An expression, when there is one, decides alone and the glob is not looked at.
  if (match) return match->MatchString(name);
  // A glob that cannot be evaluated counts as taking nothing.
  return core::filepath::Match(glob, name).value_or(false);
}

// Tries sample names against every file input of both configurations: no name ending in ".gz" may
// be taken, while the plain log names must be. The patterns are tested on names alone, so no log
// files are needed.
TEST(ShippedConfiguration, CompressedRotationsAreNeverTailed) {
  for (const char* file : {"fernwick.conf", "local.conf"}) {
    SCOPED_TRACE(file);
    Result<Configuration> c = GetConfiguration(EtcFile(file), "", "", false);
    ASSERT_TRUE(c.ok()) << c.error().message();
    for (const auto& [name, files] : c->InputFiles) {
      for (const char* rotated :
           {"syslog.2.gz", "syslog.1.gz", "kern.log.3.gz", "messages.1.gz", "a.log.gz"}) {
        EXPECT_FALSE(Takes(files.Glob, files.Match, rotated)) << name << " takes " << rotated;
      }
    }
    // The counterpart to the loop above: a pattern that matched nothing would pass there but fails
    // here. Both configurations need a "syslog" input, because at throws without one.
    const Configuration_InputFiles& syslog = c->InputFiles.at("syslog");
    EXPECT_TRUE(Takes(syslog.Glob, syslog.Match, "syslog"));
    EXPECT_TRUE(Takes(syslog.Glob, syslog.Match, "syslog.1"));
    // This section is optional, so it is checked only in a configuration that has it.
    if (c->InputApplicationLogs) {
      EXPECT_FALSE(Takes(c->InputApplicationLogs->Glob, std::nullopt, "app.log.2.gz"));
      EXPECT_TRUE(Takes(c->InputApplicationLogs->Glob, std::nullopt, "app.log"));
    }
  }
}

TEST(ShippedConfiguration, RecordsAreDescribedInDeclarationOrder) {
  // Inside this namespace `testing` resolves to fernwick::testing, not to GoogleTest's global
  // namespace.
  testing::ExpectDeclarationOrder<Configuration>();
}

}  // namespace
}  // namespace fernwick::configuration
