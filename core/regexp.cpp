#include "core/regexp.h"

#include <re2/re2.h>

#include "core/regexp_expand.h"
#include "core/regexp_subject.h"
#include "core/utf8.h"

namespace fernwick::core {

struct Regexp::Impl {
  Impl(std::string_view pattern, const RE2::Options& options)
      : re(re2::StringPiece(pattern.data(), pattern.size()), options) {}

  RE2 re;
  std::vector<std::string> names;  // by group index; [0] is the whole match
};

namespace {

// Small numbers of groups live on the stack; RE2 reports them as pieces of the text.
class Groups {
 public:
  explicit Groups(int n) : n_(n) {
    if (n_ > kInline) heap_.resize(n_);
  }
  re2::StringPiece* data() { return n_ > kInline ? heap_.data() : inline_; }
  int size() const { return n_; }
  re2::StringPiece& operator[](int i) { return data()[i]; }

 private:
  static constexpr int kInline = 8;
  int n_;
  re2::StringPiece inline_[kInline];
  std::vector<re2::StringPiece> heap_;
};

const char* ErrorText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "regexp/syntax: internal error";
  }
}

Error CompileError(std::string_view code, std::string_view expression) {
  return Errorf(ErrorKind::kInvalid, "error parsing regexp: {}: `{}`", code, expression);
}

// RE2 reads \C as "any byte", which can split a character in two; the syntax users expect refuses it.
bool HasAnyByteEscape(std::string_view pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); i++) {
    if (pattern[i] != '\\') continue;
    if (pattern[i + 1] == 'C') return true;
    if (pattern[i + 1] == 'Q') {  // \Q...\E is literal text
      const size_t end = pattern.find("\\E", i + 2);
      if (end == std::string_view::npos) return false;
      i = end;
    }
    i++;
  }
  return false;
}

// The text from the first byte that is not UTF-8.
std::string_view FromFirstBadByte(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.width == 1) return s.substr(i);
    i += r.width;
  }
  return {};
}

}  // namespace

Result<Regexp> Regexp::Compile(std::string_view pattern) {
  if (HasAnyByteEscape(pattern)) return CompileError(ErrorText(RE2::ErrorBadEscape), "\\C");
  // RE2 takes encoded surrogates as characters; texts never decode to them, so such a pattern could not
  // match even itself. Refuse it as the syntax users know does.
  if (!ValidUtf8(pattern)) return CompileError(ErrorText(RE2::ErrorBadUTF8), FromFirstBadByte(pattern));
  RE2::Options options;
  options.set_log_errors(false);
  auto impl = std::make_shared<Impl>(pattern, options);
  const RE2& re = impl->re;
  if (!re.ok()) {
    switch (re.error_code()) {
      case RE2::ErrorBadUTF8:
        return CompileError(ErrorText(re.error_code()), FromFirstBadByte(pattern));
      case RE2::ErrorPatternTooLarge:
        return CompileError(ErrorText(re.error_code()), pattern);
      default:
        return CompileError(ErrorText(re.error_code()), re.error_arg());
    }
  }
  impl->names.resize(1 + re.NumberOfCapturingGroups());
  for (const auto& [index, name] : re.CapturingGroupNames()) impl->names[index] = name;
  Regexp r;
  r.impl_ = std::move(impl);
  return r;
}

const std::string& Regexp::String() const {
  static const std::string kEmpty;
  return impl_ ? impl_->re.pattern() : kEmpty;
}

const re2::RE2& Regexp::re2() const { return impl_->re; }

int Regexp::NumSubexp() const { return impl_ ? impl_->re.NumberOfCapturingGroups() : 0; }

const std::vector<std::string>& Regexp::SubexpNames() const {
  static const std::vector<std::string> kNone{""};
  return impl_ ? impl_->names : kNone;
}

