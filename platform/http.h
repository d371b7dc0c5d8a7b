#pragma once
// One HTTP(S) GET with streaming body delivery. The update-server rules (full URLs,
// retries, status handling) live in the launcher core; this is only the transport.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn {

struct HttpOptions {
  /// Limit for one whole request: connection, redirects and the body.
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  /// When set, a redirect may only lead to an https URL.
  bool httpsOnlyRedirects = true;
};

struct HttpHooks {
  /// Called once with the final response's status and declared length (-1 when none
  /// was declared). Returning false ends the request without reading the body.
  std::function<bool(int status, int64_t declaredLength)> onResponse;
  /// Called for each piece of the body (at most 64 KiB). Returning false aborts the
  /// transfer; get() then fails with the message set in `abortMessage` (if any).
  std::function<bool(std::string_view chunk)> onData;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  /// Performs the GET. Success means the exchange completed (whatever the status) or
  /// onResponse declined the body. Transport failures come back with the client's text.
  /// Safe to call from several threads at once.
  virtual Status get(const std::string& url, const HttpHooks& hooks) = 0;
};

std::unique_ptr<HttpTransport> newHttpTransport(const HttpOptions& options);

}  // namespace tarn
