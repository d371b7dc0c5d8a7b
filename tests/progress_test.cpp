#include "launcher/progress.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarn
