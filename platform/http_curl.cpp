#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "platform/http.h"

namespace tarn {

namespace {

constexpr long kReceiveBufferBytes = 65536;
constexpr long kMaxRedirects = 10;  // the usual browser and Go client limit
constexpr size_t kMaxIdleHandles = 8;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char a = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

int64_t parseLength(std::string_view v) {
  v = trim(v);
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

/// State of one request, shared with the C callbacks.
struct Exchange {
  CURL* curl = nullptr;
  const HttpHooks* hooks = nullptr;

  // Headers of the response being received; reset at every status line, because
  // interim (1xx) and redirect responses come through the same callback.
  int64_t declaredLength = -1;
  bool chunked = false;
  std::string location;
  /// Target of the last redirect met, as the server wrote it.
  std::string redirectTarget;

  bool delivered = false;  // onResponse has been called
  bool declined = false;   // onResponse returned false
  std::string callbackError;

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  /// Calls onResponse once; false when the transfer must stop.
  bool deliver(int64_t declared) {
    delivered = true;
    if (!hooks->onResponse) return true;
    try {
      declined = !hooks->onResponse(static_cast<int>(status()), declared);
    } catch (const std::exception& e) {
      callbackError = e.what();
      return false;
    }
    return !declined;
  }

  bool onHeaderLine(std::string_view line) {
    if (delivered) return true;  // trailers
    if (line.starts_with("HTTP/")) {
      declaredLength = -1;
      chunked = false;
      location.clear();
      return true;
    }
    if (line == "\r\n" || line == "\n") {
      const long code = status();
      if (code >= 100 && code < 200) return true;
      // A redirect with a target is followed; its body never reaches the write callback.
      if (code >= 300 && code < 400 && !location.empty()) {
        redirectTarget = location;
        return true;
      }
      return deliver(chunked ? -1 : declaredLength);
    }
    if (startsWithNoCase(line, "content-length:")) {
      declaredLength = parseLength(line.substr(15));
    } else if (startsWithNoCase(line, "transfer-encoding:")) {
      chunked = true;
    } else if (startsWithNoCase(line, "location:")) {
      location = trim(line.substr(9));
    }
    return true;
  }

  bool onBody(std::string_view piece) {
    if (!delivered) {
      // The final response was not recognised from its headers (a 3xx that was not
      // followed); curl knows by now.
      curl_off_t length = -1;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (!deliver(length)) return false;
    }
    if (!hooks->onData) return true;
    try {
      return hooks->onData(piece);
    } catch (const std::exception& e) {
      callbackError = e.what();
      return false;
    }
  }
};

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  return ex->onHeaderLine(std::string_view(data, n)) ? n : 0;
}

size_t writeCallback(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  return ex->onBody(std::string_view(data, n)) ? n : 0;
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(const HttpOptions& options) : options_(options) {
    globalInit();
    if (options_.caFile.empty()) {
      if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') {
        options_.caFile = env;
      }
    }
  }

  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  Status get(const std::string& url, const HttpHooks& hooks) override {
    CURL* curl = acquire();
    if (curl == nullptr) return fail(fmt::format("Get {}: cannot create HTTP client", quote(url)));
    Exchange ex;
    ex.curl = curl;
    ex.hooks = &hooks;
    char errbuf[CURL_ERROR_SIZE] = {};
    configure(curl, url, hooks, ex, errbuf);
    const CURLcode rc = curl_easy_perform(curl);
    Status result = finish(rc, url, ex, errbuf);
    release(curl);
    return result;
  }

 private:
  void configure(CURL* curl, const std::string& url, const HttpHooks& hooks, Exchange& ex,
                 char* errbuf) const {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     hooks.httpsOnlyRedirects ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    // A proxy's CONNECT answer must not be mistaken for the server's response.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!options_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  }

  static Status finish(CURLcode rc, const std::string& url, Exchange& ex, const char* errbuf) {
    if (ex.declined) return {};
    if (!ex.callbackError.empty()) return fail(ex.callbackError);
    if (rc == CURLE_OK) {
      if (!ex.delivered) {
        curl_off_t length = -1;
        curl_easy_getinfo(ex.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        ex.deliver(length);
        if (!ex.callbackError.empty()) return fail(ex.callbackError);
      }
      return {};
    }
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    if (ex.delivered) return fail(std::move(text));  // the response came; its body did not
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && !ex.redirectTarget.empty() &&
        ex.hooks->httpsOnlyRedirects) {
      // curl's own text blames the library build, which would mislead whoever reads the log.
      text = fmt::format("redirect to {} refused: not an https URL", quote(ex.redirectTarget));
    }
    return fail(fmt::format("Get {}: {}", quote(url), text));
  }

  CURL* acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    // Keeps live connections and caches; drops every option, so no pointer into the
    // finished call's stack stays behind.
    curl_easy_reset(h);
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }

  HttpOptions options_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace

std::unique_ptr<HttpTransport> newHttpTransport(const HttpOptions& options) {
  return std::make_unique<CurlTransport>(options);
}

}  // namespace tarn
