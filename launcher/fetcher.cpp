#include "launcher/fetcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <utility>

#include "base/gofmt.h"
#include "base/logger.h"

namespace tarn {

namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool hasPrefixNoCase(std::string_view s, std::string_view lowerPrefix) {
  return lowerASCII(s.substr(0, lowerPrefix.size())) == lowerPrefix;
}

Error bodyTooLarge(const std::string& url, int64_t maxBytes) {
  return Error(fmt::format("GET {}: body exceeds {} bytes", url, maxBytes));
}

Result<std::string> checkLimit(Result<std::string> body, const std::string& url, int64_t maxBytes) {
  if (body && maxBytes >= 0 && static_cast<int64_t>(body->size()) > maxBytes) {
    return fail(bodyTooLarge(url, maxBytes));
  }
  return body;
}

}  // namespace

std::string ensureHTTPS(std::string_view rawURL) {
  if (hasPrefixNoCase(rawURL, "http://")) return "https://" + std::string(rawURL.substr(7));
  return std::string(rawURL);
}

int64_t maxInt64(int64_t value, int64_t minimum) { return std::max(value, minimum); }

Result<std::string> fetcher::getLimited(const std::string& url, int64_t maxBytes) const {
  return checkLimit(get(url), url, maxBytes);
}

Result<std::string> progressFetcher::getWithProgressLimited(const std::string& url,
                                                            int64_t maxBytes,
                                                            const ProgressFunc& onProgress) const {
  return checkLimit(getWithProgress(url, onProgress), url, maxBytes);
}

httpFetcher::httpFetcher(std::string base, std::shared_ptr<HttpTransport> client,
                         const Clock& clock)
    : base(std::move(base)), client(std::move(client)), clock(&clock) {}

Result<std::string> httpFetcher::get(const std::string& url) const {
  return getWithRetry(url, kFetchAttempts, nullptr);
}

Result<std::string> httpFetcher::getLimited(const std::string& url, int64_t maxBytes) const {
  return getWithRetry(url, kFetchAttempts, nullptr, maxBytes);
}

Result<std::string> httpFetcher::getWithProgress(const std::string& url,
                                                 const ProgressFunc& onProgress) const {
  return getWithRetry(url, kFetchAttempts, onProgress);
}

Result<std::string> httpFetcher::getWithProgressLimited(const std::string& url, int64_t maxBytes,
                                                        const ProgressFunc& onProgress) const {
  return getWithRetry(url, kFetchAttempts, onProgress, maxBytes);
}

void httpFetcher::pauseBefore(int attempt, int maxRetries, const std::string& url) const {
  const Nanos pause = std::chrono::seconds(2 * attempt);
  logger().logf("retry {}/{} for {} after {}", attempt, maxRetries, url, formatDuration(pause));
  clock->sleep(pause);
}

Result<std::string> httpFetcher::getWithRetry(const std::string& url, int maxRetries,
                                              const ProgressFunc& onProgress,
                                              int64_t maxBytes) const {
  Error last;
  for (int attempt = 0; attempt < maxRetries; ++attempt) {
    if (attempt > 0) pauseBefore(attempt, maxRetries, url);
    if (onProgress) onProgress(0);
    auto body = doGet(url, onProgress, maxBytes);
    if (body) return body;
    last = std::move(body.error());
  }
  return fail(Error::prefixed(fmt::format("after {} retries: ", maxRetries), std::move(last)));
}

Status httpFetcher::getInto(const std::string& url, int64_t maxBytes, bodySink& sink,
                            const ProgressFunc& onProgress) const {
  Error last;
  for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
    if (attempt > 0) pauseBefore(attempt, kFetchAttempts, url);
    if (onProgress) onProgress(0);
    sink.restart();
    bool sinkFailed = false;
    Status got = doGetInto(url, onProgress, maxBytes, sink, sinkFailed);
    if (got || sinkFailed) return got;
    last = std::move(got.error());
  }
  return fail(Error::prefixed(fmt::format("after {} retries: ", kFetchAttempts), std::move(last)));
}

std::string httpFetcher::fullURL(const std::string& url) const {
  if (hasPrefixNoCase(url, "http")) return url;
  return base + url;
}

Result<std::string> httpFetcher::doGet(const std::string& url, const ProgressFunc& onProgress,
                                       int64_t maxBytes) const {
  std::string body;
  bool unused = false;
  Status got = exchange(
      url, onProgress, maxBytes,
      [&](int64_t declared) {
        const int64_t bound =
            maxBytes >= 0 ? std::min(maxBytes, kMaxReserveBytes) : kMaxReserveBytes;
        body.reserve(static_cast<size_t>(std::min(maxInt64(declared, 0), bound)));
      },
      [&](std::string_view piece) -> Status {
        body.append(piece);
        return {};
      },
      unused);
  if (!got) return fail(std::move(got.error()));
  return body;
}

Status httpFetcher::doGetInto(const std::string& url, const ProgressFunc& onProgress,
                              int64_t maxBytes, bodySink& sink, bool& sinkFailed) const {
  return exchange(
      url, onProgress, maxBytes, nullptr, [&](std::string_view piece) { return sink.write(piece); },
      sinkFailed);
}

Status httpFetcher::exchange(const std::string& url, const ProgressFunc& onProgress,
                             int64_t maxBytes, const std::function<void(int64_t)>& onAccepted,
                             const std::function<Status(std::string_view)>& onPiece,
                             bool& pieceFailed) const {
  const std::string full = fullURL(url);
  if (strictHTTPS && hasPrefixNoCase(full, "http://")) {
    return fail(fmt::format("refusing insecure update URL {}", full));
  }

  int status = 0;
  bool tooLarge = false;
  std::optional<Error> pieceError;
  int64_t received = 0;
  HttpHooks hooks;
  hooks.httpsOnlyRedirects = strictHTTPS;
  hooks.onResponse = [&](int code, int64_t declared) {
    status = code;
    if (code != 200) return false;
    if (maxBytes >= 0 && declared > maxBytes) {
      tooLarge = true;
      return false;
    }
    if (onAccepted) onAccepted(declared);
    return true;
  };
  hooks.onData = [&](std::string_view piece) {
    if (maxBytes >= 0 && received + static_cast<int64_t>(piece.size()) > maxBytes) {
      tooLarge = true;
      return false;
    }
    if (Status s = onPiece(piece); !s) {
      pieceError = std::move(s.error());
      return false;
    }
    received += static_cast<int64_t>(piece.size());
    if (onProgress && !piece.empty()) onProgress(received);
    return true;
  };

  Status exchanged;
  try {
    exchanged = client->get(full, hooks);
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("GET {}: out of memory", url));
  }
  if (pieceError) {
    pieceFailed = true;
    return fail(std::move(*pieceError));
  }
  if (tooLarge) return fail(bodyTooLarge(url, maxBytes));
  if (!exchanged) return fail(std::move(exchanged.error()));
  if (status != 200) return fail(fmt::format("GET {}: status {}", url, status));
  return {};
}

httpFetcher newHTTPFetcher(std::string base) {
  HttpOptions options;
  options.timeout = std::chrono::seconds(120);
  return httpFetcher(std::move(base), newHttpTransport(options), systemClock());
}

}  // namespace tarn
