#include "base/flags.h"

#include <fmt/format.h>

#include "base/gofmt.h"

namespace tarn {

bool parseBoolValue(const std::string& value, bool& ok) {
  ok = true;
  if (value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" ||
      value == "True") {
    return true;
  }
  if (value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "false" ||
      value == "False") {
    return false;
  }
  ok = false;
  return false;
}

void FlagSet::text(std::string name, std::string* target, std::string help) {
  flags_[std::move(name)] = Flag{std::move(help), target, nullptr, *target};
}

void FlagSet::boolean(std::string name, bool* target, std::string help) {
  flags_[std::move(name)] = Flag{std::move(help), nullptr, target, *target ? "true" : "false"};
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  ParseResult result;
  size_t i = 0;
  auto fail = [&](std::string message) {
    result.outcome = Outcome::Error;
    result.error = std::move(message);
    return result;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        result.outcome = Outcome::Help;
        return result;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    Flag& flag = it->second;
    if (flag.boolean != nullptr) {
      if (hasValue) {
        bool ok = false;
        const bool v = parseBoolValue(value, ok);
        if (!ok) {
          return fail(fmt::format("invalid boolean value {} for -{}: parse error", quote(value),
                                  name));
        }
        *flag.boolean = v;
      } else {
        *flag.boolean = true;
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[i++];
    }
    *flag.text = value;
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (flag.text != nullptr) line += " string";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = flag.help;
    for (size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6) {
      help.replace(p, 1, "\n    \t");
    }
    line += help;
    if (flag.text != nullptr && !flag.defaultText.empty()) {
      line += fmt::format(" (default {})", quote(flag.defaultText));
    } else if (flag.boolean != nullptr && flag.defaultText == "true") {
      line += " (default true)";
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace tarn
