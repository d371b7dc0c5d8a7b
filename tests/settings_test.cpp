#include "launcher/settings.h"

#include <gtest/gtest.h>

#include <map>

#include "base/flags.h"

namespace tarn {
namespace {

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& key) -> std::optional<std::string> {
    const auto it = vars.find(key);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Settings, DefaultsAndEnvironment) {
  const auto out = parseSettings("tarn-launcher", {}, envOf({}), "/opt/app");
  ASSERT_TRUE(out.settings);
  EXPECT_EQ(out.settings->server, TARN_DEFAULT_SERVER);
  EXPECT_EQ(out.settings->install, "/opt/app");
  EXPECT_EQ(out.settings->channel, "stable");
  EXPECT_EQ(out.settings->log, "");
  EXPECT_FALSE(out.settings->noHTTPS);
  EXPECT_FALSE(out.settings->retryUpdate);

  const auto env = envOf({{"TARN_UPDATE_SERVER", "https://s"}, {"TARN_CHANNEL", ""},
                          {"TARN_LAUNCHER_LOG", "/l"}, {"TARN_PROGRESS_FILE", "/p"},
                          {"TARN_NO_HTTPS", " Yes "}, {"TARN_RETRY_UPDATE", "ON"}});
  const auto s = parseSettings("x", {}, env, ".").settings;
  ASSERT_TRUE(s);
  EXPECT_EQ(s->server, "https://s");
  EXPECT_EQ(s->channel, "stable");  // empty variable gives the default
  EXPECT_EQ(s->log, "/l");
  EXPECT_EQ(s->progressFile, "/p");
  EXPECT_TRUE(s->noHTTPS);
  EXPECT_TRUE(s->retryUpdate);

  // The command line wins over the environment; an empty value is used as given.
  const auto s2 = parseSettings("x",
                                {"-channel=internal", "-no-https=false", "-server=",
                                 "--retry-update=F"},
                                envOf({{"TARN_CHANNEL", "beta"}, {"TARN_NO_HTTPS", "1"},
                                       {"TARN_RETRY_UPDATE", "1"}}),
                                ".")
                      .settings;
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->channel, "internal");
  EXPECT_FALSE(s2->noHTTPS);
  EXPECT_FALSE(s2->retryUpdate);
  EXPECT_EQ(s2->server, "");
}

TEST(Settings, EnvSwitch) {
  struct Case {
    const char* value;
    bool fallback, want;
  } cases[] = {{"1", false, true},    {"TRUE", false, true}, {" on\t", false, true},
               {"Yes", false, true},  {"OFF", true, false},  {"no", true, false},
               {"0", true, false},    {"y", false, false},   {"2", false, false},
               {"y", true, true},     {"", true, true},      {"  ", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(envOrBool(envOf({{"K", c.value}}), "K", c.fallback), c.want);
  }
  EXPECT_TRUE(envOrBool(envOf({}), "K", true));
}

TEST(Settings, CommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: runs
    std::string firstLine;
  } cases[] = {
      {{"-install", "/a"}, -1, ""},
      {{"--install=/a"}, -1, ""},
      {{"-dry-run", "/ignored"}, -1, ""},
      {{"-install=/a", "--", "-bogus"}, -1, ""},
      {{"-install=/a", "rest", "-bogus"}, -1, ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-install"}, 2, "flag needs an argument: -install"},
      {{"-dry-run=maybe"}, 2, "invalid boolean value \"maybe\" for -dry-run: parse error"},
      {{"---install=/a"}, 2, "bad flag syntax: ---install=/a"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-h"}, 0, "Usage of prog:"},
      {{"--help"}, 0, "Usage of prog:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto out = parseSettings("prog", c.args, envOf({}), ".");
    if (c.status < 0) {
      ASSERT_TRUE(out.settings);
      continue;
    }
    ASSERT_FALSE(out.settings);
    EXPECT_EQ(out.exitStatus, c.status);
    EXPECT_EQ(out.stderrText.substr(0, out.stderrText.find('\n')), c.firstLine);
  }
  const auto s = parseSettings("p", {"-dry-run", "-check-only=T", "-retry-update", "-exe", "app"},
                               envOf({{"TARN_RETRY_UPDATE", "off"}}), ".");
  ASSERT_TRUE(s.settings);
  EXPECT_TRUE(s.settings->retryUpdate);
  EXPECT_TRUE(s.settings->dryRun);
  EXPECT_TRUE(s.settings->checkOnly);
  EXPECT_EQ(s.settings->exe, "app");
}

TEST(Settings, UsageText) {
  const auto out = parseSettings("./tarn-launcher", {"-help"},
                                 envOf({{"TARN_UPDATE_SERVER", "https://b"},
                                        {"TARN_NO_HTTPS", "on"},
                                        {"TARN_RETRY_UPDATE", "yes"},
                                        {"TARN_TRUSTED_KEYS_FILE", "/k/release.pub"}}),
                                 "/opt/app");
  EXPECT_EQ(out.stderrText,
            "Usage of ./tarn-launcher:\n"
            "  -channel string\n"
            "    \tUpdate channel: stable or internal (default \"stable\")\n"
            "  -check-only\n"
            "    \tUpdate without launching the app\n"
            "  -dry-run\n"
            "    \tDiff only: show what would change without applying\n"
            "  -exe string\n"
            "    \tApp executable to launch after updating\n"
            "  -install string\n"
            "    \tInstall directory (contains components/) (default \"/opt/app\")\n"
            "  -log string\n"
            "    \tLog file path (default: <install>/launcher.log)\n"
            "  -no-https\n"
            "    \tAllow plain HTTP update transport (development only) (default true)\n"
            "  -progress-file string\n"
            "    \tWrite update progress JSON to this file\n"
            "  -retry-update\n"
            "    \tInstall the release even if it was rolled back on this machine before "
            "(default true)\n"
            "  -server string\n"
            "    \tUpdate server base URL (OSS bucket) (default \"https://b\")\n"
            "  -trusted-keys string\n"
            "    \tFile of minisign public keys trusted to sign latest.json (besides the built-in "
            "ones) (default \"/k/release.pub\")\n");
}

}  // namespace
}  // namespace tarn
