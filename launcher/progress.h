#pragma once
// The progress file a front end follows: one JSON document, rewritten whole (through
// "<path>.tmp" and a rename) after every change, under one mutex.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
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

class ProgressWriter {
 public:
  /// Writes the first document at once (a failure is ignored).
  explicit ProgressWriter(std::string path, FileOps& fs = realFileOps(),
                          const Clock& clock = systemClock());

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

  /// The overall status ("downloading", "installing", "complete", "error").
  std::string status();
  /// A copy of the document (tests).
  UpdateProgress snapshot();

 private:
  static std::string fileKey(const std::string& component, const std::string& path);
  ComponentProgress* entryLocked(const std::string& component);
  void setFileBytesLocked(const std::string& key, ComponentProgress* entry, int64_t value);
  void touchAndWrite();
  Status write();

  std::mutex mu_;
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
