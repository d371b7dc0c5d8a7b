#include "platform/http.h"

// windows.h comes first: the other system headers depend on it.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "platform/syserror_win32.h"
#include "platform/system.h"

namespace tarn {

namespace {

using Clock = std::chrono::steady_clock;
using win32::narrow;
using win32::widen;

constexpr DWORD kReadSize = 64 * 1024;
constexpr int kMaxRedirects = 10;  // the usual browser and Go client limit

/// Closes a WinHTTP handle when it goes out of scope.
class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  ~InternetHandle() { reset(); }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  void reset(HINTERNET h = nullptr) {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
    h_ = h;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

/// Windows' own English text for the WinHTTP codes a fetch meets, for systems whose
/// winhttp.dll carries no message table (Wine's): the same words there as on Windows.
std::string_view knownWinhttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_INVALID_URL:
      return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "The date in the certificate is invalid or has expired";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "The host name in the certificate is invalid or does not match";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "The certificate authority is invalid or incorrect";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "An error occurred in the secure channel support";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "The supplied certificate is invalid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "The supplied certificate has been revoked";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "A security error occurred";
    default:
      return {};
  }
}

std::string winhttpErrorText(DWORD code) {
  if (code == ERROR_WINHTTP_TIMEOUT) return "Client.Timeout exceeded";
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     ::GetModuleHandleW(L"winhttp.dll"), code,
                                     MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                     reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n != 0 && buf != nullptr) {
      std::wstring_view text(buf, n);
      while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) {
        text.remove_suffix(1);
      }
      std::string out = narrow(text);
      ::LocalFree(buf);
      return out;
    }
    if (const std::string_view known = knownWinhttpText(code); !known.empty()) {
      return std::string(known);
    }
    return fmt::format("WinHTTP error {}", code);
  }
  return win32::errorText(code);
}

/// What the certificate problems WinHTTP reports with a failed secure connection mean.
std::string certificateProblems(DWORD flags, std::wstring_view host) {
  std::vector<std::string> problems;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
    problems.emplace_back("certificate signed by unknown authority");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
    problems.push_back(fmt::format("certificate is not valid for {}", narrow(host)));
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
    problems.emplace_back("certificate has expired or is not yet valid");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) {
    problems.emplace_back("certificate is not valid for server authentication");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) {
    problems.emplace_back("certificate has been revoked");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) {
    problems.emplace_back("the certificate's revocation status could not be checked");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) {
    problems.emplace_back("certificate is invalid");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) {
    problems.emplace_back("secure channel error");
  }
  std::string out;
  for (const std::string& p : problems) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

/// The parts of a URL that WinHTTP needs.
struct UrlParts {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;  // never empty
};

