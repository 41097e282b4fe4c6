// Compiled regular expressions in the RE2 syntax, as users write them in settings and annotations, with
// the matching and replacement rules users of such settings know:
//
// - Matching is leftmost-first (Perl-like); a match is reported as byte offsets, [2*i, 2*i+1] bounding
//   group i (group 0 is the whole match), -1 for a group that took no part.
// - Successive matches never overlap, and an empty match right after the previous match is skipped, so
//   "a*" finds "", "aa" and "" in "baac" but not an empty match right after "aa".
// - Replacement templates expand $1, ${1}, $name and ${name} to the group's text (nothing for a group that
//   does not exist or took no part) and $$ to "$"; in $name the name runs as long as letters, digits and
//   underscores follow, so $1x means ${1x}. A "$" that starts no valid reference stays as it is.
//
// A Regexp is cheap to copy and safe to share between threads.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace re2 {
class RE2;
}

namespace fernwick::core {

class Regexp {
 public:
  Regexp() = default;  // matches nothing; valid() is false

  // Error (kInvalid), e.g. "error parsing regexp: missing closing ): `(abc`".
  static Result<Regexp> Compile(std::string_view pattern);

  bool valid() const { return impl_ != nullptr; }
  // The pattern as written.
  const std::string& String() const;
  const re2::RE2& re2() const;

  // The number of parenthesized groups.
  int NumSubexp() const;
  // The group names by index: [0] is the whole match, "" stands for an unnamed group.
  const std::vector<std::string>& SubexpNames() const;
  // The index of the leftmost group with that name; -1 when there is none.
  int SubexpIndex(std::string_view name) const;

  // Whether `s` contains a match.
  bool MatchString(std::string_view s) const;

  // The leftmost match: its text and the text of each group, a group that took no part being a view with
  // a null data(). Empty when there is no match.
  std::vector<std::string_view> FindStringSubmatch(std::string_view s) const;
  // The leftmost match as offsets; empty when there is no match.
  std::vector<int> FindStringSubmatchIndex(std::string_view s) const;
  // Successive matches as above, at most n of them (all when n < 0).
  std::vector<std::vector<std::string_view>> FindAllStringSubmatch(std::string_view s, int n) const;
  std::vector<std::vector<int>> FindAllStringSubmatchIndex(std::string_view s, int n) const;

  // `src` with every match replaced by the expansion of the template `repl`.
  std::string ReplaceAllString(std::string_view src, std::string_view repl) const;
  // `src` with every match replaced by `repl` as it stands.
  std::string ReplaceAllLiteralString(std::string_view src, std::string_view repl) const;
  // `src` with every match replaced by what `repl` appends to `out` for the matched text.
  std::string ReplaceAllStringFunc(
      std::string_view src, const std::function<void(std::string_view match, std::string& out)>& repl) const;
  // Appends `tmpl` to `dst` with its references expanded from `match` (offsets into `src`, as the Find
  // functions give them).
  void ExpandString(std::string& dst, std::string_view tmpl, std::string_view src,
                    std::span<const int> match) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// `s` with every metacharacter of the syntax (\.+*?()|[]{}^$) escaped: a pattern matching `s` literally.
std::string QuoteMeta(std::string_view s);

}  // namespace fernwick::core
