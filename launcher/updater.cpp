#include "launcher/updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "base/codec.h"
#include "base/logger.h"
#include "platform/memory.h"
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

// Takes a blob's body as it arrives: decodes it straight into the file's place in memory
// and hashes the content as it comes out, while it is still in the cache. The blob itself
// is never held.
class verifyingSink final : public bodySink {
 public:
  verifyingSink(BlobDecoder& decoder, std::span<char> out) : decoder_(decoder), out_(out) {}

  void restart() override {
    decoder_.begin(out_);
    hash_.emplace();
    hashed_ = 0;
    decodeError_.reset();
  }

  Status write(std::string_view piece) override {
    if (Status s = decoder_.feed(piece); !s) {
      decodeError_ = s.error();
      return s;
    }
    // Longer content than the file's size: no point in receiving the rest.
    if (decoder_.exceeded()) return fail("content longer than its size");
    hashProduced();
    return {};
  }

  void hashProduced() {
    const size_t produced = decoder_.produced();
    if (produced > hashed_) {
      hash_->update(std::string_view(out_.data() + hashed_, produced - hashed_));
      hashed_ = produced;
    }
  }
  std::string digest() { return hash_->finishHex(); }
  const std::optional<Error>& decodeError() const { return decodeError_; }

 private:
  BlobDecoder& decoder_;
  std::span<char> out_;
  std::optional<Sha256> hash_;
  size_t hashed_ = 0;
  std::optional<Error> decodeError_;
};

// Fetches the blob of `act`, decodes it into `out` (room for exactly the file's size) and
// checks size and digest: downloadAndVerify's work, into memory the caller holds.
Status fetchVerified(const Action& act, const fetcher& f, const ProgressFunc& onProgress,
                     std::span<char> out, BlobDecoder& decoder) {
  const File& file = act.File;
  const int64_t limit = blobLimit(file);
  verifyingSink sink(decoder, out);
  sink.restart();
  Status fetched;
  if (const auto* streaming = dynamic_cast<const streamingFetcher*>(&f)) {
    fetched = streaming->getInto(file.URL, limit, sink, onProgress);
  } else {
    Result<std::string> blob;
    const auto* withProgress = dynamic_cast<const progressFetcher*>(&f);
    if (withProgress != nullptr && onProgress) {
      blob = withProgress->getWithProgressLimited(file.URL, limit, onProgress);
    } else {
      blob = f.getLimited(file.URL, limit);
      if (blob && onProgress) onProgress(static_cast<int64_t>(blob->size()));
    }
    fetched = blob ? sink.write(*blob) : Status(fail(std::move(blob.error())));
  }
  const auto decompressError = [&](const Error& e) {
    return fail(wrapf(fmt::format("decompress {}: {}", file.Path, e.message()), e));
  };
  if (sink.decodeError()) return decompressError(*sink.decodeError());
  if (!decoder.exceeded()) {
    if (!fetched) {
      return fail(wrapf(fmt::format("download {}: {}", file.Path, fetched.error().message()),
                        fetched.error()));
    }
    if (Status s = decoder.finish(); !s) return decompressError(s.error());
  }
  if (decoder.exceeded() || decoder.length() != file.Size) {
    return fail(fmt::format("size mismatch for {}: got {} want {}", file.Path, decoder.length(),
                            file.Size));
  }
  sink.hashProduced();
  if (sink.digest() != file.SHA256) {
    return fail(fmt::format("sha256 mismatch for {} (refusing to apply)", file.Path));
  }
  return {};
}

// What the download stage hands to the install transaction: the verified files in plan
// order, their contents in one block of memory.
struct downloaded {
  std::unique_ptr<MemoryBlock> memory;  // on the heap: the files' `written` point at it
  std::vector<stagedFile> staged;
};

// Everything the download workers share.
struct downloadStage {
  explicit downloadStage(size_t n) : staged(n) {}
  std::vector<stagedFile> staged;  // slot i: written only by the worker that took action i
  std::atomic<size_t> next{0};     // the next action to take, in plan order
  std::mutex mu;
  std::optional<Error> firstErr;  // guarded by mu
};

