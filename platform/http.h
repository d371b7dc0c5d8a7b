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
  /// PEM bundle of trusted certificate authorities. Empty: the bundle named by the
  /// SSL_CERT_FILE environment variable when set, else the system's trust store.
  std::string caFile;
};

struct HttpHooks {
  /// Called once with the final response's status and declared length (-1 when none
  /// was declared), before any of its body. Returning false ends the request without
  /// reading the body; get() then succeeds.
  std::function<bool(int status, int64_t declaredLength)> onResponse;
  /// Called for each piece of the body (at most 64 KiB). Returning false aborts the
  /// transfer and get() fails; the caller keeps its own reason for stopping.
  std::function<bool(std::string_view chunk)> onData;
  /// When set, a redirect may only lead to an https URL; following one to any other
  /// scheme fails the request.
  bool httpsOnlyRedirects = true;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  /// Performs the GET. Success means the exchange completed (whatever the status) or
  /// onResponse declined the body. Failures of the exchange come back as
  /// `Get "<url>": <client text>`; failures while reading the body as the client's text.
  /// Safe to call from several threads at once.
  virtual Status get(const std::string& url, const HttpHooks& hooks) = 0;
};

std::unique_ptr<HttpTransport> newHttpTransport(const HttpOptions& options);

}  // namespace tarn
