#include "tests/support/faulty_fs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarn {

namespace {

using Op = FaultyFileOps::Op;

/// The verb the real implementation puts in front of the path for a failure of `op`.
const char* errorVerb(Op op) {
  switch (op) {
    case Op::Stat:
      return "stat";
    case Op::Lstat:
      return "lstat";
    case Op::ReadDir:
    case Op::ReadFile:
    case Op::WriteFile:
    case Op::OpenAppend:
    case Op::CreateTemp:
      return "open";
    case Op::MkdirAll:
      return "mkdir";
    case Op::Chmod:
      return "chmod";
    case Op::Rename:
      return "rename";
    case Op::Remove:
      return "remove";
    case Op::RemoveAll:
      return "unlinkat";
    case Op::RealPath:
      return "realpath";
    case Op::Write:
      return "write";
    case Op::Sync:
      return "sync";
    case Op::Close:
      return "close";
    default:
      return "op";
  }
}

std::string systemText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error makeError(const FaultyFileOps::Fault& fault, Op op, const std::string& path,
                const std::string& path2) {
  if (const Error* e = std::get_if<Error>(&fault)) return *e;
  const int err = std::get<int>(fault);
  std::string where = path;
  if (op == Op::Rename) where += " " + path2;
  if (op == Op::CreateTemp) where += "/" + path2;
  return Error::system(fmt::format("{} {}: {}", errorVerb(op), where, systemText(err)), err,
                       err == ENOENT || err == ENOTDIR);
}

class FaultyWritableFile final : public WritableFile {
 public:
  FaultyWritableFile(FaultyFileOps& owner, std::unique_ptr<WritableFile> inner)
      : owner_(owner), inner_(std::move(inner)) {}

  const std::string& path() const override { return inner_->path(); }

  Status write(std::string_view data) override {
    if (auto e = owner_.check(Op::Write, path())) return fail(std::move(*e));
    return inner_->write(data);
  }

  Status sync() override {
    if (auto e = owner_.check(Op::Sync, path())) return fail(std::move(*e));
    return inner_->sync();
  }

  Status close() override {
    if (auto e = owner_.check(Op::Close, path())) {
      // A failed close still releases the descriptor, as close(2) does.
      (void)inner_->close();
      return fail(std::move(*e));
    }
    return inner_->close();
  }

 private:
  FaultyFileOps& owner_;
  std::unique_ptr<WritableFile> inner_;
};

}  // namespace

const char* FaultyFileOps::opName(Op op) {
  switch (op) {
    case Op::Stat:
      return "stat";
    case Op::Lstat:
      return "lstat";
    case Op::ReadDir:
      return "readDir";
    case Op::ReadFile:
      return "readFile";
    case Op::MkdirAll:
      return "mkdirAll";
    case Op::WriteFile:
      return "writeFile";
    case Op::OpenAppend:
      return "openAppend";
    case Op::CreateTemp:
      return "createTemp";
    case Op::Chmod:
      return "chmod";
    case Op::Rename:
      return "rename";
    case Op::Remove:
      return "remove";
    case Op::RemoveAll:
      return "removeAll";
    case Op::RealPath:
      return "realPath";
    case Op::Write:
      return "write";
    case Op::Sync:
      return "sync";
    case Op::Close:
      return "close";
    case Op::Inspect:
      return "inspect";
    case Op::Any:
      return "any";
  }
  return "?";
}

void FaultyFileOps::failNth(Op op, int n, Fault fault) {
  std::lock_guard lock(mu_);
  rules_.push_back({op, n, n, std::nullopt, -1, std::move(fault)});
}

void FaultyFileOps::failFrom(Op op, int n, Fault fault) {
  std::lock_guard lock(mu_);
  rules_.push_back({op, n, 0, std::nullopt, -1, std::move(fault)});
}

void FaultyFileOps::failPath(Op op, std::string pathSuffix, Fault fault) {
  failPathTimes(op, std::move(pathSuffix), -1, std::move(fault));
}

void FaultyFileOps::failPathTimes(Op op, std::string pathSuffix, int times, Fault fault) {
  std::lock_guard lock(mu_);
  rules_.push_back({op, 0, 0, std::move(pathSuffix), times, std::move(fault)});
}

void FaultyFileOps::setBeforeCall(std::function<void(const Call&)> hook) {
  std::lock_guard lock(mu_);
  beforeCall_ = std::move(hook);
}

void FaultyFileOps::reset() {
  std::lock_guard lock(mu_);
  rules_.clear();
  log_.clear();
  std::fill(std::begin(counts_), std::end(counts_), 0);
  failures_ = 0;
}

void FaultyFileOps::clearRules() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

bool FaultyFileOps::matchesOp(Op rule, Op call) {
  if (rule == Op::Any) return true;
  if (rule == Op::Inspect) return call == Op::Stat || call == Op::Lstat;
  return rule == call;
}

