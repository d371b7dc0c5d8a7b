#include "launcher/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/json.h"
#include "support/fake_clock.h"
#include "support/faulty_fs.h"
#include "support/temp_tree.h"

namespace tarn {
namespace {

const std::map<std::string, ComponentInfo> kComponents = {
    {"tools", {"", ""}}, {"attachment.demo", {"Demo <pack>", "python-layer"}}, {"tool", {}}};

std::vector<PlannedFile> planFiles() {
  return {{"tools", "a.exe", 100}, {"tools", "b.dll", 50}, {"tool", "x", 10},
          {"attachment.demo", "m.bin", 40}};
}

TEST(Progress, DocumentsAfterEachCall) {
  TempDir dir;
  const std::string path = dir.join("sub/progress.json");  // directory made on demand
  FakeClock clock(*parseRFC3339("2025-03-04T05:06:07Z"));
  ProgressWriter pw(path, realFileOps(), clock);
  const std::string id = "update-" + std::to_string(clock.now().time_since_epoch().count());
  const std::string head = R"({"schema_version":2,"operation_id":")" + id + R"(","status":)";
  const std::string times = R"("started_at":"2025-03-04T05:06:07Z","updated_at":"2025-03-04T05:06:07Z")";
  EXPECT_EQ(readFileOrEmpty(path),
            head + R"("downloading","phase":"正在准备更新...","total_files":0,"completed_files":0,)"
                   R"("total_bytes":0,"completed_bytes":0,"components":[],)" + times + "}");

  pw.SetPlanFiles(planFiles(), kComponents);
  pw.SetFileBytes("tools", "a.exe", 500);  // clamped to the file's size
  pw.SetFileBytes("tool", "x", -5);        // clamped to 0
  pw.CompleteFile("attachment.demo", "m.bin");
  pw.CompleteFile("attachment.demo", "m.bin");  // counted once
  pw.SetComponentError("tool", "download x: boom & <bust>");
  EXPECT_EQ(readFileOrEmpty(path),
            head + R"("downloading","phase":"正在准备更新...","current_component":"tool",)"
                   R"("total_files":4,"completed_files":1,"total_bytes":200,"completed_bytes":140,)"
                   R"("components":[)"
                   R"({"id":"attachment.demo","display_name":"Demo \u003cpack\u003e","kind":"python-layer","status":"pending","total_files":1,"completed_files":1,"total_bytes":40,"completed_bytes":40},)"
                   R"({"id":"tool","display_name":"tool","kind":"application","status":"error","total_files":1,"completed_files":0,"total_bytes":10,"completed_bytes":0,"error":"download x: boom \u0026 \u003cbust\u003e"},)"
                   R"({"id":"tools","display_name":"tools","kind":"application","status":"downloading","total_files":2,"completed_files":0,"total_bytes":150,"completed_bytes":100}],)" +
                times + "}");

  pw.BeginInstall();
  pw.BeginComponentInstall("tools");
  pw.MarkInstalled("tools");
  auto doc = pw.snapshot();
  EXPECT_EQ(doc.Status, "installing");
  EXPECT_EQ(doc.Phase, "正在安装更新...");
  EXPECT_EQ(doc.Components[2].Status, "installing");  // 1 of 2 installed
  pw.MarkInstalled("tools");
  EXPECT_EQ(pw.snapshot().Components[2].Status, "complete");

  pw.SetError("apply: disk full");
  doc = pw.snapshot();
  EXPECT_EQ(doc.Status, "error");
  EXPECT_EQ(doc.Components[2].Status, "error");  // the current component
  EXPECT_EQ(doc.Components[2].Error, "apply: disk full");

  pw.SetComplete();
  const std::string done = readFileOrEmpty(path);
  EXPECT_EQ(done.find("current_component"), std::string::npos);
  doc = pw.snapshot();
  EXPECT_EQ(doc.CompletedFiles, 4);
  EXPECT_EQ(doc.CompletedBytes, 200);
  EXPECT_EQ(doc.Error, "apply: disk full");  // error texts stay
  EXPECT_FALSE(pathExists(path + ".tmp"));
}

TEST(Progress, ByteReportsFollowRetriesAndIgnoreUnknownFiles) {
  TempDir dir;
  FakeClock clock(*parseRFC3339("2025-03-04T05:06:07Z"));
  ProgressWriter pw(dir.join("p.json"), realFileOps(), clock);
  pw.SetPlanFiles(planFiles(), kComponents);
  pw.SetFileBytes("tools", "a.exe", 80);
  pw.SetFileBytes("tools", "b.dll", 30);
  EXPECT_EQ(pw.snapshot().CompletedBytes, 110);
  pw.SetFileBytes("tools", "a.exe", 0);  // a retried download starts again
  EXPECT_EQ(pw.snapshot().CompletedBytes, 30);
  EXPECT_EQ(pw.snapshot().Components[2].CompletedBytes, 30);
  // Prefix-sharing ids keep separate sums.
  pw.SetFileBytes("tool", "x", 10);
  EXPECT_EQ(pw.snapshot().Components[1].CompletedBytes, 10);
  EXPECT_EQ(pw.snapshot().Components[2].CompletedBytes, 30);

  const std::string before = readFileOrEmpty(dir.join("p.json"));
  clock.advance(std::chrono::seconds(5));
  pw.SetFileBytes("tools", "not-planned", 10);
  EXPECT_EQ(readFileOrEmpty(dir.join("p.json")), before);  // nothing written
}

TEST(Progress, EmptyPlanAndExitHook) {
  TempDir dir;
  FakeClock clock(*parseRFC3339("2025-03-04T05:06:07Z"));
  ProgressWriter pw(dir.join("p.json"), realFileOps(), clock);
  pw.SetPlanFiles({}, {});
  finishUnexpectedly(pw);
  EXPECT_EQ(pw.snapshot().Error, "launcher exited unexpectedly");
  pw.SetComplete();
  EXPECT_EQ(pw.snapshot().Status, "complete");
  finishUnexpectedly(pw);  // a finished run keeps its document
  EXPECT_EQ(pw.snapshot().Status, "complete");
  EXPECT_NE(readFileOrEmpty(dir.join("p.json")).find(R"("components":[])"), std::string::npos);
}

TEST(Progress, FailedRenameKeepsPreviousDocument) {
  TempDir dir;
  FakeClock clock(*parseRFC3339("2025-03-04T05:06:07Z"));
  FaultyFileOps fs;
  ProgressWriter pw(dir.join("p.json"), fs, clock);
  const std::string before = readFileOrEmpty(dir.join("p.json"));
  fs.failAll(FaultyFileOps::Op::Rename);
  pw.SetPhase("正在获取版本信息...");
  EXPECT_EQ(readFileOrEmpty(dir.join("p.json")), before);
  fs.clearRules();
  pw.SetPhase("正在获取更新清单...");
  EXPECT_NE(readFileOrEmpty(dir.join("p.json")).find("正在获取更新清单..."), std::string::npos);
}

TEST(Progress, ConcurrentCallersWriteWholeDocuments) {
  TempDir dir;
  const std::string path = dir.join("p.json");
  ProgressWriter pw(path);
  std::vector<PlannedFile> files;
  for (int i = 0; i < 8; ++i) files.push_back({"tools", "f" + std::to_string(i), 1000});
  pw.SetPlanFiles(files, {});
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      const std::string text = readFileOrEmpty(path);
      if (!text.empty()) {
        ASSERT_TRUE(parseJson(text).has_value()) << text;
      }
    }
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&, i] {
      for (int b = 0; b <= 1000; b += 50) pw.SetFileBytes("tools", "f" + std::to_string(i), b);
      pw.CompleteFile("tools", "f" + std::to_string(i));
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(pw.snapshot().CompletedBytes, 8000);
  EXPECT_EQ(pw.snapshot().CompletedFiles, 8);
}

// The file, compared with the document in memory.
bool fileIsCurrent(ProgressWriter& pw, const std::string& path) {
  return readFileOrEmpty(path) == encodeProgress(pw.snapshot());
}

TEST(Progress, CountsReachTheFileAtMostEveryIntervalOtherChangesAtOnce) {
  TempDir dir;
  const std::string path = dir.join("p.json");
  FakeClock clock(*parseRFC3339("2025-03-04T05:06:07Z"));
  FaultyFileOps fs;
  ProgressWriter pw(path, fs, clock);
  pw.SetPlanFiles(planFiles(), kComponents);
  const auto writes = [&] { return fs.calls(FaultyFileOps::Op::WriteFile); };
  const auto tick = std::chrono::milliseconds(1);

  pw.SetFileBytes("tools", "a.exe", 10);  // the component starts: at once
  ASSERT_TRUE(fileIsCurrent(pw, path));
  int n = writes();
  pw.SetFileBytes("tools", "a.exe", 20);
  pw.SetFileBytes("tools", "b.dll", 30);
  pw.CompleteFile("tools", "b.dll");
  clock.advance(kProgressWriteInterval - tick);
  pw.SetFileBytes("tools", "a.exe", 40);
  EXPECT_EQ(writes(), n);
  EXPECT_EQ(pw.snapshot().CompletedBytes, 90);  // the document itself is exact
  EXPECT_EQ(pw.snapshot().CompletedFiles, 1);
  clock.advance(tick);
  pw.SetFileBytes("tools", "a.exe", 50);  // the interval has passed
  EXPECT_EQ(writes(), n + 1);
  EXPECT_TRUE(fileIsCurrent(pw, path));

  // Within the interval, each of these is written at once.
  const std::vector<std::pair<const char*, std::function<void()>>> atOnce = {
      {"phase", [&] { pw.SetPhase("正在下载更新..."); }},
      {"first bytes of a component", [&] { pw.SetFileBytes("tool", "x", 1); }},
      {"component error", [&] { pw.SetComponentError("tool", "download x: boom"); }},
      {"install begins", [&] { pw.BeginInstall(); }},
      {"component install begins", [&] { pw.BeginComponentInstall("tools"); }},
      {"component complete", [&] { pw.MarkInstalled("tools"), pw.MarkInstalled("tools"); }},
      {"error", [&] { pw.SetError("apply: disk full"); }},
      {"completion", [&] { pw.SetComplete(); }},
  };
  for (const auto& [what, call] : atOnce) {
    pw.CompleteFile("tools", "a.exe");  // a held-back change that goes along
    call();
    EXPECT_TRUE(fileIsCurrent(pw, path)) << what;
  }
  // A file of a component in between its first and last is held back.
  pw.BeginComponentInstall("attachment.demo");
  pw.BeginComponentInstall("tool");
  n = writes();
  pw.BeginComponentInstall("tool");
  EXPECT_EQ(writes(), n);
}

TEST(Progress, HeldBackChangeReachesTheFile) {
  TempDir dir;
  const std::string path = dir.join("p.json");
  FakeClock clock(*parseRFC3339("2025-03-04T05:06:07Z"));
  const auto holdBack = [&](ProgressWriter& pw) {
    pw.SetPlanFiles(planFiles(), kComponents);
    pw.SetFileBytes("tools", "a.exe", 10);
    pw.SetFileBytes("tools", "a.exe", 20);
    ASSERT_FALSE(fileIsCurrent(pw, path));
  };
  {  // once the interval has passed, without a further call
    ProgressWriter pw(path, realFileOps(), clock);
    holdBack(pw);
    clock.advance(kProgressWriteInterval);
    for (int i = 0; i < 500 && !fileIsCurrent(pw, path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(fileIsCurrent(pw, path));
  }
  {  // by Flush, and by the exit hook of a finished run
    ProgressWriter pw(path, realFileOps(), clock);
    holdBack(pw);
    pw.Flush();
    EXPECT_TRUE(fileIsCurrent(pw, path));
    pw.SetComplete();
    pw.SetFileBytes("tools", "a.exe", 30);
    finishUnexpectedly(pw);
    EXPECT_TRUE(fileIsCurrent(pw, path));
  }
  std::string last;
  {  // when the writer goes
    ProgressWriter pw(path, realFileOps(), clock);
    holdBack(pw);
    last = encodeProgress(pw.snapshot());
  }
  EXPECT_EQ(readFileOrEmpty(path), last);
}

}  // namespace
}  // namespace tarn
