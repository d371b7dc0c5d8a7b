#include "launcher/fetcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <new>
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

Result<std::string> httpFetcher::getWithRetry(const std::string& url, int maxRetries,
                                              const ProgressFunc& onProgress,
                                              int64_t maxBytes) const {
  Error last;
  for (int attempt = 0; attempt < maxRetries; ++attempt) {
    if (attempt > 0) {
      const Nanos pause = std::chrono::seconds(2 * attempt);
      logger().logf("retry {}/{} for {} after {}", attempt, maxRetries, url, formatDuration(pause));
      clock->sleep(pause);
    }
    if (onProgress) onProgress(0);
    auto body = doGet(url, onProgress, maxBytes);
    if (body) return body;
    last = std::move(body.error());
  }
  return fail(Error::prefixed(fmt::format("after {} retries: ", maxRetries), std::move(last)));
}

std::string httpFetcher::fullURL(const std::string& url) const {
  if (hasPrefixNoCase(url, "http")) return url;
  return base + url;
}

Result<std::string> httpFetcher::doGet(const std::string& url, const ProgressFunc& onProgress,
                                       int64_t maxBytes) const {
  const std::string full = fullURL(url);
  if (strictHTTPS && hasPrefixNoCase(full, "http://")) {
    return fail(fmt::format("refusing insecure update URL {}", full));
  }

  int status = 0;
  bool tooLarge = false;
  std::string body;
  int64_t completed = 0;
  HttpHooks hooks;
  hooks.httpsOnlyRedirects = strictHTTPS;
  hooks.onResponse = [&](int code, int64_t declared) {
    status = code;
    if (code != 200) return false;
    if (maxBytes >= 0 && declared > maxBytes) {
      tooLarge = true;
      return false;
    }
    const int64_t bound = maxBytes >= 0 ? std::min(maxBytes, kMaxReserveBytes) : kMaxReserveBytes;
    body.reserve(static_cast<size_t>(std::min(maxInt64(declared, 0), bound)));
    return true;
  };
  hooks.onData = [&](std::string_view piece) {
    if (maxBytes >= 0 && static_cast<int64_t>(body.size() + piece.size()) > maxBytes) {
      tooLarge = true;
      return false;
    }
    body.append(piece);
    if (onProgress && !piece.empty()) {
      completed += static_cast<int64_t>(piece.size());
      onProgress(completed);
    }
    return true;
  };

  Status exchanged;
  try {
    exchanged = client->get(full, hooks);
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("GET {}: out of memory", url));
  }
  if (tooLarge) return fail(bodyTooLarge(url, maxBytes));
  if (!exchanged) return fail(std::move(exchanged.error()));
  if (status != 200) return fail(fmt::format("GET {}: status {}", url, status));
  return body;
}

httpFetcher newHTTPFetcher(std::string base) {
  HttpOptions options;
  options.timeout = std::chrono::seconds(120);
  return httpFetcher(std::move(base), newHttpTransport(options), systemClock());
}

}  // namespace tarn
