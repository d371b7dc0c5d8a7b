#pragma once
// The update server client: whole resources by plain GET, relative references joined to the
// server base, HTTPS enforced, only status 200 accepted, three attempts with growing pauses.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/clock.h"
#include "platform/http.h"

namespace tarn {

/// Body bytes received so far in the current attempt.
using ProgressFunc = std::function<void(int64_t completed)>;

inline constexpr int kFetchAttempts = 3;
/// A body-size bound meaning "no bound".
inline constexpr int64_t kNoBodyLimit = -1;
/// Bound for the release index and the manifest: far above any real document, low enough
/// that a broken or hostile server cannot make the launcher exhaust memory.
inline constexpr int64_t kMaxMetadataBytes = int64_t{64} << 20;
/// Most the progress path reserves up front from a declared length; a larger body still
/// arrives whole, the buffer just grows.
inline constexpr int64_t kMaxReserveBytes = int64_t{64} << 20;

/// The server base with a plain "http://" scheme (any letter case) turned into "https://";
/// anything else unchanged.
std::string ensureHTTPS(std::string_view rawURL);

int64_t maxInt64(int64_t value, int64_t minimum);

class fetcher {
 public:
  virtual ~fetcher() = default;
  /// The complete body of a 200 response, or an error.
  virtual Result<std::string> get(const std::string& url) const = 0;
  /// As get, failing when the body is larger than `maxBytes` (kNoBodyLimit: no bound).
  /// This default checks once the whole body arrived; real clients stop reading early.
  virtual Result<std::string> getLimited(const std::string& url, int64_t maxBytes) const;
};

class progressFetcher {
 public:
  virtual ~progressFetcher() = default;
  /// As get, calling `onProgress` with 0 at the start of every attempt and with the running
  /// total after every piece of the body.
  virtual Result<std::string> getWithProgress(const std::string& url,
                                              const ProgressFunc& onProgress) const = 0;
  /// As getWithProgress with a body bound, as in fetcher::getLimited.
  virtual Result<std::string> getWithProgressLimited(const std::string& url, int64_t maxBytes,
                                                     const ProgressFunc& onProgress) const;
};

/// Takes a body piece by piece as it arrives, instead of whole at the end.
class bodySink {
 public:
  virtual ~bodySink() = default;
  /// An attempt begins: whatever earlier attempts delivered no longer counts.
  virtual void restart() = 0;
  /// The next piece of the body. A failure ends the transfer at once and for good: no
  /// further attempt is made, and the fetch returns this failure as it is.
  virtual Status write(std::string_view piece) = 0;
};

class streamingFetcher {
 public:
  virtual ~streamingFetcher() = default;
  /// As getWithProgressLimited (`onProgress` may be empty), handing the body to `sink` as
  /// it arrives rather than returning it.
  virtual Status getInto(const std::string& url, int64_t maxBytes, bodySink& sink,
                         const ProgressFunc& onProgress) const = 0;
};

/// Read-only once set up, so one instance serves many threads at once.
class httpFetcher final : public fetcher, public progressFetcher, public streamingFetcher {
 public:
  httpFetcher(std::string base, std::shared_ptr<HttpTransport> client, const Clock& clock);

  /// Prepended, unchanged, to every relative reference.
  std::string base;
  std::shared_ptr<HttpTransport> client;
  /// Refuse "http://" URLs before any traffic, and redirects to anything but https.
  bool strictHTTPS = true;
  /// Source of the pauses between attempts.
  const Clock* clock;

  Result<std::string> get(const std::string& url) const override;
  Result<std::string> getLimited(const std::string& url, int64_t maxBytes) const override;
  Result<std::string> getWithProgress(const std::string& url,
                                      const ProgressFunc& onProgress) const override;
  Result<std::string> getWithProgressLimited(const std::string& url, int64_t maxBytes,
                                             const ProgressFunc& onProgress) const override;
  Status getInto(const std::string& url, int64_t maxBytes, bodySink& sink,
                 const ProgressFunc& onProgress) const override;

  /// `maxRetries` attempts, pausing k×2 s before attempt k+1; the last error is kept as the
  /// cause of "after N retries: ...". `onProgress` may be empty.
  Result<std::string> getWithRetry(const std::string& url, int maxRetries,
                                   const ProgressFunc& onProgress,
                                   int64_t maxBytes = kNoBodyLimit) const;
  /// One attempt.
  Result<std::string> doGet(const std::string& url, const ProgressFunc& onProgress,
                            int64_t maxBytes = kNoBodyLimit) const;
  /// One attempt delivering to `sink`; `sinkFailed` tells a failure of the sink's own.
  Status doGetInto(const std::string& url, const ProgressFunc& onProgress, int64_t maxBytes,
                   bodySink& sink, bool& sinkFailed) const;
  /// The URL a reference is fetched from: unchanged when it starts with "http" in any
  /// letter case, else `base` followed directly by the reference.
  std::string fullURL(const std::string& url) const;

 private:
  void pauseBefore(int attempt, int maxRetries, const std::string& url) const;
  /// One GET: `onAccepted` (may be empty) learns the declared length of a 200 response
  /// within the bound, `onPiece` takes the body; `pieceFailed` tells its failures apart.
  Status exchange(const std::string& url, const ProgressFunc& onProgress, int64_t maxBytes,
                  const std::function<void(int64_t)>& onAccepted,
                  const std::function<Status(std::string_view)>& onPiece, bool& pieceFailed) const;
};

/// A fetcher for `base` over the real transport: 120 s per request, the system clock.
/// The caller then sets strictHTTPS.
httpFetcher newHTTPFetcher(std::string base);

}  // namespace tarn
