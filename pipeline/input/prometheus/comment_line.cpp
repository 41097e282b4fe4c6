#include "pipeline/input/prometheus/comment_line.h"

namespace fernwick::pipeline::input::prometheus {
namespace {

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The position after the blanks that start at `i`.
size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) i++;
  return i;
}

}  // namespace

bool MatchCommentLine(std::string_view line, std::string_view keyword, std::string_view* name,
                      std::string_view* text) {
  if (line.empty() || line[0] != '#') return false;
  size_t i = SkipBlanks(line, 1);
  if (i == 1 || line.substr(i, keyword.size()) != keyword) return false;
  i += keyword.size();
  const size_t nameStart = SkipBlanks(line, i);
  if (nameStart == i) return false;
  size_t nameEnd = nameStart;
  while (nameEnd < line.size() && !IsBlank(line[nameEnd])) nameEnd++;
  if (nameEnd == nameStart) return false;
  // The blanks after the name are taken greedily; the text is what follows them: not empty, and without a
  // line feed, which "." does not match.
  size_t textStart = SkipBlanks(line, nameEnd);
  if (textStart == nameEnd) return false;
  if (textStart == line.size()) {
    // Only blanks follow the name: the last of them can still be the text, after at least one blank.
    if (line.size() - nameEnd < 2) return false;
    textStart = line.size() - 1;
  }
  if (line.find('\n', textStart) != std::string_view::npos) return false;
  *name = line.substr(nameStart, nameEnd - nameStart);
  *text = line.substr(textStart);
  return true;
}

}  // namespace fernwick::pipeline::input::prometheus
