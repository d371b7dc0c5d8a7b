#pragma once
// The progress file a front end follows: one JSON document, replaced whole (through
// "<path>.tmp" and a rename) under one mutex. The document in memory follows every change;
// the file follows at once for changes a front end must not miss (phase, statuses, errors,
// plan, completion) and at most every kProgressWriteInterval for the byte and file counts.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"

namespace tarn {

struct Plan;
struct Manifest;

struct ComponentProgress {
  std::string ID;
  std::string DisplayName;
  std::string Kind;
  std::string Status;
  int64_t TotalFiles = 0;
  int64_t CompletedFiles = 0;
  int64_t TotalBytes = 0;
  int64_t CompletedBytes = 0;
  std::string Error;
};

struct UpdateProgress {
  int64_t SchemaVersion = 2;
  std::string OperationID;
  std::string Status;
  std::string Phase;
  std::string CurrentComponent;
  int64_t TotalFiles = 0;
  int64_t CompletedFiles = 0;
  int64_t TotalBytes = 0;
  int64_t CompletedBytes = 0;
  std::vector<ComponentProgress> Components;
  std::string StartedAt;
  std::string UpdatedAt;
  std::string Error;
};

/// The document as compact JSON, exactly as the file holds it.
std::string encodeProgress(const UpdateProgress& doc);

/// One file of the plan as the writer counts it.
struct PlannedFile {
  std::string component;
  std::string path;
  int64_t progressSize = 0;
};
struct ComponentInfo {
  std::string displayName;
  std::string kind;
};

/// Shortest time between two writes of the file for count changes alone.
inline constexpr Nanos kProgressWriteInterval = std::chrono::milliseconds(100);

class ProgressWriter {
 public:
  /// Writes the first document at once (a failure is ignored). A count change that arrives
  /// sooner than kProgressWriteInterval (by `clock`) after the last write is held back; a
  /// background thread writes it once the interval has passed, unless another write has
  /// taken it along by then.
  explicit ProgressWriter(std::string path, FileOps& fs = realFileOps(),
                          const Clock& clock = systemClock());
  /// Writes what is still held back.
  ~ProgressWriter();
  ProgressWriter(const ProgressWriter&) = delete;
  ProgressWriter& operator=(const ProgressWriter&) = delete;

  void SetPlan(const Plan& plan, const Manifest& manifest);
  /// The same from plain lists: files in plan order and the components' names and kinds.
  void SetPlanFiles(const std::vector<PlannedFile>& files,
                    const std::map<std::string, ComponentInfo>& components);
  void SetPhase(const std::string& phase);
  void SetFileBytes(const std::string& component, const std::string& path, int64_t completed);
  void CompleteFile(const std::string& component, const std::string& path);
  void BeginInstall();
  void BeginComponentInstall(const std::string& component);
  void MarkInstalled(const std::string& component);
  void SetComplete();
  void SetComponentError(const std::string& component, const std::string& message);
  void SetError(const std::string& message);
  /// Writes a held-back change now (nothing when the file is current). For every way the
  /// process ends, the fatal exit included.
  void Flush();

  /// The overall status ("downloading", "installing", "complete", "error").
  std::string status();
  /// A copy of the document (tests).
  UpdateProgress snapshot();

 private:
  static std::string fileKey(const std::string& component, const std::string& path);
  ComponentProgress* entryLocked(const std::string& component);
  void setFileBytesLocked(const std::string& key, ComponentProgress* entry, int64_t value);
  /// Records a change: `updated_at` now, and the file written at once when `urgent`, or
  /// when the last write is at least the interval ago; otherwise held back.
  void touchAndWrite(bool urgent = true);
  void writeLocked();
  /// How long until a held-back change is due (zero or less: due now).
  Nanos untilDueLocked() const;
  void flushLoop();
  Status write();

  std::mutex mu_;
  std::condition_variable wake_;
  bool pending_ = false;  // the document holds a change the file does not
  bool stopping_ = false;
  SysTime lastWrite_{};  // by clock_
  std::thread flusher_;
  std::string path_;
  FileOps& fs_;
  const Clock& clock_;
  UpdateProgress progress_;
  std::map<std::string, size_t> componentIndex_;
  std::map<std::string, int64_t> fileBytes_;
  std::map<std::string, int64_t> fileSizes_;
  std::map<std::string, bool> completedFiles_;
  std::map<std::string, int64_t> installedFiles_;
  std::map<std::string, int64_t> componentBytes_;  // sum of fileBytes_ per component
  int64_t totalBytes_ = 0;                         // sum of all fileBytes_
};

/// The writer's file as the exit hook finds it: SetError unless already finished.
void finishUnexpectedly(ProgressWriter& pw);

}  // namespace tarn
