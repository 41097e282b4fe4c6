/*
 * Runs Regexp and QuoteMeta through tables of patterns, texts and expected results, from error
 * messages and match offsets to replacement and quoting. Table loops put the failing row into the
 * message where one alone would not show it, and get their expression through MustCompile, which
 * reports a failed compile and lets the test go on. Offsets count bytes, so rows with multi-byte
 * characters or bytes that are not UTF-8 pin down positions in the caller's own text. The tests
 * share no state and can run in any order.
 */
#include "core/regexp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernwick::core {
namespace {

// A failed compile is recorded without ending the test: the caller then gets a default Regexp,
// which matches nothing, so its own checks usually fail too.
Regexp MustCompile(std::string_view pattern) {
  Result<Regexp> re = Regexp::Compile(pattern);
  EXPECT_TRUE(re.ok()) << pattern << ": " << re.error().message();
  return re.value_or(Regexp());
}

TEST(Regexp, CompileErrors) {
  // Literals such as "ab\xff" "cd" are written in two pieces because a \x escape takes in every
  // hex digit that follows, and c and d are hex digits.
  struct Case {
    std::string pattern;
    const char* want;
  } cases[] = {
      {"*", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"a|+", "error parsing regexp: missing argument to repetition operator: `+`"},
      {"(abc", "error parsing regexp: missing closing ): `(abc`"},
      {"abc)", "error parsing regexp: unexpected ): `abc)`"},
      {"x[a-z", "error parsing regexp: missing closing ]: `[a-z`"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
      {"[[:foo:]]", "error parsing regexp: invalid character class range: `[:foo:]`"},
      {"\\p{Foo}", "error parsing regexp: invalid character class range: `\\p{Foo}`"},
      {"abc\\", "error parsing regexp: trailing backslash at end of expression: ``"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"a*+", "error parsing regexp: invalid nested repetition operator: `*+`"},
      {"\\x", "error parsing regexp: invalid escape sequence: `\\x`"},
      {"\\8", "error parsing regexp: invalid escape sequence: `\\8`"},
      {"a\\Cb", "error parsing regexp: invalid escape sequence: `\\C`"},
      {"x{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
      {"(a{500}){3}", "error parsing regexp: invalid repeat count: `{3}`"},
      {"(?i", "error parsing regexp: invalid or unsupported Perl syntax: `(?i`"},
      {"(?z)", "error parsing regexp: invalid or unsupported Perl syntax: `(?z`"},
      {"(?P<x", "error parsing regexp: invalid named capture: `(?P<x`"},
      {"(?P<a-b>x)", "error parsing regexp: invalid named capture: `(?P<a-b>`"},
      {"ab\xff"
       "cd",
       "error parsing regexp: invalid UTF-8: `\xff"
       "cd`"},
      // An encoded surrogate is not a character either.
      {"a\xed\xb7\xb7(b)", "error parsing regexp: invalid UTF-8: `\xed\xb7\xb7(b)`"},
  };
  // The whole message is compared, including the quoted fragment, which is sometimes just the bad
  // token and sometimes the pattern from the trouble spot on.
  for (const Case& c : cases) {
    const Result<Regexp> re = Regexp::Compile(c.pattern);
    // Fatal on purpose: the lines below read the error, which a successful Result does not have.
    ASSERT_FALSE(re.ok()) << c.pattern;
    EXPECT_EQ(re.error().message(), c.want);
    // The kind is checked apart, since the message text does not show it.
    EXPECT_TRUE(re.error().Is(ErrorKind::kInvalid));
  }
  // A large class repeated often outgrows RE2's program budget.
  EXPECT_EQ(Regexp::Compile("\\pL{1000}").error().message(),
            "error parsing regexp: expression too large: `\\pL{1000}`");

  // What RE2 reads like the syntax users know: \Q...\E quoting, duplicate names, flags, Unicode classes.
  for (const char* good :
       {"\\Q\\C*\\E", "(?P<x>a)|(?P<x>b)", "(?i)(?U)a+", "\\pN\\p{Greek}", "[a\\-\\]z]", ""}) {
    // Only acceptance is checked. \C is an error in the table above but fine here, because between
    // \Q and \E it is literal text.
    EXPECT_TRUE(Regexp::Compile(good).ok()) << good;
  }
}

// One table drives three functions, so they cannot disagree about what the first match is or
// whether there is one.
TEST(Regexp, FindAllSubmatchIndex) {
  using Matches = std::vector<std::vector<int>>;
  struct Case {
    const char* pattern;
    // A std::string rather than a char pointer, because some texts hold a NUL byte and are built
    // with an explicit length.
    std::string text;
    // One inner list per match, two offsets per group. In {0, 4, 2, 2, -1, -1} the match is bytes
    // 0 to 4, group 1 matched nothing at 2, and group 2 took no part.
    Matches want;
  } cases[] = {
      {"", "", {{0, 0}}},
      {"^abcdefg", "abcdefg", {{0, 7}}},
      {"x", "y", {}},
      {"$", "abcde", {{5, 5}}},
      {"a+", "baaab", {{1, 4}}},
      // An empty match right after a match is skipped; elsewhere empty matches count.
      {"a*", "baaab", {{0, 0}, {1, 4}, {5, 5}}},
      {"(|a)*", "aa", {{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}}},
      {"a(b*)", "abbaab", {{0, 3, 1, 3}, {3, 4, 4, 4}, {4, 6, 5, 6}}},
      {"a*(|(b))c*", "aacc", {{0, 4, 2, 2, -1, -1}}},
      {"(aa)*$", "a", {{1, 1, -1, -1}}},
      {"(a){0}", "", {{0, 0, -1, -1}}},
      {"(.)(.)", "日a", {{0, 4, 0, 3, 3, 4}}},
      {"(([^xyz]*)(d))", "abcd", {{0, 4, 0, 4, 0, 3, 3, 4}}},
      {"(?s)(?:(?:^).)", "\n", {{0, 1}}},
      {"(?:(?:^).)", "\n", {}},
      // Anchors and boundaries see the whole text, not just the part after the previous match.
      {"^a", "aaa", {{0, 1}}},
      {"\\b", "xx yy", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
      {"\\B", "xx yy", {{1, 1}, {4, 4}}},
      // Empty matches step over whole characters.
      {"[a-c]*", "\u65e5", {{0, 0}, {3, 3}}},
      {"[^\u65e5]", "abc\u65e5def", {{0, 1}, {1, 2}, {2, 3}, {6, 7}, {7, 8}, {8, 9}}},
      // A byte that is not UTF-8 is one U+FFFD character.
      {"\ufffd", "hello\xffworld", {{5, 6}}},
      {".*", "hello\xffworld", {{0, 11}}},
      {"(.)(w)", std::string("\xc2\x00\xffw", 4), {{2, 4, 2, 3, 3, 4}}},
      {"\\x{fffd}", std::string("\xc2\x00", 2), {{0, 1}}},
  };
  for (const Case& c : cases) {
    const Regexp re = MustCompile(c.pattern);
    // A negative n asks for all matches.
    EXPECT_EQ(re.FindAllStringSubmatchIndex(c.text, -1), c.want) << c.pattern << " on " << c.text;
    EXPECT_EQ(re.MatchString(c.text), !c.want.empty()) << c.pattern << " on " << c.text;
    // The single find must equal the first entry of the full list, or be empty when that list is.
    EXPECT_EQ(re.FindStringSubmatchIndex(c.text), c.want.empty() ? std::vector<int>{} : c.want[0])
        << c.pattern;
  }

  // n caps the number of matches: 2 stops after two of the four characters, and 0 gives none,
  // unlike a negative n.
  const Regexp dot = MustCompile(".");
  EXPECT_EQ(dot.FindAllStringSubmatchIndex("abcd", 2), (Matches{{0, 1}, {1, 2}}));
  EXPECT_TRUE(dot.FindAllStringSubmatchIndex("abcd", 0).empty());
}

TEST(Regexp, SubmatchTextsAndNames) {
  // Two groups share the name "key", the third has no name, and the last two are optional, so one
  // pattern covers duplicate, unnamed and absent groups.
  const Regexp re = MustCompile("(?P<key>\\w+)=(?P<value>\\w*)(;)?(?P<key>x)?");
  EXPECT_EQ(re.NumSubexp(), 4);
  // Five names for four groups, because index 0 stands for the whole match.
  EXPECT_EQ(re.SubexpNames(), (std::vector<std::string>{"", "key", "value", "", "key"}));
  EXPECT_EQ(re.SubexpIndex("key"), 1);
  EXPECT_EQ(re.SubexpIndex("value"), 2);
  // Unnamed groups are listed as "", yet looking up "" must not find them.
  EXPECT_EQ(re.SubexpIndex(""), -1);
  EXPECT_EQ(re.SubexpIndex("missing"), -1);

  // The value is empty because a space follows "=", and the ";" after that space is not adjacent,
  // so group 3 stays out of the match.
  const std::vector<std::string_view> m = re.FindStringSubmatch("-- user= ;");
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0], "user=");
  // This comparison alone would also pass for a group that took no part, hence the check of data()
  // that follows.
  EXPECT_EQ(m[2], "");
  EXPECT_NE(m[2].data(), nullptr);  // took part, matching nothing
  EXPECT_EQ(m[3].data(), nullptr);  // took no part
  EXPECT_TRUE(re.FindStringSubmatch("no pairs").empty());

  const auto all = re.FindAllStringSubmatch("a=1;b=2 c=", -1);
  // The matches are "a=1;", "b=2" and "c=", the last with an empty value at the end of the text.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1][1], "b");
  EXPECT_EQ(all[1][2], "2");
  EXPECT_EQ(all[2][0], "c=");

  // An empty text still gives groups that took part.
  const std::vector<std::string_view> empty = MustCompile("()").FindStringSubmatch(std::string_view());
  ASSERT_EQ(empty.size(), 2u);
  // The searched view itself has a null data(), which must not make the group look absent.
  EXPECT_NE(empty[1].data(), nullptr);

  // A default Regexp has to answer calls as well: no match, the text unchanged, and one name for
  // the whole match.
  const Regexp none;
  EXPECT_FALSE(none.valid());
  EXPECT_FALSE(none.MatchString(""));
  EXPECT_EQ(none.ReplaceAllString("abc", "x"), "abc");
  EXPECT_EQ(none.SubexpNames().size(), 1u);
}

TEST(Regexp, ReplaceAll) {
  // Inserted text is not searched again, which the "xXx" row shows. In "abcbcdcdedef", "abcbc" and
  // "c" each become x, and so do the empty matches before e, d, e, f and at the end, but not those
  // right after a match.
  struct Case {
    const char* pattern;
    const char* repl;
    // Where a group captured a byte that is not UTF-8, $1 must give back that byte and not U+FFFD,
    // as in the last row.
    std::string input;
    const char* want;
  } cases[] = {
      {"", "x", "", "x"},
      {"", "x", "abc", "xaxbxcx"},
      {"b", "x", "abc", "axc"},
      {"y", "x", "abc", "abc"},
      {"[a-c]*", "x", "\u65e5", "x\u65e5x"},
      {"^[a-c]*", "x", "abcdabc", "xdabc"},
      {"[a-c]*$", "x", "abcdabc", "abcdx"},
      {"[a-c]*", "x", "abcbcdcdedef", "xdxdxexdxexfx"},
      {"x", "xXx", "xxxXxxx", "xXxxXxxXxXxXxxXxxXx"},
      {"\\d{4}", "####", "card 1234-5678-9012", "card ####-####-####"},
      // Templates.
      {"a+", "(${0})$0", "banana", "b(a)an(a)an(a)a"},
      {"hello, (.+)", "goodbye, ${1}x", "hello, world", "goodbye, worldx"},
      {"hello, (.+)", "goodbye, $1x", "hello, world", "goodbye, "},
      {"hello, (.+)", "<$0><$1><$2><$3>", "hello, world", "<hello, world><world><><>"},
      {"hello, (?P<noun>.+)", "goodbye, $noun!", "hello, world", "goodbye, world!"},
      {"(?P<x>hi)|(?P<x>bye)", "$x$x$x", "bye", "byebyebye"},
      {"(?P<x>hi)|(?P<x>bye)", "$xyz", "hi", ""},
      {"(?P<x>hi)|(?P<x>bye)", "hello $$x", "hi", "hello $x"},
      {"a+", "${oops", "aaa", "${oops"},
      {"a+", "$", "aaa", "$"},
      {"(x)?", "$1", "123", "123"},
      {"(a)(b){0}(c)", ".$1|$3.", "xacxacx", "x.a|c.x.a|c.x"},
      {"((a(b){0}){3}){5}(h)", "y caramb$2", "say aaaaaaaaaaaaaaaah", "say ay caramba"},
      // Texts that are not UTF-8 keep their bytes outside the matches.
      {"o", "0", "f\xffo\xfe",
       "f\xff"
       "0\xfe"},
      {"(.)x", "[$1]", "\xe9x\xe9", "[\xe9]\xe9"},
  };
  for (const Case& c : cases) {
    const Regexp re = MustCompile(c.pattern);
    EXPECT_EQ(re.ReplaceAllString(c.input, c.repl), c.want) << c.pattern << " " << c.repl << " " << c.input;
  }

  const Regexp a = MustCompile("a+");
  // The three runs of "a" are replaced by text that looks like a template, and none of it is
  // expanded.
  EXPECT_EQ(a.ReplaceAllLiteralString("banana", "(${0})$0"), "b(${0})$0n(${0})$0n(${0})$0");
  EXPECT_EQ(a.ReplaceAllLiteralString("banana", "$$"), "b$$n$$n$$");

  // Brackets the match with letters, so that even an empty match leaves a visible "xy".
  auto bracket = [](std::string_view match, std::string& out) {
    out += 'x';
    out.append(match);
    out += 'y';
  };
  EXPECT_EQ(MustCompile("[a-c]").ReplaceAllStringFunc("defabcdef", bracket), "defxayxbyxcydef");
  // No "xy" stands between "xabcy" and the next "d", since the empty match right after "abc" is
  // skipped.
  EXPECT_EQ(MustCompile("[a-c]*").ReplaceAllStringFunc("defabcdef", bracket), "xydxyexyfxabcydxyexyfxy");
  // The digits start at byte 4, right after the bad byte, which has to come through as a single
  // byte.
  EXPECT_EQ(MustCompile("\\d+").ReplaceAllStringFunc("id \xff"
                                                     "42",
                                                     bracket),
            "id \xff"
            "x42y");
}

TEST(Regexp, ExpandString) {
  const Regexp re = MustCompile("(?P<first>\\w+) (?P<second>\\w+)(x)?");
  const std::string src = "hello world";
  // These offsets are {0, 11, 0, 5, 6, 11, -1, -1} and mean something only together with the same
  // src.
  const std::vector<int> match = re.FindStringSubmatchIndex(src);
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"$2 $1", "world hello"},
      {"${second}-${first}", "world-hello"},
      {"$first_x|${first}_x", "|hello_x"},  // the name runs on through letters, digits and underscores
      {"$1x ${1}x", " hellox"},
      {"$10|$01|$3|$missing", "|||"},  // no such groups; the one that exists took no part
      {"$1\u00e9t\u00e9 $2\u0661 $1\u2014",
       "  hello\u2014"},  // letters and digits of any script; a dash ends it
      {"$ $$ ${ ${1 $}", "$ $ ${ ${1 $}"},
  };
  for (const Case& c : cases) {
    // Starts non-empty to prove that the expansion is appended and does not overwrite dst.
    std::string out = "> ";
    re.ExpandString(out, c.tmpl, src, match);
    EXPECT_EQ(out, std::string("> ") + c.want) << c.tmpl;
  }
}

TEST(Regexp, QuoteMeta) {
  // Characters special only inside a class or not at all, such as "-" and "!", stay unescaped, and
  // so do multi-byte characters.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"foo", "foo"},
      {"日本語+", "日本語\\+"},
      {"foo\\.\\$", "foo\\\\\\.\\\\\\$"},
      {"!@#$%^&*()_+-=[{]}\\|,<.>/?~", "!@#\\$%\\^&\\*\\(\\)_\\+-=\\[\\{\\]\\}\\\\\\|,<\\.>/\\?~"},
      {"/var/log/containers/a.b", "/var/log/containers/a\\.b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteMeta(c.text), c.want);
    // The empty text is left out because an empty pattern matches at every position, so "abcdef"
    // would get many replacements and not one.
    if (*c.text) {
      // Compiling the quoted text and replacing it shows that it matches itself literally, exactly
      // once between "abc" and "def".
      EXPECT_EQ(MustCompile(QuoteMeta(c.text)).ReplaceAllString(std::string("abc") + c.text + "def", "xyz"),
                "abcxyzdef")
          << c.text;
    }
  }
}

}  // namespace
}  // namespace fernwick::core
