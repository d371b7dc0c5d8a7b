#pragma once
// Command-line options in the launcher's classic style: -name value, -name=value, one or
// two leading dashes, switches as -name or -name=bool. Parsing stops at the first
// non-option argument or after "--".

#include <map>
#include <string>
#include <vector>

namespace tarn {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  /// Text option; `*target` holds the default and receives the value.
  void text(std::string name, std::string* target, std::string help);
  /// Switch; `*target` holds the default and receives the value.
  void boolean(std::string name, bool* target, std::string help);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    /// For Error: the reason line. The caller prints it, then usage().
    std::string error;
    /// Arguments left after the options.
    std::vector<std::string> rest;
  };
  ParseResult parse(const std::vector<std::string>& args);

  /// "Usage of <program>:" and every option in alphabetical order with its defaults.
  std::string usage() const;

 private:
  struct Flag {
    std::string help;
    std::string* text = nullptr;
    bool* boolean = nullptr;
    std::string defaultText;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
};

/// The switch values a -name=value switch accepts; nullopt-like false in `ok` otherwise.
bool parseBoolValue(const std::string& value, bool& ok);

}  // namespace tarn
