#include "launcher/updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/codec.h"
#include "base/logger.h"
#include "platform/sha256.h"

namespace tarn {

namespace {

constexpr int kMaxParallelDownloads = 8;
constexpr int64_t kBlobSlack = int64_t{64} << 10;

Error wrapf(std::string message, const Error& cause) {
  return Error::wrapping(std::move(message), cause);
}

// ---------------------------------------------------------------------------------------------
// Download stage

// Everything the download workers share.
struct downloadStage {
  explicit downloadStage(size_t n) : staged(n) {}
  std::vector<stagedFile> staged;  // slot i: written only by the worker that took action i
  std::atomic<size_t> next{0};     // the next action to take, in plan order
  std::mutex mu;
  std::optional<Error> firstErr;  // guarded by mu
};

void runDownloadTask(downloadStage& st, size_t i, const Action& act, const Manifest& m,
                     const fetcher& f, ProgressWriter* pw) {
  ProgressFunc onProgress;
  if (pw != nullptr) {
    onProgress = [pw, &act](int64_t n) { pw->SetFileBytes(act.Component, act.File.Path, n); };
  }
  auto content = downloadAndVerify(act, m, f, onProgress);
  if (!content) {
    if (pw != nullptr) pw->SetComponentError(act.Component, content.error().message());
    std::lock_guard lock(st.mu);
    if (!st.firstErr) st.firstErr = std::move(content.error());
    return;
  }
  st.staged[i] = stagedFile{std::move(*content), act};
  if (pw != nullptr) pw->CompleteFile(act.Component, act.File.Path);
}

// Downloads every action; the staged list in plan order, or the first failure stored. At
// most eight downloads run at once: eight workers each take the next action in plan order
// until none is left, whatever the others report. Workers rather than a thread per file:
// an update of thousands of small files would otherwise spend a good part of its time
// creating and tearing down threads.
Result<std::vector<stagedFile>> downloadAll(const Plan& plan, const Manifest& m, const fetcher& f,
                                            ProgressWriter* pw) {
  const size_t n = plan.Actions.size();
  downloadStage st(n);
  const auto work = [&] {
    for (;;) {
      const size_t i = st.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      runDownloadTask(st, i, plan.Actions[i], m, f, pw);
    }
  };
  const size_t wanted = std::min<size_t>(kMaxParallelDownloads, n);
  std::vector<std::thread> workers;
  for (size_t k = 0; k < wanted; ++k) {
    try {
      workers.emplace_back(work);
    } catch (const std::exception&) {
      break;  // fewer workers; the downloads still all happen
    }
  }
  // Short of threads, this one takes a share too (still no more than eight at once).
  if (workers.size() < wanted) work();
  for (std::thread& t : workers) t.join();
  std::lock_guard lock(st.mu);
  if (st.firstErr) return fail(*st.firstErr);
  return std::move(st.staged);
}

}  // namespace

int64_t blobLimit(const File& file) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t size = std::max<int64_t>(file.Size, 0);
  const int64_t room = kMax - size;
  const int64_t extra = size / 4 + kBlobSlack;
  const int64_t bound = extra > room ? kMax : size + extra;
  return std::max(bound, file.DownloadSize);
}

Result<std::string> downloadAndVerify(const Action& act, const Manifest& m, const fetcher& f,
                                      const ProgressFunc& onProgress) {
  const File& file = act.File;
  try {
    const int64_t limit = blobLimit(file);
    Result<std::string> blob;
    const auto* withProgress = dynamic_cast<const progressFetcher*>(&f);
    if (withProgress != nullptr && onProgress) {
      blob = withProgress->getWithProgressLimited(file.URL, limit, onProgress);
    } else {
      blob = f.getLimited(file.URL, limit);
      if (blob && onProgress) onProgress(static_cast<int64_t>(blob->size()));
    }
    if (!blob) {
      return fail(
          wrapf(fmt::format("download {}: {}", file.Path, blob.error().message()), blob.error()));
    }
    auto out = decompress(m.Compression, *blob, file.Size);
    std::string().swap(*blob);
    if (!out) {
      return fail(
          wrapf(fmt::format("decompress {}: {}", file.Path, out.error().message()), out.error()));
    }
    const auto got = static_cast<int64_t>(out->data.size());
    if (out->exceeded || got != file.Size) {
      return fail(fmt::format("size mismatch for {}: got {} want {}", file.Path, got, file.Size));
    }
    if (sha256Hex(out->data) != file.SHA256) {
      return fail(fmt::format("sha256 mismatch for {} (refusing to apply)", file.Path));
    }
    return std::move(out->data);
  } catch (const std::exception& e) {  // bad_alloc for a file larger than memory
    return fail(fmt::format("download {}: {}", file.Path, e.what()));
  }
}

Result<std::optional<applyResult>> apply(const Plan& plan, const Manifest& m,
                                         const std::string& installDir, const fetcher& f,
                                         ProgressWriter* pw, FileOps& fs, const Clock& clock,
                                         const std::string& manifestSHA) {
  if (plan.Actions.empty() && plan.Deletions.empty()) return std::nullopt;
  auto staged = downloadAll(plan, m, f, pw);
  if (!staged) return fail(staged.error());
  logger().logf("download: {}/{} files verified successfully", plan.Actions.size(),
                plan.Actions.size());
  auto result =
      installStaged(std::move(*staged), plan.Deletions, m, installDir, pw, fs, clock, manifestSHA);
  if (!result) return fail(result.error());
  return std::optional<applyResult>(std::move(*result));
}

}  // namespace tarn
