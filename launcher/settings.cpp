#include "launcher/settings.h"

#include <algorithm>

#include "base/flags.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace tarn {

std::string envOr(const EnvLookup& env, const std::string& key, const std::string& fallback) {
  const auto v = env(key);
  if (!v || v->empty()) return fallback;
  return *v;
}

bool envOrBool(const EnvLookup& env, const std::string& key, bool fallback) {
  const auto raw = env(key);
  if (!raw || raw->empty()) return fallback;
  const char* blanks = " \t\n\r\v\f";
  const size_t b = raw->find_first_not_of(blanks);
  if (b == std::string::npos) return fallback;
  std::string v = raw->substr(b, raw->find_last_not_of(blanks) - b + 1);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return fallback;
}

std::string defaultInstallDir() {
  const auto exe = executablePath();
  if (!exe) return ".";
  return paths::dir(*exe);
}

SettingsOutcome parseSettings(const std::string& program, const std::vector<std::string>& args,
                              const EnvLookup& env, const std::string& defaultInstall) {
  Settings s;
  FlagSet flags(program);
  s.server = envOr(env, "TARN_UPDATE_SERVER", TARN_DEFAULT_SERVER);
  flags.text("server", &s.server, "Update server base URL (OSS bucket)");
  s.install = defaultInstall;
  flags.text("install", &s.install, "Install directory (contains components/)");
  flags.text("exe", &s.exe, "App executable to launch after updating");
  flags.boolean("check-only", &s.checkOnly, "Update without launching the app");
  flags.boolean("dry-run", &s.dryRun, "Diff only: show what would change without applying");
  s.channel = envOr(env, "TARN_CHANNEL", "stable");
  flags.text("channel", &s.channel, "Update channel: stable or internal");
  s.log = envOr(env, "TARN_LAUNCHER_LOG", "");
  flags.text("log", &s.log, "Log file path (default: <install>/launcher.log)");
  s.progressFile = envOr(env, "TARN_PROGRESS_FILE", "");
  flags.text("progress-file", &s.progressFile, "Write update progress JSON to this file");
  s.noHTTPS = envOrBool(env, "TARN_NO_HTTPS", false);
  flags.boolean("no-https", &s.noHTTPS, "Allow plain HTTP update transport (development only)");
  s.retryUpdate = envOrBool(env, "TARN_RETRY_UPDATE", false);
  flags.boolean("retry-update", &s.retryUpdate,
                "Install the release even if it was rolled back on this machine before");
  s.trustedKeysFile = envOr(env, "TARN_TRUSTED_KEYS_FILE", "");
  flags.text(
      "trusted-keys", &s.trustedKeysFile,
      "File of minisign public keys trusted to sign latest.json (besides the built-in ones)");

  SettingsOutcome out;
  const auto parsed = flags.parse(args);
  switch (parsed.outcome) {
    case FlagSet::Outcome::Help:
      out.exitStatus = 0;
      out.stderrText = flags.usage();
      return out;
    case FlagSet::Outcome::Error:
      out.exitStatus = 2;
      out.stderrText = parsed.error + "\n" + flags.usage();
      return out;
    case FlagSet::Outcome::Ok:
      break;
  }
  out.settings = s;
  return out;
}

}  // namespace tarn
