#include "launcher/progress.h"


#include <algorithm>
#include <system_error>

#include "base/json.h"
#include "launcher/manifest.h"
#include "launcher/plan.h"
#include "platform/paths.h"

namespace tarn {


std::string encodeProgress(const UpdateProgress& doc) {
  Json j;
  j["schema_version"] = doc.SchemaVersion;
  j["operation_id"] = doc.OperationID;
  j["status"] = doc.Status;
  j["phase"] = doc.Phase;
  setOmitEmpty(j, "current_component", doc.CurrentComponent);
  j["total_files"] = doc.TotalFiles;
  j["completed_files"] = doc.CompletedFiles;
  j["total_bytes"] = doc.TotalBytes;
  j["completed_bytes"] = doc.CompletedBytes;
  Json comps = Json::array();
  for (const auto& c : doc.Components) {
    Json e;
    e["id"] = c.ID;
    e["display_name"] = c.DisplayName;
    e["kind"] = c.Kind;
    e["status"] = c.Status;
    e["total_files"] = c.TotalFiles;
    e["completed_files"] = c.CompletedFiles;
    e["total_bytes"] = c.TotalBytes;
    e["completed_bytes"] = c.CompletedBytes;
    setOmitEmpty(e, "error", c.Error);
    comps.push_back(std::move(e));
  }
  j["components"] = std::move(comps);
  j["started_at"] = doc.StartedAt;
  j["updated_at"] = doc.UpdatedAt;
  setOmitEmpty(j, "error", doc.Error);
  return toJson(j);
}

ProgressWriter::ProgressWriter(std::string path, FileOps& fs, const Clock& clock)
    : path_(std::move(path)), fs_(fs), clock_(clock) {
  const SysTime now = clock_.now();
  progress_.OperationID = "update-" + std::to_string(now.time_since_epoch().count());
  progress_.Status = "downloading";
  progress_.Phase = "正在准备更新...";
  progress_.StartedAt = formatRFC3339(now);
  progress_.UpdatedAt = progress_.StartedAt;
  (void)write();
  lastWrite_ = now;
  try {
    flusher_ = std::thread([this] { flushLoop(); });
  } catch (const std::system_error&) {
    // No thread: a held-back change then goes out with the next write or Flush.
  }
}

ProgressWriter::~ProgressWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (flusher_.joinable()) flusher_.join();
  Flush();
}

std::string ProgressWriter::fileKey(const std::string& component, const std::string& path) {
  std::string key = component;
  key += '\0';
  key += path;
  return key;
}

ComponentProgress* ProgressWriter::entryLocked(const std::string& component) {
  const auto it = componentIndex_.find(component);
  if (it == componentIndex_.end()) return nullptr;
  return &progress_.Components[it->second];
}

void ProgressWriter::SetPlan(const Plan& plan, const Manifest& manifest) {
  std::vector<PlannedFile> files;
  files.reserve(plan.Actions.size());
  for (const auto& a : plan.Actions) {
    files.push_back({a.Component, a.File.Path, progressSize(a.File)});
  }
  std::map<std::string, ComponentInfo> components;
  for (const auto& [id, c] : manifest.Components) components[id] = {c.DisplayName, c.Kind};
  SetPlanFiles(files, components);
}

void ProgressWriter::SetPlanFiles(const std::vector<PlannedFile>& files,
                                  const std::map<std::string, ComponentInfo>& components) {
  std::lock_guard lock(mu_);
  std::map<std::string, ComponentProgress> entries;
  for (const auto& f : files) {
    auto [it, added] = entries.try_emplace(f.component);
    ComponentProgress& e = it->second;
    if (added) {
      const auto info = components.find(f.component);
      const std::string displayName = info != components.end() ? info->second.displayName : "";
      const std::string kind = info != components.end() ? info->second.kind : "";
      e.ID = f.component;
      e.DisplayName = displayName.empty() ? f.component : displayName;
      e.Kind = kind.empty() ? "application" : kind;
      e.Status = "pending";
    }
    e.TotalFiles += 1;
    e.TotalBytes += f.progressSize;
    fileSizes_[fileKey(f.component, f.path)] = f.progressSize;
  }
  progress_.Components.clear();
  componentIndex_.clear();
  progress_.TotalFiles = 0;
  progress_.TotalBytes = 0;
  for (auto& [id, e] : entries) {  // std::map: ascending byte order of ids
    componentIndex_[id] = progress_.Components.size();
    progress_.TotalFiles += e.TotalFiles;
    progress_.TotalBytes += e.TotalBytes;
    progress_.Components.push_back(std::move(e));
  }
  touchAndWrite();
}

void ProgressWriter::SetPhase(const std::string& phase) {
  std::lock_guard lock(mu_);
  progress_.Phase = phase;
  touchAndWrite();
}

// Keeps the per-component and overall byte sums current by the change of one file's
// count, so a report costs the same however many files the plan has.
void ProgressWriter::setFileBytesLocked(const std::string& key, ComponentProgress*,
                                        int64_t value) {
  int64_t& slot = fileBytes_[key];
  const int64_t delta = value - slot;
  slot = value;
  componentBytes_[key.substr(0, key.find('\0'))] += delta;
  totalBytes_ += delta;
}

