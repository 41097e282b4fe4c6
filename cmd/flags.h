// Command-line flags with the conventions operators know from Go programs: "-name value", "-name=value",
// "--name", boolean flags without a value, parsing stops at the first argument that is not a flag or after
// "--". Usage text and complaints read the same way.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick::cmd {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Declares a text flag; the returned reference holds its value and lives as long as the set.
  std::string& String(const std::string& name, std::string default_value, std::string usage);
  bool& Bool(const std::string& name, bool default_value, std::string usage);

  enum class Outcome { kOk, kError, kHelp };
  // Parses `args` (without the command itself). On kError the complaint and the usage were written to
  // `err`; on kHelp ("-h", "-help") the usage.
  Outcome Parse(const std::vector<std::string>& args, std::string& err);

  // "Usage of <name>:" followed by every flag, sorted by name.
  std::string Usage() const;
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  struct Flag {
    bool is_bool = false;
    std::string text;
    bool flag = false;
    std::string default_text;
    std::string usage;
  };
  // Returns false with `complaint` set when the argument at `i` is a bad flag; advances `i`.
  bool ParseOne(const std::vector<std::string>& args, size_t& i, bool& done, bool& help,
                std::string& complaint);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace fernwick::cmd
