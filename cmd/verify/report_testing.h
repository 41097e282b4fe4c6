// The fixture of the verify report's tests: a configuration written as INI text and loaded as the daemon
// loads it, a report over it, and files and folders made in the test's own directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "cmd/verify/report.h"
#include "configuration/load.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd::verify {

class VerifyFixture : public ::testing::Test {
 protected:
  // Loads the sections every configuration needs ("[general]" and an "[output.splunk]" that nothing
  // contacts) followed by `ini`, for the environment type. A section that `ini` opens again starts afresh.
  const configuration::Configuration& Load(const std::string& ini, const std::string& environment = "linux") {
    const std::string path = dir_.Path("fernwick.conf");
    std::ofstream(path, std::ios::trunc) << "[general]\ndefaultOutput = devnull\nlogLevel = info\n"
                                         << "[output.splunk]\nurl = http://127.0.0.1:9/services/collector/event\n"
                                         << "token = unused\n"
                                         << ini;
    core::Result<configuration::Configuration> loaded = configuration::GetConfiguration(path, "", environment, false);
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    report_.reset();
    conf_ = loaded.ok() ? std::move(*loaded) : configuration::Configuration();
    return *conf_;
  }

  // A new report over the configuration loaded last.
  verifyReport& Report(pipeline::input::prometheus::AddressLister addresses = nullptr) {
    Settings settings{.userAgent = "fernwick-test/1.0", .version = "5.12.272", .buildDate = "191107"};
    if (addresses) settings.addresses = std::move(addresses);
    report_ = std::make_unique<verifyReport>(*conf_, std::move(settings));
    return *report_;
  }

  // A folder (with its parents) below the test's directory; its path.
  std::string Mkdir(const std::string& relative) {
    const std::string path = dir_.Path(relative);
    std::filesystem::create_directories(path);
    return path;
  }

  // A file below the test's directory, with its folders; its path.
  std::string Write(const std::string& relative, const std::string& content = "x\n") {
    const std::string path = dir_.Path(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << content;
    return path;
  }

  fernwick::testing::TempDir dir_;
  std::optional<configuration::Configuration> conf_;
  std::unique_ptr<verifyReport> report_;
};

// Sets (or, for nullptr, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace fernwick::cmd::verify
