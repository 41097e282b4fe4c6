// The Splunk output sections: [output.splunk] and every [output.splunk::<name>]. Every key is optional, so
// that a named section can tell a key it leaves unset from one given as zero or empty and take the unset
// ones from [output.splunk]. Defaults of unset keys are applied by the output set-up.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/fields/fields.h"
#include "core/ini/size.h"

namespace fernwick::configuration {

using core::Duration;
using core::ini::Size;

struct Configuration_OutputSplunk {
  std::optional<std::string> Url;           // HEC endpoint; its path is the post path
  std::map<std::string, std::string> Urls;  // urls.<name>: further endpoints, in key order
  std::optional<std::string> UrlSelection;
  std::optional<std::string> Token;  // secret
  std::optional<bool> Insecure;
  std::optional<std::string> CaPath;
  std::optional<std::string> CaName;
  std::optional<std::string> ClientCertPath;
  std::optional<std::string> ClientKeyPath;
  std::optional<Duration> Frequency;
  std::optional<int> Events;
  std::optional<Size> BatchSize;
  std::optional<std::string> ProxyUrl;
  std::optional<std::string> ProxyBasicAuth;  // secret
  std::optional<std::string> AckUrl;
  std::map<std::string, std::string> AckUrls;  // every key that begins with ackUrls
  std::optional<bool> AckEnabled;
  std::optional<Duration> AckTimeout;
  std::optional<Duration> Timeout;
  std::optional<bool> DedicatedClientPerIndex;
  std::optional<std::string> IncorrectIndexBehavior;  // RedirectToDefault, Drop or Retry, any case
  std::optional<std::string> CompressionLevel;
  std::optional<int> Threads;
  std::optional<bool> AccurateEstimate;
  std::optional<std::string> DefaultIndex;
  std::optional<std::string> DefaultMetricsIndex;

  // Takes every setting this section leaves unset from `main`. A key family counts as set when it has a
  // key. `url` and the `urls.` family are one setting: a section that sets either takes neither.
  void InheritFrom(const Configuration_OutputSplunk& main);

  static const core::fields::Record& Descriptor();
};

// The gzip level of a compressionLevel text (any case): "1".."9", "nocompression" 0, anything else -1
// (the compressor's default).
int GetCompressionLevel(std::string_view level);

// Passes "", "1".."9", "default" and "nocompression" in any case; anything else fails with
// "unexpected compression level = <level>".
core::Error VerifyCompressionLevel(std::string_view level);

}  // namespace fernwick::configuration
