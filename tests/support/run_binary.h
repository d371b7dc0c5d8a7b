#pragma once
// Runs a built program as a user would: its own process, its own environment, its
// standard streams captured.

#include <map>
#include <string>
#include <vector>

namespace tarn {

struct BinaryRun {
  int status = -1;  // exit status, or 128 + signal (on Windows the exit code)
  std::string out;
  std::string err;
};

/// Runs `program` with `args`; `env` entries are set (an empty value sets the variable
/// to empty), and TARN_* variables of the test's own environment are cleared first.
BinaryRun runBinary(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {});

/// Shell-quotes one word.
std::string shellQuote(const std::string& word);

}  // namespace tarn
