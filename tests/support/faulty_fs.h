#pragma once
// A FileOps that passes calls through to another one but can make chosen calls fail, so
// every error and undo path can run in tests (CI runs as root: permission bits stop nothing).
// It counts calls per operation and logs each one for assertions. Thread-safe.
//
// It can also play a power cut: it follows what has reached the device below chosen roots
// (a change is pending until a flush covers it), stops the program's changes at a chosen
// one, and then rewrites the real trees to what a device could hold after the cut.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/fs.h"

namespace tarn {

class FaultyFileOps : public FileOps {
 public:
  enum class Op {
    Stat,
    Lstat,
    ReadDir,
    ReadFile,
    MkdirAll,
    WriteFile,
    OpenAppend,
    CreateTemp,
    Chmod,
    Rename,
    Remove,
    RemoveAll,
    RealPath,
    CreateNew,
    SyncDir,
    SyncFs,  // syncFileSystems
    Write,   // WritableFile::write
    Sync,    // WritableFile::sync
    Close,   // WritableFile::close
    // Rule and counter kinds only, never logged themselves:
    Inspect,  // Stat or Lstat
    Any,      // every operation
  };

  /// What a triggered rule fails with: an errno (the message is built like the real one,
  /// "<verb> <path>: <system text>") or a fixed Error.
  using Fault = std::variant<int, Error>;

  struct Call {
    Op op;
    std::string path;
    std::string path2;  // rename's target
  };

  explicit FaultyFileOps(FileOps& inner = realFileOps());
  ~FaultyFileOps() override;

  /// Fails only the `n`-th (1-based) call of `op`, counted from construction or reset().
  void failNth(Op op, int n, Fault fault = EIO);
  /// Fails the `n`-th call of `op` and every later one.
  void failFrom(Op op, int n, Fault fault = EIO);
  /// Fails every call of `op`.
  void failAll(Op op, Fault fault = EIO) { failFrom(op, 1, std::move(fault)); }
  /// Fails every call of `op` whose path (either path for rename) equals or ends with
  /// `pathSuffix`.
  void failPath(Op op, std::string pathSuffix, Fault fault = EIO);
  /// Like failPath, but only the first `times` matching calls fail.
  void failPathTimes(Op op, std::string pathSuffix, int times, Fault fault = EIO);
  /// Runs before every call is checked and forwarded, outside the lock (e.g. to change the
  /// disk between two steps of the code under test).
  void setBeforeCall(std::function<void(const Call&)> hook);

  /// Drops rules, counters and the log.
  void reset();
  void clearRules();

  /// Calls of `op` so far (failed ones included); Inspect and Any sum their kinds.
  int calls(Op op) const;
  /// Every call so far, in order.
  std::vector<Call> callLog() const;
  /// The log as text: "rename /a /b", "writeFile /x", ...
  std::vector<std::string> log() const;
  /// How many calls were made to fail.
  int failures() const;

  static const char* opName(Op op);

  // Power-cut model. What it assumes of the device, as journaling file systems behave:
  // - file data is durable once the file is flushed (WritableFile::sync) or its file system
  //   is (syncFileSystems); until then it may be lost, leaving the last flushed content
  //   (empty for a new file);
  // - a creation, rename or removal is durable once a directory it changed is flushed
  //   (syncDir) or its file system is; a mode change only with its file's flush or the
  //   file system's; a change made durable takes along the earlier ones on the same paths,
  //   their parents and their children (a directory's removal its entries' removal, a new
  //   entry its directory);
  // - of the changes not yet durable, the device keeps a prefix in the order they were made
  //   (none, some, or all of them), never a later one without the earlier ones.

  /// Starts the model: everything below `roots` (absolute paths) is durable as it stands.
  /// While it runs, flushes go to the model alone.
  void trackPowerCut(std::vector<std::string> roots);
  /// The power goes at the `n`-th change below the roots (1-based; flushes count as
  /// changes): that call and every later change fail with EIO without reaching the disk,
  /// as they would for a program that is no more. 0: never.
  void cutPowerAt(int n);
  /// Changes below the roots so far.
  int changesSoFar() const;
  /// Changes made and not durable (the most a cut can lose).
  size_t unflushedChanges() const;
  /// Rewrites the trees below the roots as the device holds them after the cut, keeping the
  /// first `keep` of the changes that were not durable, and ends the model.
  void applyPowerCut(size_t keep);

  Result<FileInfo> stat(const std::string& path) override;
  Result<FileInfo> lstat(const std::string& path) override;
  Result<std::vector<DirEntry>> readDir(const std::string& path) override;
  Result<std::string> readFile(const std::string& path) override;
  Status mkdirAll(const std::string& path, uint32_t mode) override;
  Status writeFile(const std::string& path, std::string_view data, uint32_t mode) override;
  Result<std::unique_ptr<WritableFile>> openAppend(const std::string& path, uint32_t mode) override;
  Result<std::unique_ptr<WritableFile>> createTemp(const std::string& dir,
                                                   std::string_view pattern) override;
  Result<std::unique_ptr<WritableFile>> createNew(const std::string& path,
                                                  uint32_t mode) override;
  Status chmod(const std::string& path, uint32_t mode) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status removeAll(const std::string& path) override;
  Result<std::string> realPath(const std::string& path) override;
  std::string tempDir() override { return inner_.tempDir(); }
  Status syncDir(const std::string& dir) override;
  bool canSyncFileSystems() override { return inner_.canSyncFileSystems(); }
  Status syncFileSystems(const std::vector<std::string>& paths) override;

  /// Records the call and returns the error it must fail with, if a rule says so. Used by
  /// the wrapped WritableFile too.
  std::optional<Error> check(Op op, const std::string& path, const std::string& path2 = {});

  class PowerCutModel;
  /// The model's view of a file opened through this wrapper (0: not followed).
  void noteWrite(uint64_t file, std::string_view data);
  /// True when the model took the flush (the real one would only cost time).
  bool noteSync(uint64_t file);

 private:
  struct Rule {
    Op op;
    int from = 0;  // first failing call number, 0 = not by number
    int to = 0;    // last failing call number, 0 = no limit
    std::optional<std::string> pathSuffix;
    int timesLeft = -1;  // for path rules, -1 = unlimited
    Fault fault;
  };

  static bool matchesOp(Op rule, Op call);
  int countLocked(Op op) const;

  FileOps& inner_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<Call> log_;
  int counts_[static_cast<int>(Op::Inspect)] = {};
  int failures_ = 0;
  std::function<void(const Call&)> beforeCall_;
  std::unique_ptr<PowerCutModel> model_;  // guarded by mu_
};

}  // namespace tarn
