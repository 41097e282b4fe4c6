#include "pipeline/template_string.h"

#include <optional>
#include <span>

#include "core/log/log.h"

namespace fernwick::pipeline {
namespace {

constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

// Templates can come from workload annotations: chained replace() and escape calls multiply a value's
// length at each step, so together the calls of one expansion may add at most this many bytes; a call that
// would add more leaves its value as it is instead of allocating without bound.
constexpr size_t kMaxGrowth = 1 << 20;

bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool IsFunctionChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// The length of the placeholder that starts at s[0], or 0 when none does:
// "{{" [a-z0-9_]* ("::" [a-z_]+ "(" [^)]* ")")* "}}".
size_t MatchPlaceholder(std::string_view s) {
  if (!s.starts_with("{{")) return 0;
  size_t i = 2;
  while (i < s.size() && IsNameChar(s[i])) i++;
  for (;;) {
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("}}")) return i + 2;
    if (!rest.starts_with("::")) return 0;
    size_t j = i + 2;
    while (j < s.size() && IsFunctionChar(s[j])) j++;
    if (j == i + 2 || j >= s.size() || s[j] != '(') return 0;
    const size_t close = s.find(')', j + 1);
    if (close == std::string_view::npos) return 0;
    i = close + 1;
  }
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.push_back(s);
  return out;
}

std::string_view TrimCutset(std::string_view s, std::string_view cutset) {
  const size_t first = s.find_first_not_of(cutset);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(cutset) - first + 1);
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (;;) {
    const size_t at = s.find(from);
    if (at == std::string_view::npos) break;
    out.append(s.substr(0, at)).append(to);
    s.remove_prefix(at + from.size());
  }
  out.append(s);
  return out;
}

// Percent-encodes every byte for which `keep` is false; `space_as_plus` writes the blank as "+".
template <typename Keep>
std::string Escape(std::string_view s, Keep keep, bool space_as_plus) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string PathEscape(std::string_view s) {
  return Escape(
      s,
      [](unsigned char c) {
        return Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
      },
      false);
}

std::string QueryEscape(std::string_view s) { return Escape(s, Unreserved, true); }

class Expander {
 public:
  Expander(const std::vector<const EventFields*>& fields, std::string_view host, const core::Time* time,
           bool keep_unmatched, const core::Zone& zone)
      : fields_(fields), host_(host), time_(time), keep_unmatched_(keep_unmatched), zone_(zone) {}

  std::string Expand(std::string_view tmpl) const {
    std::string out;
    size_t i = 0;
    while (i < tmpl.size()) {
      const size_t at = tmpl.find("{{", i);
      if (at == std::string_view::npos) break;
      const size_t len = MatchPlaceholder(tmpl.substr(at));
      if (len == 0) {
        out.append(tmpl.substr(i, at + 1 - i));
        i = at + 1;
        continue;
      }
      out.append(tmpl.substr(i, at - i));
      out.append(Value(tmpl.substr(at, len)));
      i = at + len;
    }
    out.append(tmpl.substr(std::min(i, tmpl.size())));
    return out;
  }

 private:
  // The first field value named `name` in the sets, in order.
  const FieldValue* Lookup(std::string_view name) const {
    for (const EventFields* f : fields_) {
      if (f == nullptr) continue;
      if (const FieldValue* v = f->Find(name)) return v;
    }
    return nullptr;
  }

  std::string Value(std::string_view placeholder) const {
    const std::vector<std::string_view> pieces = Split(TrimCutset(placeholder, "{}"), "::");
    const std::string_view name = pieces[0];
    const std::span<const std::string_view> calls(pieces.data() + 1, pieces.size() - 1);
    std::optional<std::string> value;
    if (name == "host") {
      value = Apply(std::string(host_), calls);
    } else if (name == "timestamp") {
      if (time_ == nullptr) return std::string(placeholder);
      if (!calls.empty() && calls[0].starts_with("format(") && calls[0].ends_with(")")) {
        const std::string_view layout = calls[0].substr(7, calls[0].size() - 8);
        value = Apply(core::FormatTime(*time_, layout, zone_), calls.subspan(1));
      } else {
        return core::FormatTime(*time_, kRFC3339, zone_);
      }
    } else if (name.empty() && !calls.empty() && calls[0].starts_with("coalesce(")) {
      value = Apply(std::string(), calls);
    } else {
      const FieldValue* v = Lookup(name);
      if (v == nullptr) return keep_unmatched_ ? std::string(placeholder) : "-";
      const std::string* text = v->text();
      if (text == nullptr) {
        core::log::Warn().Printf("cannot use {} as template (not a string)", name);
        return std::string(placeholder);
      }
      value = Apply(*text, calls);
    }
    return value ? std::move(*value) : "-";
  }

