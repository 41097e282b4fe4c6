#include "cmd/flags.h"

#include <fmt/format.h>

#include "core/quote.h"
#include "core/strconv.h"

namespace fernwick::cmd {

std::string& FlagSet::String(const std::string& name, std::string default_value, std::string usage) {
  Flag& f = flags_[name];
  f.is_bool = false;
  f.text = default_value;
  f.default_text = std::move(default_value);
  f.usage = std::move(usage);
  return f.text;
}

bool& FlagSet::Bool(const std::string& name, bool default_value, std::string usage) {
  Flag& f = flags_[name];
  f.is_bool = true;
  f.flag = default_value;
  f.default_text = default_value ? "true" : "false";
  f.usage = std::move(usage);
  return f.flag;
}

bool FlagSet::ParseOne(const std::vector<std::string>& args, size_t& i, bool& done, bool& help,
                       std::string& complaint) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return true;
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      i++;
      done = true;
      return true;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    complaint = fmt::format("bad flag syntax: {}", s);
    return false;
  }
  i++;
  bool has_value = false;
  std::string value;
  if (const size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      help = true;
      return false;
    }
    complaint = fmt::format("flag provided but not defined: -{}", name);
    return false;
  }
  Flag& f = it->second;
  if (f.is_bool) {
    if (has_value) {
      core::Result<bool> b = core::ParseBool(value);
      if (!b.ok()) {
        complaint = fmt::format("invalid boolean value {} for -{}: parse error", core::Quote(value), name);
        return false;
      }
      f.flag = *b;
    } else {
      f.flag = true;
    }
    return true;
  }
  if (!has_value) {
    if (i >= args.size()) {
      complaint = fmt::format("flag needs an argument: -{}", name);
      return false;
    }
    value = args[i++];
  }
  f.text = value;
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& err) {
  size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    bool help = false;
    std::string complaint;
    if (!ParseOne(args, i, done, help, complaint)) {
      if (help) {
        err = Usage();
        return Outcome::kHelp;
      }
      err = complaint + "\n" + Usage();
      return Outcome::kError;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.is_bool) out += " string";
    out += "\n    \t" + f.usage;
    const bool zero = f.is_bool ? f.default_text == "false" : f.default_text.empty();
    if (!zero) {
      out += f.is_bool ? fmt::format(" (default {})", f.default_text)
                       : fmt::format(" (default {})", core::Quote(f.default_text));
    }
    out += "\n";
  }
  return out;
}

}  // namespace fernwick::cmd