std::optional<UrlParts> crackUrl(const std::string& url) {
  const std::wstring wurl = widen(url);
  URL_COMPONENTS c{};
  c.dwStructSize = sizeof c;
  c.dwSchemeLength = static_cast<DWORD>(-1);
  c.dwHostNameLength = static_cast<DWORD>(-1);
  c.dwUrlPathLength = static_cast<DWORD>(-1);
  c.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &c)) {
    return std::nullopt;
  }
  if (c.nScheme != INTERNET_SCHEME_HTTP && c.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
  UrlParts parts;
  parts.https = c.nScheme == INTERNET_SCHEME_HTTPS;
  parts.host.assign(c.lpszHostName, c.dwHostNameLength);
  parts.port = c.nPort;
  parts.pathAndQuery.assign(c.lpszUrlPath, c.dwUrlPathLength);
  parts.pathAndQuery.append(c.lpszExtraInfo, c.dwExtraInfoLength);
  // A fragment never goes on the wire.
  if (const size_t hash = parts.pathAndQuery.find(L'#'); hash != std::wstring::npos) {
    parts.pathAndQuery.resize(hash);
  }
  if (parts.pathAndQuery.empty() || parts.pathAndQuery[0] != L'/') {
    parts.pathAndQuery.insert(parts.pathAndQuery.begin(), L'/');
  }
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char a = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

/// `ref` (a Location value) resolved against `base`.
std::string resolveReference(const std::string& base, const std::string& ref) {
  const size_t colon = ref.find(':');
  const size_t firstSlash = ref.find('/');
  if (colon != std::string::npos && (firstSlash == std::string::npos || colon < firstSlash)) {
    return ref;  // has a scheme
  }
  const size_t schemeEnd = base.find("://");
  const std::string scheme = base.substr(0, schemeEnd);
  if (ref.starts_with("//")) return scheme + ":" + ref;
  const size_t authorityEnd = base.find('/', schemeEnd + 3);
  const std::string origin = base.substr(0, authorityEnd);
  if (ref.starts_with('/')) return origin + ref;
  std::string path = authorityEnd == std::string::npos ? "/" : base.substr(authorityEnd);
  path = path.substr(0, path.find_first_of("?#"));
  if (ref.empty()) return origin + path;
  if (ref[0] == '?') return origin + path + ref;
  return origin + path.substr(0, path.rfind('/') + 1) + ref;
}

/// Reads one header of the received response, or nullopt when it is absent.
std::optional<std::wstring> queryHeader(HINTERNET request, DWORD info) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

int64_t parseLength(std::wstring_view v) {
  while (!v.empty() && (v.front() == L' ' || v.front() == L'\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == L' ' || v.back() == L'\t')) v.remove_suffix(1);
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (const wchar_t c : v) {
    if (c < L'0' || c > L'9') return -1;
    n = n * 10 + (c - L'0');
  }
  return n;
}

/// Certificates from a PEM bundle, kept in a memory store.
class PemTrust {
 public:
  explicit PemTrust(const std::string& pem) {
    store_ = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store_ == nullptr) return;
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    size_t pos = 0;
    for (;;) {
      const size_t begin = pem.find(kBegin, pos);
      if (begin == std::string::npos) break;
      const size_t end = pem.find(kEnd, begin);
      if (end == std::string::npos) break;
      const std::string block = pem.substr(begin, end + kEnd.size() - begin);
      DWORD derSize = 0;
      if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                 CRYPT_STRING_BASE64HEADER, nullptr, &derSize, nullptr, nullptr)) {
        std::vector<BYTE> der(derSize);
        if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                   CRYPT_STRING_BASE64HEADER, der.data(), &derSize, nullptr,
                                   nullptr) &&
            ::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), derSize,
                                               CERT_STORE_ADD_USE_EXISTING, nullptr)) {
          ++count_;
        }
      }
      pos = end + kEnd.size();
    }
  }
  ~PemTrust() {
    if (store_ != nullptr) ::CertCloseStore(store_, 0);
  }
  PemTrust(const PemTrust&) = delete;
  PemTrust& operator=(const PemTrust&) = delete;

  bool usable() const { return store_ != nullptr && count_ > 0; }

  /// Why `cert` (with the intermediates the server sent) is not to be trusted for `host`,
  /// with the bundle's certificates as the only roots; empty when it is trusted.
  std::string problem(PCCERT_CONTEXT cert, const std::wstring& host) const {
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The Windows 7 form of the structure (up to the exclusive stores, without the later
    // dwExclusiveFlags): every Windows since 7 takes it, and Wine's crypt32 refuses any other
    // size that has an exclusive root.
    config.cbSize = static_cast<DWORD>(offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) +
                                       sizeof(config.hExclusiveTrustedPeople));
    config.hExclusiveRoot = store_;
    HCERTCHAINENGINE engine = nullptr;
    if (!::CertCreateCertificateChainEngine(&config, &engine)) {
      return "cannot check the certificate chain: " + win32::errorText(::GetLastError());
    }
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    char* usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    std::string out;
    if (!::CertGetCertificateChain(engine, cert, nullptr, cert->hCertStore, &para, 0, nullptr,
                                   &chain)) {
      out = "cannot check the certificate chain: " + win32::errorText(::GetLastError());
    } else {
      out = chainProblem(chain, host);
      ::CertFreeCertificateChain(chain);
    }
    ::CertFreeCertificateChainEngine(engine);
    return out;
  }

 private:
  static std::string chainProblem(PCCERT_CHAIN_CONTEXT chain, const std::wstring& host) {
    // Revocation is not checked: a private CA publishes no revocation lists.
    const DWORD status = chain->TrustStatus.dwErrorStatus &
                         ~(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
      return "certificate signed by unknown authority";
    }
    if (status & CERT_TRUST_IS_NOT_TIME_VALID) return "certificate has expired or is not yet valid";
    if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) {
      return "certificate is not valid for server authentication";
    }
    if (status & CERT_TRUST_IS_REVOKED) return "certificate has been revoked";
    if (status != CERT_TRUST_NO_ERROR) {
      return fmt::format("certificate chain is not valid (trust status 0x{:x})", status);
    }
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS result{};
    result.cbSize = sizeof result;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result)) {
      return "cannot check the certificate: " + win32::errorText(::GetLastError());
    }
    if (result.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
      return fmt::format("certificate is not valid for {}", narrow(host));
    }
    if (result.dwError != 0) return "certificate: " + win32::errorText(result.dwError);
    return {};
  }

  HCERTSTORE store_ = nullptr;
  int count_ = 0;
};

