// Patterns and replacement templates come from settings and annotations; the texts they run over are log
// lines.
//
// Input: "pattern\0template\0text", each part cut to a size that keeps replacements small.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/regexp.h"

namespace {

using fernwick::core::QuoteMeta;
using fernwick::core::Regexp;
using fernwick::core::Result;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string_view Next(std::string_view& input, size_t limit) {
  const size_t end = input.find('\0');
  std::string_view part = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return part.substr(0, limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view pattern = Next(input, 128);
  const std::string_view tmpl = Next(input, 32);
  const std::string_view text = input.substr(0, 512);

  const Result<Regexp> compiled = Regexp::Compile(pattern);
  if (!compiled.ok()) {
    Check(compiled.error().message().rfind("error parsing regexp: ", 0) == 0);
    return 0;
  }
  const Regexp& re = *compiled;
  Check(re.SubexpNames().size() == static_cast<size_t>(re.NumSubexp()) + 1);

  // Matches lie within the text, in order, without overlapping.
  const std::vector<std::vector<int>> all = re.FindAllStringSubmatchIndex(text, -1);
  Check(re.MatchString(text) == !all.empty());
  int previous_end = 0;
  for (const std::vector<int>& m : all) {
    Check(m.size() == 2 * (static_cast<size_t>(re.NumSubexp()) + 1));
    Check(m[0] >= previous_end && m[0] <= m[1] && m[1] <= static_cast<int>(text.size()));
    for (size_t i = 2; i < m.size(); i += 2) {
      Check(m[i] == -1 ? m[i + 1] == -1
                       : (m[i] >= 0 && m[i] <= m[i + 1] && m[i + 1] <= static_cast<int>(text.size())));
    }
    previous_end = m[1];
  }

  // Each replacement inserts at most the template with every reference expanded to the whole text.
  const size_t bound = text.size() + (text.size() + 1) * (tmpl.size() + tmpl.size() * text.size());
  const std::string replaced = re.ReplaceAllString(text, tmpl);
  Check(replaced.size() <= bound);
  const std::string literal = re.ReplaceAllLiteralString(text, tmpl);
  Check(literal.size() <= text.size() + (text.size() + 1) * tmpl.size());
  if (all.empty()) Check(replaced == text && literal == text);

  std::string expanded;
  re.ExpandString(expanded, tmpl, text, all.empty() ? std::vector<int>{} : all.front());
  Check(expanded.size() <= tmpl.size() + tmpl.size() * text.size());

  // A quoted text matches itself.
  const Result<Regexp> quoted = Regexp::Compile(QuoteMeta(text));
  if (quoted.ok()) {
    const std::vector<int> m = quoted->FindStringSubmatchIndex(text);
    Check(!m.empty() && m[0] == 0 && m[1] == static_cast<int>(text.size()));
  }
  return 0;
}
