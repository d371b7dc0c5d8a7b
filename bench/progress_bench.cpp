// Cost of progress reporting, split into its parts: the encoding of the document, a byte
// report with the file write stubbed out and with the real file (byte reports reach the file
// at most every 100 ms, so most of them cost only the bookkeeping), and one change that is
// written at once (temporary file and rename) into a directory under /tmp.
//
//   build/dev/bench/progress_bench [--benchmark_min_time=0.2]

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "launcher/progress.h"
#include "platform/fs.h"

namespace tarn {
namespace {

constexpr int kComponents = 7;
constexpr int kFilesPerComponent = 700;

/// Forwards reads to the real file system and drops every write, so the writer's own cost
/// is measured without the disk.
class NoWriteFileOps final : public FileOps {
 public:
  Result<FileInfo> stat(const std::string& p) override { return real().stat(p); }
  Result<FileInfo> lstat(const std::string& p) override { return real().lstat(p); }
  Result<std::vector<DirEntry>> readDir(const std::string& p) override { return real().readDir(p); }
  Result<std::string> readFile(const std::string& p) override { return real().readFile(p); }
  Status mkdirAll(const std::string&, uint32_t) override { return {}; }
  Status writeFile(const std::string&, std::string_view data, uint32_t) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
  Result<std::unique_ptr<WritableFile>> openAppend(const std::string& p, uint32_t m) override {
    return real().openAppend(p, m);
  }
  Result<std::unique_ptr<WritableFile>> createTemp(const std::string& d,
                                                   std::string_view pat) override {
    return real().createTemp(d, pat);
  }
  Result<std::unique_ptr<WritableFile>> createNew(const std::string& p, uint32_t m) override {
    return real().createNew(p, m);
  }
  Status chmod(const std::string&, uint32_t) override { return {}; }
  Status rename(const std::string&, const std::string&) override { return {}; }
  Status remove(const std::string& p) override { return real().remove(p); }
  Status removeAll(const std::string& p) override { return real().removeAll(p); }
  Result<std::string> realPath(const std::string& p) override { return real().realPath(p); }
  std::string tempDir() override { return real().tempDir(); }
  Status syncDir(const std::string&) override { return {}; }
  bool canSyncFileSystems() override { return false; }
  Status syncFileSystems(const std::vector<std::string>&) override { return {}; }

 private:
  static FileOps& real() { return realFileOps(); }
};

std::string componentId(int c) { return fmt::format("component{}", c); }
std::string filePath(int f) {
  return fmt::format("pkg{:02}/sub{}/file{:05}.dll", f % 40, f % 5, f);
}

void planWriter(ProgressWriter& pw) {
  std::vector<PlannedFile> files;
  std::map<std::string, ComponentInfo> components;
  for (int c = 0; c < kComponents; ++c) {
    components[componentId(c)] = {fmt::format("Component {}", c), "application"};
    for (int f = 0; f < kFilesPerComponent; ++f) {
      files.push_back({componentId(c), filePath(f), 1 << 20});
    }
  }
  pw.SetPlanFiles(files, components);
}

// One report per iteration, cycling through the plan's files as eight downloads would.
void report(benchmark::State& state, ProgressWriter& pw) {
  std::vector<std::string> ids;
  std::vector<std::string> paths;
  for (int c = 0; c < kComponents; ++c) ids.push_back(componentId(c));
  for (int f = 0; f < kFilesPerComponent; ++f) paths.push_back(filePath(f));
  int64_t n = 0;
  for (auto _ : state) {
    pw.SetFileBytes(ids[n % kComponents], paths[n % kFilesPerComponent], (n * 16384) % (1 << 20));
    ++n;
  }
}

void BM_EncodeProgress(benchmark::State& state) {
  UpdateProgress doc;
  doc.OperationID = "update-1700000000000000000";
  doc.Status = "downloading";
  doc.Phase = "正在下载更新...";
  doc.CurrentComponent = componentId(3);
  doc.StartedAt = doc.UpdatedAt = "2025-03-04T05:06:07Z";
  for (int c = 0; c < kComponents; ++c) {
    doc.Components.push_back({componentId(c), fmt::format("Component {}", c), "application",
                              "downloading", 700, 350, 734003200, 367001600, ""});
  }
  for (auto _ : state) benchmark::DoNotOptimize(encodeProgress(doc));
}
BENCHMARK(BM_EncodeProgress);

void BM_SetFileBytesNoWrite(benchmark::State& state) {
  NoWriteFileOps fs;
  ProgressWriter pw("/nonexistent/progress.json", fs);
  planWriter(pw);
  report(state, pw);
}
BENCHMARK(BM_SetFileBytesNoWrite);

void BM_SetFileBytesRealFile(benchmark::State& state) {
  char dir[] = "/tmp/tarn-progress-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    ProgressWriter pw(std::string(dir) + "/progress.json");
    planWriter(pw);
    report(state, pw);
  }
  (void)realFileOps().removeAll(dir);
}
BENCHMARK(BM_SetFileBytesRealFile);

void BM_WriteRealFile(benchmark::State& state) {
  char dir[] = "/tmp/tarn-progress-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    ProgressWriter pw(std::string(dir) + "/progress.json");
    planWriter(pw);
    int64_t n = 0;
    for (auto _ : state) pw.SetPhase(++n % 2 == 0 ? "正在下载更新..." : "正在安装更新...");
  }
  (void)realFileOps().removeAll(dir);
}
BENCHMARK(BM_WriteRealFile);

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