std::string readWholeFile(const std::string& path) {
  HANDLE f = ::CreateFileW(win32::widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return {};
  std::string data;
  char buf[16 * 1024];
  DWORD n = 0;
  while (::ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  ::CloseHandle(f);
  return data;
}

/// One request: a GET that follows redirects itself, so that every step is held to the
/// overall deadline and to the redirect rule.
class Exchange {
 public:
  Exchange(HINTERNET session, const HttpHooks& hooks, const PemTrust* trust,
           Clock::time_point deadline)
      : session_(session), hooks_(hooks), trust_(trust), deadline_(deadline) {}

  Status run(const std::string& url) {
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
      const auto parts = crackUrl(current);
      if (!parts) return failExchange(url, fmt::format("unsupported URL {}", quote(current)));
      std::string location;
      int status = 0;
      if (Status s = open(url, *parts, status, location); !s) return s;
      const bool redirect =
          (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
          !location.empty();
      if (!redirect) return deliver(url, status);
      if (redirects + 1 > kMaxRedirects) {
        return failExchange(url, fmt::format("stopped after {} redirects", kMaxRedirects));
      }
      const std::string next = resolveReference(current, location);
      if (hooks_.httpsOnlyRedirects && !startsWithNoCase(next, "https://")) {
        return failExchange(
            url, fmt::format("redirect to {} refused: not an https URL", quote(location)));
      }
      current = next;
    }
  }

 private:
  /// Time left, as WinHTTP timeouts take it; 0 when the deadline has passed.
  int remainingMs() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 0x7fffffff));
  }

  bool applyDeadline() {
    const int ms = remainingMs();
    if (ms == 0) return false;
    ::WinHttpSetTimeouts(request_.get(), ms, ms, ms, ms);
    return true;
  }

  Status failExchange(const std::string& url, const std::string& text) const {
    return fail(fmt::format("Get {}: {}", quote(url), text));
  }

  Status failCall(const std::string& url, DWORD code) const {
    if (code == ERROR_WINHTTP_TIMEOUT || remainingMs() == 0) {
      return failExchange(url, "Client.Timeout exceeded while awaiting headers");
    }
    std::string text = winhttpErrorText(code);
    if (secureFailure_ != 0) {
      text += fmt::format(" ({})", certificateProblems(secureFailure_, host_));
    }
    return failExchange(url, text);
  }

  /// Windows names the certificate problems of a failed secure connection only through
  /// this notification (Wine sends none).
  static void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info,
                                DWORD length) {
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && info != nullptr &&
        length >= sizeof(DWORD)) {
      reinterpret_cast<Exchange*>(context)->secureFailure_ |= *static_cast<const DWORD*>(info);
    }
  }

  Status open(const std::string& url, const UrlParts& parts, int& status, std::string& location) {
    request_.reset();
    host_ = parts.host;
    secureFailure_ = 0;
    connection_.reset(::WinHttpConnect(session_, parts.host.c_str(), parts.port, 0));
    if (!connection_) return failCall(url, ::GetLastError());
    request_.reset(::WinHttpOpenRequest(connection_.get(), L"GET", parts.pathAndQuery.c_str(),
                                        nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        parts.https ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) return failCall(url, ::GetLastError());
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(request_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    if (parts.https && trust_ != nullptr) {
      // The bundle replaces the system's roots: WinHTTP's own check is switched off and the
      // certificate is checked below (chain to the bundle, dates, usage, name) before any of
      // the response is read, so that a failure says which check failed.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                    SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
      ::WinHttpSetOption(request_.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }
    ::WinHttpSetStatusCallback(request_.get(), &Exchange::onStatus,
                               WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    if (!applyDeadline()) return failCall(url, ERROR_WINHTTP_TIMEOUT);
    if (!::WinHttpSendRequest(request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              WINHTTP_NO_REQUEST_DATA, 0, 0, reinterpret_cast<DWORD_PTR>(this))) {
      return failCall(url, ::GetLastError());
    }
    if (parts.https && trust_ != nullptr) {
      if (const std::string problem = certificateProblem(); !problem.empty()) {
        return failExchange(url, "tls: failed to verify certificate: " + problem);
      }
    }
    if (!applyDeadline()) return failCall(url, ERROR_WINHTTP_TIMEOUT);
    if (!::WinHttpReceiveResponse(request_.get(), nullptr)) {
      return failCall(url, ::GetLastError());
    }
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!::WinHttpQueryHeaders(
            request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      return failCall(url, ::GetLastError());
    }
    status = static_cast<int>(code);
    if (auto loc = queryHeader(request_.get(), WINHTTP_QUERY_LOCATION)) location = narrow(*loc);
    return {};
  }

  std::string certificateProblem() const {
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof cert;
    if (!::WinHttpQueryOption(request_.get(), WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) ||
        cert == nullptr) {
      return "the server's certificate is not available";
    }
    std::string problem = trust_->problem(cert, host_);
    ::CertFreeCertificateContext(cert);
    return problem;
  }

  Status deliver(const std::string& url, int status) {
    int64_t declared = -1;
    const auto encoding = queryHeader(request_.get(), WINHTTP_QUERY_TRANSFER_ENCODING);
    if (!encoding) {
      if (auto length = queryHeader(request_.get(), WINHTTP_QUERY_CONTENT_LENGTH)) {
        declared = parseLength(*length);
      }
    }
    try {
      if (hooks_.onResponse && !hooks_.onResponse(status, declared)) return {};
    } catch (const std::exception& e) {
      return fail(e.what());
    }

    std::string buf(kReadSize, '\0');
    int64_t received = 0;
    for (;;) {
      if (!applyDeadline()) return fail("Client.Timeout exceeded while reading body");
      DWORD n = 0;
      if (!::WinHttpReadData(request_.get(), buf.data(), kReadSize, &n)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_WINHTTP_TIMEOUT || remainingMs() == 0) {
          return fail("Client.Timeout exceeded while reading body");
        }
        return fail(winhttpErrorText(code));
      }
      if (n == 0) break;
      received += n;
      if (!hooks_.onData) continue;
      try {
        if (!hooks_.onData(std::string_view(buf.data(), n))) {
          return fail("transfer aborted by the receiver");
        }
      } catch (const std::exception& e) {
        return fail(e.what());
      }
    }
    // WinHTTP ends the body quietly when the connection closes early.
    if (declared >= 0 && received < declared) return fail("unexpected EOF");
    (void)url;
    return {};
  }

  HINTERNET session_;
  const HttpHooks& hooks_;
  const PemTrust* trust_;
  Clock::time_point deadline_;
  std::wstring host_;
  DWORD secureFailure_ = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of the current request
  // The request is closed before its connection.
  InternetHandle connection_;
  InternetHandle request_;
};

class WinHttpTransport final : public HttpTransport {
 public:
  explicit WinHttpTransport(const HttpOptions& options) : options_(options) {
    std::string caFile = options_.caFile;
    if (caFile.empty()) caFile = getEnv("SSL_CERT_FILE").value_or("");
    if (!caFile.empty()) {
      trust_.emplace(readWholeFile(caFile));
      // An unreadable or empty bundle trusts nothing, as curl's would.
      trustUnusable_ = !trust_->usable();
    }
    // The system's proxy configuration (settings, WPAD script), falling back to the static
    // WinHTTP proxy on systems that lack automatic proxy support.
    session_.reset(::WinHttpOpen(L"tarn-launcher", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) {
      session_.reset(::WinHttpOpen(L"tarn-launcher", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (session_) {
      DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
      protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
      if (!::WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                              sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        ::WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                           sizeof protocols);
      }
    }
  }

  Status get(const std::string& url, const HttpHooks& hooks) override {
    if (!session_) return fail(fmt::format("Get {}: cannot create HTTP client", quote(url)));
    if (trustUnusable_ && startsWithNoCase(url, "https://")) {
      return fail(fmt::format("Get {}: no usable certificates in the CA bundle", quote(url)));
    }
    Exchange ex(session_.get(), hooks, trust_ ? &*trust_ : nullptr,
                Clock::now() + options_.timeout);
    return ex.run(url);
  }

 private:
  HttpOptions options_;
  std::optional<PemTrust> trust_;
  bool trustUnusable_ = false;
  InternetHandle session_;
};

}  // namespace

std::unique_ptr<HttpTransport> newHttpTransport(const HttpOptions& options) {
  return std::make_unique<WinHttpTransport>(options);
}

}  // namespace tarn
