#include "support/run_binary.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_tree.h"

namespace tarn {

std::string shellQuote(const std::string& word) {
  std::string q = "'";
  for (const char c : word) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  q += "'";
  return q;
}

BinaryRun runBinary(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
  TempDir io;
  std::string cmd = "env";
  for (const char* var : {"TARN_UPDATE_SERVER", "TARN_CHANNEL", "TARN_LAUNCHER_LOG",
                          "TARN_PROGRESS_FILE", "TARN_NO_HTTPS"}) {
    cmd += " -u ";
    cmd += var;
  }
  for (const auto& [k, v] : env) cmd += " " + shellQuote(k + "=" + v);
  cmd += " " + shellQuote(program);
  for (const auto& a : args) cmd += " " + shellQuote(a);
  cmd += " </dev/null >" + shellQuote(io.join("out")) + " 2>" + shellQuote(io.join("err"));
  const int raw = std::system(cmd.c_str());
  BinaryRun run;
  if (raw != -1 && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
  run.out = readFileOrEmpty(io.join("out"));
  run.err = readFileOrEmpty(io.join("err"));
  return run;
}

}  // namespace tarn
