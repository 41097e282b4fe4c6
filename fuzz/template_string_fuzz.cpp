// Templates come from annotations on pods and containers: any text must expand without crashing or
// looping, and text without "{{" must come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log/log.h"
#include "pipeline/template_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernwick;
  static const bool quiet = [] {
    core::log::SetLevel("fatal");  // the expansion warns a lot; only the result matters here
    return true;
  }();
  (void)quiet;
  static const pipeline::EventFields* fields = [] {
    auto* f = new pipeline::EventFields();
    f->V.emplace("container_name", "web-1");
    f->V.emplace("image", "registry.local/a b:1.0");
    f->V.emplace("pid", 7);
    f->V.emplace("e", "");
    return f;
  }();
  if (size == 0) return 0;
  const bool keep_unmatched = data[0] & 1;
  const core::Time t = core::FromUnixNanos(1'700'000'000'123'456'789);
  const std::string_view tmpl(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string out = pipeline::TemplateString(tmpl, {fields, nullptr}, "node-1",
                                                   (data[0] & 2) ? &t : nullptr, keep_unmatched);
  if (tmpl.find("{{") == std::string_view::npos && out != tmpl) std::abort();
  return 0;
}
