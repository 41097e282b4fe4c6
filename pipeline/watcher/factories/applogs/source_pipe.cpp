/*
 * Works out a file's new source once, in Initialize, and puts it on each event that Next passes
 * on. Without a new source, Next returns events as they come.
 */
#include "pipeline/watcher/factories/applogs/source_pipe.h"

#include "core/filepath/filepath.h"
#include "core/log/log.h"

namespace fernwick::pipeline::watcher::factories::applogs {

// Both paths are cleaned first, so /r/../etc/x.log is compared as /etc/x.log and is not taken to
// be below /r.
std::optional<std::string> VolumeSource(std::string_view root, std::string_view volume,
                                        std::string_view prefix, std::string_view path) {
  const std::string clean_root = core::filepath::Clean(root);
  const std::string clean_path = core::filepath::Clean(path);
  std::string relative;
  if (clean_path == clean_root) {
    relative = ".";
  } else if (clean_root == "/" && clean_path.starts_with('/')) {
    // The root "/" already ends in the separator, so the check in the next branch would look one
    // character too far.
    relative = clean_path.substr(1);
  } else if (clean_path.starts_with(clean_root) && clean_path[clean_root.size()] == '/') {
    // The equal case is handled above, so the path is longer than the root and the index is in
    // range.
    relative = clean_path.substr(clean_root.size() + 1);
  } else {
    return std::nullopt;
  }
  return core::filepath::Join(prefix, std::string(volume) + ":" + relative);
}

core::Error SourcePipe::Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>& conf) {
  if (!conf || !conf->Annotations) return {};
  const std::string& source = conf->Annotations->Source;
  source_ = VolumeSource(Root, Volume, Prefix, source);
  if (!source_) {
    // Only a warning: the file is still read, under its host path.
    core::log::Warn().Printf("failed to resolve relative path. {} is not under of {}", source, Root);
  }
  return {};
}

core::Result<EventPtr> SourcePipe::Next(const Context& ctx, Source& source) {
  core::Result<EventPtr> r = source.Next(ctx);
  if (!r.ok() || !source_) return r;
  // Gives the event a new origin that differs only in Source; the ack ID is carried over.
  route_.Route(**r, [this](const OriginRef& from) {
    EventAnnotations annotations = from->Annotations();
    annotations.Source = *source_;
    return NewRoutedOrigin(from, std::move(annotations), from->AckID());
  });
  return r;
}

}  // namespace fernwick::pipeline::watcher::factories::applogs