void runDownloadTask(downloadStage& st, size_t i, const Action& act, std::span<char> out,
                     const fetcher& f, ProgressWriter* pw, Result<BlobDecoder*> decoder) {
  ProgressFunc onProgress;
  if (pw != nullptr) {
    onProgress = [pw, &act](int64_t n) { pw->SetFileBytes(act.Component, act.File.Path, n); };
  }
  Status done =
      decoder
          ? fetchVerified(act, f, onProgress, out, **decoder)
          : fail(wrapf(fmt::format("decompress {}: {}", act.File.Path, decoder.error().message()),
                       decoder.error()));
  if (!done) {
    if (pw != nullptr) pw->SetComponentError(act.Component, done.error().message());
    std::lock_guard lock(st.mu);
    if (!st.firstErr) st.firstErr = std::move(done.error());
    return;
  }
  st.staged[i] = stagedFile{std::string_view(out.data(), out.size()), act, nullptr};
  if (pw != nullptr) pw->CompleteFile(act.Component, act.File.Path);
}

// Downloads every action; the staged list in plan order, or the first failure stored. The
// whole update goes into one block sized from the plan, each file into its own stretch, so
// filling it costs few page faults and nothing is allocated per file. At most eight
// downloads run at once: eight workers each take the next action in plan order until none
// is left, whatever the others report, each with a decoder of its own for all its blobs.
// Workers rather than a thread per file: an update of thousands of small files would
// otherwise spend a good part of its time creating and tearing down threads.
Result<downloaded> downloadAll(const Plan& plan, const Manifest& m, const fetcher& f,
                               ProgressWriter* pw) {
  const size_t n = plan.Actions.size();
  std::vector<size_t> offsets(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const auto size = static_cast<uint64_t>(std::max<int64_t>(plan.Actions[i].File.Size, 0));
    if (size > std::numeric_limits<size_t>::max() - offsets[i]) {
      return fail(fmt::format("not enough memory for the update (more than {} bytes)",
                              std::numeric_limits<size_t>::max()));
    }
    offsets[i + 1] = offsets[i] + static_cast<size_t>(size);
  }
  auto memory = MemoryBlock::allocate(offsets[n]);
  if (!memory) {
    return fail(wrapf(fmt::format("not enough memory for the update ({} bytes): {}", offsets[n],
                                  memory.error().message()),
                      memory.error()));
  }
  downloadStage st(n);
  const auto work = [&] {
    auto decoder = BlobDecoder::create(m.Compression);
    for (;;) {
      const size_t i = st.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      std::span<char> out(memory->data() + offsets[i], offsets[i + 1] - offsets[i]);
      Result<BlobDecoder*> d =
          decoder ? Result<BlobDecoder*>(decoder->get()) : fail(decoder.error());
      runDownloadTask(st, i, plan.Actions[i], out, f, pw, d);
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
  downloaded got{std::make_unique<MemoryBlock>(std::move(*memory)), std::move(st.staged)};
  // The transaction writes the files in plan order, the order they lie in the block: once
  // one is written, everything before the next goes back to the system. Its pages then
  // serve the page cache of the files still to come, instead of memory the system has to
  // find (and on a virtual machine, often back) anew.
  for (size_t i = 0; i < n; ++i) {
    got.staged[i].written = [block = got.memory.get(), next = offsets[i + 1]] {
      block->releaseBelow(next);
    };
  }
  return got;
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
    auto decoder = BlobDecoder::create(m.Compression);
    if (!decoder) {
      return fail(wrapf(fmt::format("decompress {}: {}", file.Path, decoder.error().message()),
                        decoder.error()));
    }
    std::string content;
    content.resize_and_overwrite(static_cast<size_t>(std::max<int64_t>(file.Size, 0)),
                                 [](char*, size_t n) { return n; });
    if (Status s = fetchVerified(act, f, onProgress, content, **decoder); !s) {
      return fail(s.error());
    }
    return content;
  } catch (const std::exception& e) {  // bad_alloc for a file larger than memory
    return fail(fmt::format("download {}: {}", file.Path, e.what()));
  }
}

Result<std::optional<applyResult>> apply(const Plan& plan, const Manifest& m,
                                         const std::string& installDir, const fetcher& f,
                                         ProgressWriter* pw, FileOps& fs, const Clock& clock,
                                         const std::string& manifestSHA) {
  if (plan.Actions.empty() && plan.Deletions.empty()) return std::nullopt;
  auto got = downloadAll(plan, m, f, pw);
  if (!got) return fail(got.error());
  logger().logf("download: {}/{} files verified successfully", plan.Actions.size(),
                plan.Actions.size());
  // got->memory holds the staged contents until the transaction has written them.
  auto result =
      installStaged(std::move(got->staged), plan.Deletions, m, installDir, pw, fs, clock, manifestSHA);
  if (!result) return fail(result.error());
  return std::optional<applyResult>(std::move(*result));
}

}  // namespace tarn
