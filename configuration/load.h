// Loading the configuration: INI files from a file or a directory tree, override variables of the
// environment, the environment type from the command line, then validation and the inheritance of the
// named Splunk outputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/configuration.h"
#include "core/ini/content.h"
#include "core/result.h"

namespace fernwick::configuration {

// Builds a fresh, validated configuration.
//   conf         a file (whatever its name), or a directory searched recursively for files ending in
//                ".conf"; files are read in ascending order of their base names (files sharing a base name
//                in the order found), each replacing single keys of the ones before. Empty: no file.
//   env_override the prefix of override variables (core/ini OverrideEnv); empty: none.
//   environment  the environment type; empty keeps the `environment` key of [general].
// With verbose, each file read is logged and validation logs its notices. Failures also write a line on
// standard error, whatever the log level.
core::Result<Configuration> GetConfiguration(std::string_view conf, std::string_view env_override,
                                             std::string_view environment, bool verbose);

// The configuration files of a path: the path itself when it is not a directory; else every file ending
// in ".conf" below it, in ascending order of names per directory, subdirectories in place. Names beginning
// with "." are skipped; a symbolic link in the tree counts as a file.
core::Result<std::vector<std::string>> FindConfigurationFiles(const std::string& path);

// Parses one file and merges it over `content`.
core::Error ReadConfFile(core::ini::Content& content, const std::string& path);

// The system's clock ticks per second, or 100 when it cannot tell.
int64_t GetClkTck();

}  // namespace fernwick::configuration