int FaultyFileOps::countLocked(Op op) const {
  int total = 0;
  for (int i = 0; i < static_cast<int>(Op::Inspect); ++i) {
    if (matchesOp(op, static_cast<Op>(i))) total += counts_[i];
  }
  return total;
}

int FaultyFileOps::calls(Op op) const {
  std::lock_guard lock(mu_);
  return countLocked(op);
}

std::vector<FaultyFileOps::Call> FaultyFileOps::callLog() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<std::string> FaultyFileOps::log() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(log_.size());
  for (const auto& c : log_) {
    std::string line = fmt::format("{} {}", opName(c.op), c.path);
    if (!c.path2.empty()) line += " " + c.path2;
    out.push_back(std::move(line));
  }
  return out;
}

int FaultyFileOps::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

std::optional<Error> FaultyFileOps::check(Op op, const std::string& path,
                                          const std::string& path2) {
  const Call call{op, path, path2};
  std::function<void(const Call&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = beforeCall_;
  }
  if (hook) hook(call);

  std::lock_guard lock(mu_);
  log_.push_back(call);
  ++counts_[static_cast<int>(op)];
  for (auto& rule : rules_) {
    if (!matchesOp(rule.op, op)) continue;
    if (rule.pathSuffix) {
      if (rule.timesLeft == 0) continue;
      const bool hit = path.ends_with(*rule.pathSuffix) ||
                       (op == Op::Rename && path2.ends_with(*rule.pathSuffix));
      if (!hit) continue;
      if (rule.timesLeft > 0) --rule.timesLeft;
    } else {
      const int n = countLocked(rule.op);
      if (n < rule.from || (rule.to != 0 && n > rule.to)) continue;
    }
    ++failures_;
    return makeError(rule.fault, op, path, path2);
  }
  return std::nullopt;
}

Result<FileInfo> FaultyFileOps::stat(const std::string& path) {
  if (auto e = check(Op::Stat, path)) return fail(std::move(*e));
  return inner_.stat(path);
}

Result<FileInfo> FaultyFileOps::lstat(const std::string& path) {
  if (auto e = check(Op::Lstat, path)) return fail(std::move(*e));
  return inner_.lstat(path);
}

Result<std::vector<DirEntry>> FaultyFileOps::readDir(const std::string& path) {
  if (auto e = check(Op::ReadDir, path)) return fail(std::move(*e));
  return inner_.readDir(path);
}

Result<std::string> FaultyFileOps::readFile(const std::string& path) {
  if (auto e = check(Op::ReadFile, path)) return fail(std::move(*e));
  return inner_.readFile(path);
}

Status FaultyFileOps::mkdirAll(const std::string& path, uint32_t mode) {
  if (auto e = check(Op::MkdirAll, path)) return fail(std::move(*e));
  return inner_.mkdirAll(path, mode);
}

Status FaultyFileOps::writeFile(const std::string& path, std::string_view data, uint32_t mode) {
  if (auto e = check(Op::WriteFile, path)) return fail(std::move(*e));
  return inner_.writeFile(path, data, mode);
}

Result<std::unique_ptr<WritableFile>> FaultyFileOps::openAppend(const std::string& path,
                                                                uint32_t mode) {
  if (auto e = check(Op::OpenAppend, path)) return fail(std::move(*e));
  auto f = inner_.openAppend(path, mode);
  if (!f) return f;
  return std::make_unique<FaultyWritableFile>(*this, std::move(*f));
}

Result<std::unique_ptr<WritableFile>> FaultyFileOps::createTemp(const std::string& dir,
                                                                std::string_view pattern) {
  if (auto e = check(Op::CreateTemp, dir, std::string(pattern))) return fail(std::move(*e));
  auto f = inner_.createTemp(dir, pattern);
  if (!f) return f;
  return std::make_unique<FaultyWritableFile>(*this, std::move(*f));
}

Status FaultyFileOps::chmod(const std::string& path, uint32_t mode) {
  if (auto e = check(Op::Chmod, path)) return fail(std::move(*e));
  return inner_.chmod(path, mode);
}

Status FaultyFileOps::rename(const std::string& from, const std::string& to) {
  if (auto e = check(Op::Rename, from, to)) return fail(std::move(*e));
  return inner_.rename(from, to);
}

Status FaultyFileOps::remove(const std::string& path) {
  if (auto e = check(Op::Remove, path)) return fail(std::move(*e));
  return inner_.remove(path);
}

Status FaultyFileOps::removeAll(const std::string& path) {
  if (auto e = check(Op::RemoveAll, path)) return fail(std::move(*e));
  return inner_.removeAll(path);
}

Result<std::string> FaultyFileOps::realPath(const std::string& path) {
  if (auto e = check(Op::RealPath, path)) return fail(std::move(*e));
  return inner_.realPath(path);
}

}  // namespace tarn
