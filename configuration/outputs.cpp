/*
 * Describes the Splunk output section as a table of fields, fills a named section from the main
 * one by walking that table, and interprets the compression level. Because InheritFrom works from
 * Descriptor, a setting missing from the table would not be inherited.
 */
#include "configuration/outputs.h"

#include "core/strings.h"

namespace fernwick::configuration {

using core::fields::Field;
using core::fields::For;
using core::fields::Record;

const Record& Configuration_OutputSplunk::Descriptor() {
  using T = Configuration_OutputSplunk;
  using F = For<T>;
  // The dot in "urls." matters: without it the prefix would also fit "urlselection", the
  // lower-case form of another key here.
  static constexpr Field kFields[] = {
      F::Member<&T::Url>("Url"),
      F::Member<&T::Urls>("Urls").Ini("urls."),
      F::Member<&T::UrlSelection>("UrlSelection"),
      F::Member<&T::Token>("Token").Secret(),
      F::Member<&T::Insecure>("Insecure"),
      F::Member<&T::CaPath>("CaPath"),
      F::Member<&T::CaName>("CaName"),
      F::Member<&T::ClientCertPath>("ClientCertPath"),
      F::Member<&T::ClientKeyPath>("ClientKeyPath"),
      F::Member<&T::Frequency>("Frequency"),
      F::Member<&T::Events>("Events"),
      F::Member<&T::BatchSize>("BatchSize"),
      F::Member<&T::ProxyUrl>("ProxyUrl"),
      F::Member<&T::ProxyBasicAuth>("ProxyBasicAuth").Secret(),
      F::Member<&T::AckUrl>("AckUrl"),
      F::Member<&T::AckUrls>("AckUrls"),
      F::Member<&T::AckEnabled>("AckEnabled"),
      F::Member<&T::AckTimeout>("AckTimeout"),
      F::Member<&T::Timeout>("Timeout"),
      F::Member<&T::DedicatedClientPerIndex>("DedicatedClientPerIndex"),
      F::Member<&T::IncorrectIndexBehavior>("IncorrectIndexBehavior"),
      F::Member<&T::CompressionLevel>("CompressionLevel"),
      F::Member<&T::Threads>("Threads"),
      F::Member<&T::AccurateEstimate>("AccurateEstimate"),
      F::Member<&T::DefaultIndex>("DefaultIndex"),
      F::Member<&T::DefaultMetricsIndex>("DefaultMetricsIndex"),
  };
  static constexpr Record kRecord("Configuration_OutputSplunk", kFields);
  return kRecord;
}

void Configuration_OutputSplunk::InheritFrom(const Configuration_OutputSplunk& main) {
  for (const Field& field : Descriptor().fields()) {
    // The endpoint pair is handled together below; field by field, a section with only urls.1
    // would also receive the main url.
    if (field.name == "Url" || field.name == "Urls") continue;
    // is_set looks at presence and not at the value, so threads = 0 or an empty compressionLevel
    // is kept.
    if (!field.type->is_set(field.Of(this))) field.type->assign(field.Of(this), field.Of(&main));
  }
  if (!Url.has_value() && Urls.empty()) {
    Url = main.Url;
    Urls = main.Urls;
  }
}

// Text that is not recognized, such as "0" or "10", gives -1 just as "default" does. Callers that
// must tell them apart need VerifyCompressionLevel, which rejects both numbers.
int GetCompressionLevel(std::string_view level) {
  const std::string lower = core::AsciiLower(level);
  if (lower.size() == 1 && lower[0] >= '1' && lower[0] <= '9') return lower[0] - '0';
  if (lower == "nocompression") return 0;
  return -1;
}

core::Error VerifyCompressionLevel(std::string_view level) {
  const std::string lower = core::AsciiLower(level);
  if (lower.empty() || lower == "default" || lower == "nocompression") return core::Error();
  if (lower.size() == 1 && lower[0] >= '1' && lower[0] <= '9') return core::Error();
  return core::Errorf(core::ErrorKind::kInvalid, "unexpected compression level = {}", level);
}

}  // namespace fernwick::configuration