int Regexp::SubexpIndex(std::string_view name) const {
  if (name.empty()) return -1;
  const std::vector<std::string>& names = SubexpNames();
  for (size_t i = 0; i < names.size(); i++) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

namespace {

using regexp::Subject;

// The leftmost match in the subject that starts at or after `pos`; the subject as a whole is the context
// of anchors and word boundaries.
bool MatchAt(const RE2& re, const Subject& subject, size_t pos, Groups& groups) {
  const std::string_view s = subject.text();
  return re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, groups.data(),
                  groups.size());
}

// Where a group found in the subject lies in the caller's text; start -1 when it took no part.
struct Span {
  int start = -1;
  int end = -1;
};
Span SpanOf(const Subject& subject, const re2::StringPiece& group) {
  if (group.data() == nullptr) return {};
  const size_t start = static_cast<size_t>(group.data() - subject.text().data());
  return {static_cast<int>(subject.Original(start)),
          static_cast<int>(subject.Original(start + group.size()))};
}

std::vector<int> Offsets(const Subject& subject, Groups& groups) {
  std::vector<int> out(2 * groups.size());
  for (int i = 0; i < groups.size(); i++) {
    const Span span = SpanOf(subject, groups[i]);
    out[2 * i] = span.start;
    out[2 * i + 1] = span.end;
  }
  return out;
}

// The groups as views of the caller's text; a null data() for a group that took no part.
void Texts(const Subject& subject, std::string_view original, Groups& groups,
           std::vector<std::string_view>& out) {
  out.assign(groups.size(), std::string_view());
  if (original.data() == nullptr) original = std::string_view("", 0);  // an empty match still has an address
  for (int i = 0; i < groups.size(); i++) {
    const Span span = SpanOf(subject, groups[i]);
    if (span.start >= 0) out[i] = original.substr(span.start, span.end - span.start);
  }
}

std::vector<std::string_view> Texts(const Subject& subject, std::string_view original, Groups& groups) {
  std::vector<std::string_view> out;
  Texts(subject, original, groups, out);
  return out;
}

// Calls deliver(groups) for at most n successive matches (all when n < 0). An empty match right after
// the previous match is passed over.
template <typename Deliver>
void ForEachMatch(const RE2& re, const Subject& subject, int n, Groups& groups, Deliver deliver) {
  const std::string_view s = subject.text();
  const size_t limit = n < 0 ? s.size() + 1 : static_cast<size_t>(n);
  size_t pos = 0, delivered = 0;
  const char* previous_end = nullptr;
  while (delivered < limit && pos <= s.size()) {
    if (!MatchAt(re, subject, pos, groups)) break;
    const char* start = groups[0].data();
    const char* end = start + groups[0].size();
    bool accept = true;
    if (end == s.data() + pos) {
      if (start == previous_end) accept = false;
      const size_t width = pos < s.size() ? DecodeRune(s.substr(pos)).width : 0;
      pos = width > 0 ? pos + width : s.size() + 1;
    } else {
      pos = static_cast<size_t>(end - s.data());
    }
    previous_end = end;
    if (accept) {
      deliver(groups);
      delivered++;
    }
  }
}

// `src` with every match replaced by what repl(out, groups) appends. An empty match right after the
// previous match is left alone, so that patterns matching both empty and non-empty texts replace once.
template <typename Repl>
std::string ReplaceAll(const RE2& re, std::string_view src, int ngroups, Repl repl) {
  const Subject subject(src);
  const std::string_view s = subject.text();
  Groups groups(ngroups);
  std::string out;
  out.reserve(src.size());
  size_t last_end = 0, search = 0;  // in the subject
  while (search <= s.size()) {
    if (!MatchAt(re, subject, search, groups)) break;
    const size_t start = static_cast<size_t>(groups[0].data() - s.data());
    const size_t end = start + groups[0].size();
    const size_t copied = subject.Original(last_end);
    out.append(src.substr(copied, subject.Original(start) - copied));
    if (end > last_end || start == 0) repl(out, subject, groups);
    last_end = end;
    // Always advance by at least one character.
    const size_t width = search < s.size() ? DecodeRune(s.substr(search)).width : 0;
    if (search + width > end) {
      search += width;
    } else if (search + 1 > end) {
      search++;
    } else {
      search = end;
    }
  }
  out.append(src.substr(subject.Original(last_end)));
  return out;
}

std::string_view MatchedText(const Subject& subject, std::string_view src, Groups& groups) {
  const Span span = SpanOf(subject, groups[0]);
  return src.substr(span.start, span.end - span.start);
}

}  // namespace

