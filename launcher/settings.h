#pragma once
// The launcher's settings: ten options, five of them defaulting from the environment.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

struct Settings {
  std::string server;
  std::string install;
  std::string exe;
  bool checkOnly = false;
  bool dryRun = false;
  std::string channel;
  std::string log;
  std::string progressFile;
  bool noHTTPS = false;
  /// Install the resolved release even when this machine quarantined it.
  bool retryUpdate = false;
  std::string trustedKeysFile;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

/// The variable's value when set and not empty, else `fallback`.
std::string envOr(const EnvLookup& env, const std::string& key, const std::string& fallback);
/// 1/true/yes/on and 0/false/no/off (trimmed, any case); anything else gives `fallback`.
bool envOrBool(const EnvLookup& env, const std::string& key, bool fallback);
/// The directory of the running executable, or "." when it cannot be determined.
std::string defaultInstallDir();

struct SettingsOutcome {
  std::optional<Settings> settings;  // set when the launcher should run
  int exitStatus = 0;                // otherwise: 0 after -h/-help, 2 after a bad command line
  std::string stderrText;            // what to print on standard error before exiting
};

/// Reads the environment, then the command line (`args` without the program name).
SettingsOutcome parseSettings(const std::string& program, const std::vector<std::string>& args,
                              const EnvLookup& env, const std::string& defaultInstall);

}  // namespace tarn
