/*
 * Describes the general sections field by field, so that INI keys can be matched to struct
 * members. Every Descriptor() follows one pattern: a table of fields built from member pointers, a
 * record that joins the table to the struct's name, and a reference to that record. No value is
 * read or checked here. The tables and records are constants, so calls share no mutable state and
 * may come in any order.
 */
#include "configuration/general.h"

namespace fernwick::configuration {

using core::fields::Field;
using core::fields::For;
using core::fields::Record;

const Record& Configuration_General::Descriptor() {
  using T = Configuration_General;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Environment>("Environment"),
      F::Member<&T::HttpServerBinding>("HttpServerBinding"),
      F::Member<&T::DataPath>("DataPath"),
      F::Member<&T::Addon>("Addon"),
      F::Member<&T::LogLevel>("LogLevel"),
      F::Member<&T::Hostname>("Hostname"),
      F::Member<&T::ClkTck>("ClkTck"),
      F::Member<&T::Fields>("Fields").Ini("fields."),
      F::Member<&T::FileInputMaxIOWait>("FileInputMaxIOWait"),
      F::Member<&T::FileInputBufferSize>("FileInputBufferSize"),
      F::Member<&T::FileInputLineMaxSize>("FileInputLineMaxSize"),
      F::Member<&T::FileInputChecksumSize>("FileInputChecksumSize"),
      F::Member<&T::WalkerMaximumDepth>("WalkerMaximumDepth"),
      F::Member<&T::PipelineThreads>("PipelineThreads"),
      F::Member<&T::DefaultOutput>("DefaultOutput"),
      F::Member<&T::EC2Metadata>("EC2Metadata").Ini("ec2metadata."),
      F::Member<&T::FieldsPrefix>("FieldsPrefix"),
      F::Member<&T::AnnotationsSubdomain>("AnnotationsSubdomain"),
      F::Member<&T::DBCompactAt>("DBCompactAt").Ini("db.compactat"),
      F::Member<&T::DBFSync>("DBFSync").Ini("db.fsync"),
      F::Member<&T::ThruputPerSecond>("ThruputPerSecond"),
      F::Member<&T::TooOldEvents>("TooOldEvents"),
      F::Member<&T::TooNewEvents>("TooNewEvents"),
  };
  // Static storage keeps the returned reference valid until the program ends.
  static constexpr Record kRecord("Configuration_General", kFields);
  return kRecord;
}

const Record& Configuration_GeneralDocker::Descriptor() {
  using T = Configuration_GeneralDocker;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Url>("Url"),
      F::Member<&T::DockerRootFolder>("DockerRootFolder"),
      F::Member<&T::Timeout>("Timeout"),
      F::Member<&T::ContainersNameFilter>("ContainersNameFilter"),
      F::Member<&T::ContainersCgroupFilter>("ContainersCgroupFilter"),
      F::Member<&T::ApiVersion>("ApiVersion"),
  };
  static constexpr Record kRecord("Configuration_GeneralDocker", kFields);
  return kRecord;
}

const Record& Configuration_GeneralCRIO::Descriptor() {
  using T = Configuration_GeneralCRIO;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Url>("Url"),
      F::Member<&T::Timeout>("Timeout"),
  };
  static constexpr Record kRecord("Configuration_GeneralCRIO", kFields);
  return kRecord;
}

// Both dotted families are open-ended, but IncludeAnnotations parses each value as a Regexp while
// Watch keeps plain text.
const Record& Configuration_GeneralKubernetes::Descriptor() {
  using T = Configuration_GeneralKubernetes;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::NodeName>("NodeName"),
      F::Member<&T::TokenPath>("TokenPath"),
      F::Member<&T::CertPath>("CertPath"),
      F::Member<&T::Timeout>("Timeout"),
      F::Member<&T::MetadataTTL>("MetadataTTL"),
      F::Member<&T::PodsCgroupFilter>("PodsCgroupFilter"),
      F::Member<&T::ContainersCgroupFilter>("ContainersCgroupFilter"),
      F::Member<&T::VolumesRootDir>("VolumesRootDir"),
      F::Member<&T::IncludeAnnotations>("IncludeAnnotations").Ini("includeAnnotations."),
      F::Member<&T::Watch>("Watch").Ini("watch."),
  };
  static constexpr Record kRecord("Configuration_GeneralKubernetes", kFields);
  return kRecord;
}

}  // namespace fernwick::configuration
