#pragma once
// Setting environment variables from tests, on every platform.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tarn {

/// Sets (or, with nullopt, removes) a variable of this process's environment.
inline void setEnvVar(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // _wputenv_s updates the C runtime's copy and the system's, which child processes and
  // GetEnvironmentVariable see; an empty value removes the variable. The values are UTF-8.
  const auto wide = [](const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end())).wstring();
  };
  _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

/// Sets a variable for the lifetime of the object, then restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    setEnvVar(name_, value);
  }
  ~ScopedEnv() { setEnvVar(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tarn