bool Regexp::MatchString(std::string_view s) const {
  if (!impl_) return false;
  const Subject subject(s);
  const std::string_view text = subject.text();
  return impl_->re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr,
                         0);
}

std::vector<std::string_view> Regexp::FindStringSubmatch(std::string_view s) const {
  if (!impl_) return {};
  const Subject subject(s);
  Groups groups(1 + NumSubexp());
  if (!MatchAt(impl_->re, subject, 0, groups)) return {};
  return Texts(subject, s, groups);
}

std::vector<int> Regexp::FindStringSubmatchIndex(std::string_view s) const {
  if (!impl_) return {};
  const Subject subject(s);
  Groups groups(1 + NumSubexp());
  if (!MatchAt(impl_->re, subject, 0, groups)) return {};
  return Offsets(subject, groups);
}

std::vector<std::vector<std::string_view>> Regexp::FindAllStringSubmatch(std::string_view s, int n) const {
  std::vector<std::vector<std::string_view>> out;
  if (!impl_) return out;
  const Subject subject(s);
  Groups groups(1 + NumSubexp());
  ForEachMatch(impl_->re, subject, n, groups, [&](Groups& g) { out.push_back(Texts(subject, s, g)); });
  return out;
}

std::vector<std::vector<int>> Regexp::FindAllStringSubmatchIndex(std::string_view s, int n) const {
  std::vector<std::vector<int>> out;
  if (!impl_) return out;
  const Subject subject(s);
  Groups groups(1 + NumSubexp());
  ForEachMatch(impl_->re, subject, n, groups, [&](Groups& g) { out.push_back(Offsets(subject, g)); });
  return out;
}

std::string Regexp::ReplaceAllString(std::string_view src, std::string_view repl) const {
  if (!impl_) return std::string(src);
  if (repl.find('$') == std::string_view::npos) return ReplaceAllLiteralString(src, repl);
  std::vector<std::string_view> texts;
  return ReplaceAll(impl_->re, src, 1 + NumSubexp(),
                    [&](std::string& out, const Subject& subject, Groups& groups) {
                      Texts(subject, src, groups, texts);
                      regexp::AppendExpansion(out, repl, impl_->names, texts);
                    });
}

std::string Regexp::ReplaceAllLiteralString(std::string_view src, std::string_view repl) const {
  if (!impl_) return std::string(src);
  return ReplaceAll(impl_->re, src, 1, [&](std::string& out, const Subject&, Groups&) { out.append(repl); });
}

std::string Regexp::ReplaceAllStringFunc(
    std::string_view src, const std::function<void(std::string_view match, std::string& out)>& repl) const {
  if (!impl_) return std::string(src);
  return ReplaceAll(impl_->re, src, 1, [&](std::string& out, const Subject& subject, Groups& groups) {
    repl(MatchedText(subject, src, groups), out);
  });
}

void Regexp::ExpandString(std::string& dst, std::string_view tmpl, std::string_view src,
                          std::span<const int> match) const {
  std::vector<std::string_view> texts(match.size() / 2);
  for (size_t i = 0; i < texts.size(); i++) {
    const int start = match[2 * i], end = match[2 * i + 1];
    // Offsets that do not lie within src count as a group that took no part.
    if (start < 0 || end < start || static_cast<size_t>(end) > src.size()) continue;
    texts[i] = src.substr(start, end - start);
  }
  regexp::AppendExpansion(dst, tmpl, SubexpNames(), texts);
}

std::string QuoteMeta(std::string_view s) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace fernwick::core