void ProgressWriter::SetFileBytes(const std::string& component, const std::string& path,
                                  int64_t completed) {
  std::lock_guard lock(mu_);
  const std::string key = fileKey(component, path);
  const auto size = fileSizes_.find(key);
  if (size == fileSizes_.end()) return;
  const int64_t clamped = std::clamp<int64_t>(completed, 0, std::max<int64_t>(size->second, 0));
  ComponentProgress* entry = entryLocked(component);
  setFileBytesLocked(key, entry, clamped);
  bool started = false;  // the component's first bytes (or its first after an error)
  if (entry != nullptr) {
    started = entry->Status != "downloading";
    entry->Status = "downloading";
    entry->CompletedBytes = componentBytes_[component];
  }
  progress_.CurrentComponent = component;
  progress_.CompletedBytes = totalBytes_;
  touchAndWrite(started);
}

void ProgressWriter::CompleteFile(const std::string& component, const std::string& path) {
  std::lock_guard lock(mu_);
  const std::string key = fileKey(component, path);
  ComponentProgress* entry = entryLocked(component);
  if (const auto size = fileSizes_.find(key); size != fileSizes_.end()) {
    setFileBytesLocked(key, entry, size->second);
  }
  if (!completedFiles_[key]) {
    completedFiles_[key] = true;
    progress_.CompletedFiles += 1;
    if (entry != nullptr) entry->CompletedFiles += 1;
  }
  if (entry != nullptr) entry->CompletedBytes = componentBytes_[component];
  progress_.CompletedBytes = totalBytes_;
  touchAndWrite(false);
}

void ProgressWriter::BeginInstall() {
  std::lock_guard lock(mu_);
  progress_.Status = "installing";
  progress_.Phase = "正在安装更新...";
  for (auto& e : progress_.Components) e.Status = "installing";
  touchAndWrite();
}

// The install calls both of these once per file: only a component's start and end are
// written at once, the files in between go out with the interval.
void ProgressWriter::BeginComponentInstall(const std::string& component) {
  std::lock_guard lock(mu_);
  bool started = progress_.CurrentComponent != component;
  progress_.CurrentComponent = component;
  if (ComponentProgress* e = entryLocked(component)) {
    started = started || e->Status != "installing";
    e->Status = "installing";
  }
  touchAndWrite(started);
}

void ProgressWriter::MarkInstalled(const std::string& component) {
  std::lock_guard lock(mu_);
  bool changed = progress_.CurrentComponent != component;
  progress_.CurrentComponent = component;
  const int64_t installed = ++installedFiles_[component];
  if (ComponentProgress* e = entryLocked(component)) {
    const char* status = installed >= e->TotalFiles ? "complete" : "installing";
    changed = changed || e->Status != status;
    e->Status = status;
  }
  touchAndWrite(changed);
}

void ProgressWriter::SetComplete() {
  std::lock_guard lock(mu_);
  progress_.Status = "complete";
  progress_.Phase = "更新完成";
  progress_.CurrentComponent.clear();
  progress_.CompletedFiles = progress_.TotalFiles;
  progress_.CompletedBytes = progress_.TotalBytes;
  for (auto& e : progress_.Components) {
    e.Status = "complete";
    e.CompletedFiles = e.TotalFiles;
    e.CompletedBytes = e.TotalBytes;
  }
  touchAndWrite();
}

void ProgressWriter::SetComponentError(const std::string& component, const std::string& message) {
  std::lock_guard lock(mu_);
  if (ComponentProgress* e = entryLocked(component)) {
    e->Status = "error";
    e->Error = message;
  }
  progress_.CurrentComponent = component;
  touchAndWrite();
}

void ProgressWriter::SetError(const std::string& message) {
  std::lock_guard lock(mu_);
  progress_.Status = "error";
  progress_.Error = message;
  if (ComponentProgress* e = entryLocked(progress_.CurrentComponent)) {
    e->Status = "error";
    e->Error = message;
  }
  touchAndWrite();
}

std::string ProgressWriter::status() {
  std::lock_guard lock(mu_);
  return progress_.Status;
}

UpdateProgress ProgressWriter::snapshot() {
  std::lock_guard lock(mu_);
  return progress_;
}

void ProgressWriter::Flush() {
  std::lock_guard lock(mu_);
  if (pending_) writeLocked();
}

void ProgressWriter::touchAndWrite(bool urgent) {
  progress_.UpdatedAt = formatRFC3339(clock_.now());
  if (urgent || untilDueLocked() <= Nanos::zero()) {
    writeLocked();
    return;
  }
  if (!pending_) {
    pending_ = true;
    wake_.notify_one();
  }
}

// A failed write is not retried on its own: the next change or Flush tries again, as an
// unwritable file would otherwise be retried for as long as the process lives.
void ProgressWriter::writeLocked() {
  (void)write();
  pending_ = false;
  lastWrite_ = clock_.now();
}

Nanos ProgressWriter::untilDueLocked() const {
  const Nanos since = clock_.now() - lastWrite_;
  if (since < Nanos::zero()) return Nanos::zero();  // the clock was set back
  return kProgressWriteInterval - since;
}

void ProgressWriter::flushLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!pending_) {
      wake_.wait(lock, [this] { return pending_ || stopping_; });
      continue;
    }
    const Nanos wait = untilDueLocked();
    if (wait <= Nanos::zero()) {
      writeLocked();
      continue;
    }
    wake_.wait_for(lock, wait);
  }
}

Status ProgressWriter::write() {
  const std::string doc = encodeProgress(progress_);
  if (auto st = fs_.mkdirAll(paths::dir(path_), 0755); !st) return st;
  const std::string tmp = path_ + ".tmp";
  if (auto st = fs_.writeFile(tmp, doc, 0644); !st) return st;
  return fs_.replaceTransient(tmp, path_);
}

void finishUnexpectedly(ProgressWriter& pw) {
  const std::string s = pw.status();
  if (s != "complete" && s != "error") pw.SetError("launcher exited unexpectedly");
  pw.Flush();
}

}  // namespace tarn