  // Applies the calls left to right; nothing when a coalesce found no text (the placeholder becomes "-").
  std::optional<std::string> Apply(std::string value, std::span<const std::string_view> calls) const {
    for (const std::string_view call : calls) {
      const size_t open = call.find('(');
      if (open == std::string_view::npos || open == 0 || !call.ends_with(")")) {
        core::log::Warn().Printf("unknown function {}", call);
        break;
      }
      const std::string_view function = call.substr(0, open);
      const std::string_view args = call.substr(open + 1, call.size() - open - 2);
      if (function == "replace") {
        value = Replace(std::move(value), args);
      } else if (function == "coalesce") {
        std::optional<std::string> found = Coalesce(args);
        if (!found) return std::nullopt;
        value = std::move(*found);
      } else if (function == "path_escape") {
        value = WithinGrowth(std::move(value), PathEscape(value), function);
      } else if (function == "query_escape") {
        value = WithinGrowth(std::move(value), QueryEscape(value), function);
      } else {
        core::log::Warn().Printf("unknown function {}", call);
      }
    }
    return value;
  }

  std::string Replace(std::string value, std::string_view args) const {
    const std::vector<std::string_view> pieces = Split(args, ",");
    if (pieces.size() != 2) core::log::Warn().Printf("expecting 2 arguments for replace function");
    // Without a search text there is nothing to replace (and no sensible way to insert between every
    // character), so the value stays as it is.
    if (pieces.size() < 2 || pieces[0].empty()) return value;
    if (pieces[1].size() > pieces[0].size()) {
      // Counted first: one replace of a long value can ask for far more than the whole allowance.
      size_t count = 0;
      for (size_t at = value.find(pieces[0]); at != std::string::npos;
           at = value.find(pieces[0], at + pieces[0].size())) {
        ++count;
      }
      const size_t growth = count * (pieces[1].size() - pieces[0].size());
      if (growth > growth_left_) return Refuse(std::move(value), "replace");
      growth_left_ -= growth;
    }
    return ReplaceAll(value, pieces[0], pieces[1]);
  }

  // An escape at most triples its value, so it is made first and kept only within the allowance.
  std::string WithinGrowth(std::string value, std::string escaped, std::string_view function) const {
    const size_t growth = escaped.size() - value.size();
    if (growth > growth_left_) return Refuse(std::move(value), function);
    growth_left_ -= growth;
    return escaped;
  }

  static std::string Refuse(std::string value, std::string_view function) {
    core::log::Warn().Printf(
        "{} function would make the template's values longer than {} bytes: value kept as it is", function,
        kMaxGrowth);
    return value;
  }

  std::optional<std::string> Coalesce(std::string_view args) const {
    const std::vector<std::string_view> pieces = Split(args, ",");
    if (pieces.size() < 2) core::log::Warn().Printf("expecting at least 2 arguments for coalesce function");
    for (const std::string_view piece : pieces) {
      const std::string_view name = TrimCutset(piece, " ");
      for (const EventFields* f : fields_) {
        if (f == nullptr) continue;
        const FieldValue* v = f->Find(name);
        if (v == nullptr) continue;
        if (const std::string* text = v->text()) return *text;
        core::log::Warn().Printf("cannot use {} as template (not a string)", v->String());
      }
    }
    return std::nullopt;
  }

  const std::vector<const EventFields*>& fields_;
  std::string_view host_;
  const core::Time* time_;
  bool keep_unmatched_;
  const core::Zone& zone_;
  mutable size_t growth_left_ = kMaxGrowth;
};

}  // namespace

std::string TemplateString(std::string_view tmpl, const std::vector<const EventFields*>& fields,
                           std::string_view host, const core::Time* time, bool keep_unmatched,
                           const core::Zone& zone) {
  return Expander(fields, host, time, keep_unmatched, zone).Expand(tmpl);
}

}  // namespace fernwick::pipeline
