#include "tests/support/https_server.h"

#ifdef _WIN32
// The Windows build has no TLS library to serve with (WinHTTP is only a client, and Wine's
// Schannel has no server side), so its test servers speak plain HTTP.
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#define TARN_TEST_TLS 1
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tarn::testsupport {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test server: %s\n", what);
#if TARN_TEST_TLS
  ERR_print_errors_fp(stderr);
#endif
  std::abort();
}

#ifdef _WIN32
constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(INVALID_SOCKET);
SOCKET sock(SocketHandle s) { return static_cast<SOCKET>(s); }
void closeSocket(SocketHandle s) { ::closesocket(sock(s)); }
constexpr int kShutWrite = SD_SEND;
constexpr int kShutBoth = SD_BOTH;
constexpr int kSendFlags = 0;
int pollOne(SocketHandle s, int timeoutMs) {
  WSAPOLLFD p{sock(s), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, timeoutMs);
}
void setReceiveTimeout(SocketHandle s, int seconds) {
  const DWORD ms = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(sock(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
void startNetworking() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) die("WSAStartup");
}
SocketHandle newListenSocket() {
  startNetworking();
  return static_cast<SocketHandle>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}
SocketHandle acceptOne(SocketHandle s) {
  return static_cast<SocketHandle>(::accept(sock(s), nullptr, nullptr));
}
#else
constexpr SocketHandle kNoSocket = -1;
int sock(SocketHandle s) { return static_cast<int>(s); }
void closeSocket(SocketHandle s) { ::close(sock(s)); }
constexpr int kShutWrite = SHUT_WR;
constexpr int kShutBoth = SHUT_RDWR;
constexpr int kSendFlags = MSG_NOSIGNAL;
int pollOne(SocketHandle s, int timeoutMs) {
  pollfd p{sock(s), POLLIN, 0};
  return ::poll(&p, 1, timeoutMs);
}
void setReceiveTimeout(SocketHandle s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(sock(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
SocketHandle newListenSocket() {
  // Peers that hang up mid-write must not kill the test binary.
  ::signal(SIGPIPE, SIG_IGN);
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
SocketHandle acceptOne(SocketHandle s) {
  return ::accept4(sock(s), nullptr, nullptr, SOCK_CLOEXEC);
}
#endif

#if TARN_TEST_TLS

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) die("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

/// A certificate for `key`, signed by `issuerKey` (self-signed when `issuer` is null).
X509* makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tarn tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_authority_key_identifier, "keyid");
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  if (X509_sign(cert, issuerKey, EVP_sha256()) == 0) die("signing a certificate");
  return cert;
}

/// The process-wide CA and server certificate, made on first use.
struct CertMaterial {
  EVP_PKEY* caKey = nullptr;
  X509* caCert = nullptr;
  EVP_PKEY* serverKey = nullptr;
  X509* serverCert = nullptr;
  std::filesystem::path dir;
  std::string caFile;

  CertMaterial() {
    caKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    serverKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (caKey == nullptr || serverKey == nullptr) die("key generation");
    caCert = makeCert(caKey, "Tarn test CA", nullptr, caKey);
    serverCert = makeCert(serverKey, "127.0.0.1", caCert, caKey);

    std::string pattern = (std::filesystem::temp_directory_path() / "tarn-test-ca-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) die("temporary directory");
    dir = pattern;
    caFile = (dir / "ca.pem").string();
    FILE* f = std::fopen(caFile.c_str(), "w");
    if (f == nullptr || PEM_write_X509(f, caCert) == 0) die("writing ca.pem");
    std::fclose(f);
  }

  ~CertMaterial() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    X509_free(serverCert);
    X509_free(caCert);
    EVP_PKEY_free(serverKey);
    EVP_PKEY_free(caKey);
  }
};

CertMaterial& certs() {
  static CertMaterial material;
  return material;
}
#else
struct SSL;
struct SSL_CTX;
#endif

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

/// One accepted connection, plain or TLS.
class Connection {
 public:
#if TARN_TEST_TLS
  Connection(SocketHandle fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx != nullptr) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, sock(fd));
    }
  }
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  bool handshake() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }
#else
  Connection(SocketHandle fd, SSL_CTX*) : fd_(fd) {}
  bool handshake() { return true; }
#endif

  /// Reads up to the end of the request head.
  bool readHead(std::string& head) {
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > 65536) return false;
      const int n = ssl_ != nullptr ? tlsRead(buf, sizeof buf)
                                    : static_cast<int>(::recv(sock(fd_), buf, sizeof buf, 0));
      if (n <= 0) return false;
      head.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      const int chunk = static_cast<int>(std::min<size_t>(data.size(), 65536));
      const int n = ssl_ != nullptr
                        ? tlsWrite(data.data(), chunk)
                        : static_cast<int>(::send(sock(fd_), data.data(), chunk, kSendFlags));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  /// Ends our side, then drains what the peer still sends: closing with unread input
  /// would reset the connection and could destroy data the peer has not read yet.
  void close(bool clean) {
#if TARN_TEST_TLS
    if (ssl_ != nullptr && clean) SSL_shutdown(ssl_);
#else
    (void)clean;
#endif
    ::shutdown(sock(fd_), kShutWrite);
    char buf[4096];
    for (;;) {
      if (pollOne(fd_, 1000) <= 0 || ::recv(sock(fd_), buf, sizeof buf, 0) <= 0) break;
    }
  }

 private:
#if TARN_TEST_TLS
  int tlsRead(char* buf, int size) { return SSL_read(ssl_, buf, size); }
  int tlsWrite(const char* data, int size) { return SSL_write(ssl_, data, size); }
#else
  int tlsRead(char*, int) { return -1; }
  int tlsWrite(const char*, int) { return -1; }
#endif

  SocketHandle fd_;
  SSL* ssl_ = nullptr;
};

std::optional<TestRequest> parseHead(const std::string& head) {
  const size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const size_t sp1 = requestLine.find(' ');
  const size_t sp2 = requestLine.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  TestRequest req;
  req.method = requestLine.substr(0, sp1);
  req.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    const size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    const std::string line = head.substr(pos, end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      req.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    pos = end + 2;
  }
  return req;
}

std::string responseHead(const TestResponse& r, size_t bodySize) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
  if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  if (r.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (r.declaredLength) {
    head += "Content-Length: " + std::to_string(*r.declaredLength) + "\r\n";
  } else if (r.declareLength) {
    head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

/// The bytes on the wire for the first `sent` bytes of the body.
std::string encodeBody(const TestResponse& r, size_t sent, bool complete) {
  const std::string_view body(r.body.data(), sent);
  if (!r.chunked) return std::string(body);
  std::string out;
  constexpr size_t kChunk = 16384;
  for (size_t at = 0; at < body.size(); at += kChunk) {
    const std::string_view piece = body.substr(at, kChunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  if (complete) out += "0\r\n\r\n";
  return out;
}

}  // namespace

struct TestServer::Tls {
  SSL_CTX* ctx = nullptr;
#if TARN_TEST_TLS
  ~Tls() { SSL_CTX_free(ctx); }
#endif
};

TestResponse respondOK(std::string body) {
  TestResponse r;
  r.body = std::move(body);
  return r;
}

TestResponse respondStatus(int status, std::string body) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TestResponse respondRedirect(int status, std::string location) {
  TestResponse r;
  r.status = status;
  r.location = std::move(location);
  return r;
}

Handler serveFiles(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const TestRequest& req) {
    const auto it = files.find(req.path);
    return it == files.end() ? respondStatus(404, "not found\n") : respondOK(it->second);
  };
}

bool runningUnderWine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

#if TARN_TEST_TLS
const std::string& TestServer::caFile() { return certs().caFile; }
bool TestServer::tlsAvailable() { return true; }
#else
const std::string& TestServer::caFile() {
  static const std::string none;
  return none;
}
bool TestServer::tlsAvailable() { return false; }
#endif

TestServer::Scheme TestServer::secureScheme() {
  return tlsAvailable() ? Scheme::Https : Scheme::Http;
}

TestServer::TestServer(Handler handler, Scheme scheme)
    : scheme_(scheme), handler_(std::move(handler)) {
  if (scheme_ == Scheme::Https) {
#if !TARN_TEST_TLS
    die("HTTPS asked for in a build without TLS; check TestServer::tlsAvailable()");
#else
    CertMaterial& material = certs();
    tls_ = std::make_shared<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (tls_->ctx == nullptr || SSL_CTX_use_certificate(tls_->ctx, material.serverCert) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->ctx, material.serverKey) != 1) {
      die("TLS context");
    }
#endif
  }
  listenFd_ = newListenSocket();
  if (listenFd_ == kNoSocket) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock(listenFd_), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock(listenFd_), 64) != 0) {
    die("bind/listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(sock(listenFd_), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() { stop(); }

std::string TestServer::baseURL() const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_);
}

void TestServer::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

int TestServer::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

int TestServer::totalRequests() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(log_.size());
}

int TestServer::maxInFlight() const {
  std::lock_guard lock(mu_);
  return maxInFlight_;
}

std::vector<TestRequest> TestServer::requestLog() const {
  std::lock_guard lock(mu_);
  return log_;
}

void TestServer::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (const SocketHandle fd : openFds_) ::shutdown(sock(fd), kShutBoth);
  }
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  closeSocket(listenFd_);
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

bool TestServer::waitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void TestServer::acceptLoop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    if (pollOne(listenFd_, 50) <= 0) continue;
    const SocketHandle fd = acceptOne(listenFd_);
    if (fd == kNoSocket) continue;
    setReceiveTimeout(fd, 30);
    std::lock_guard lock(mu_);
    if (stopping_) {
      closeSocket(fd);
      return;
    }
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(SocketHandle fd) {
  {
    Connection conn(fd, tls_ ? tls_->ctx : nullptr);
    std::string head;
    std::optional<TestRequest> req;
    if (conn.handshake() && conn.readHead(head)) req = parseHead(head);
    if (req) {
      Handler handler;
      {
        std::lock_guard lock(mu_);
        req->count = ++counts_[req->path];
        log_.push_back(*req);
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
        handler = handler_;
      }
      const TestResponse r = handler(*req);
      bool alive = waitFor(r.delay);
      const size_t sent = std::min(r.body.size(), r.cutAfter.value_or(r.body.size()));
      const bool complete = sent == r.body.size();
      {
        // No longer in flight once the response goes out: a client that has it whole may
        // send its next request before this thread would run again.
        std::lock_guard lock(mu_);
        --inFlight_;
      }
      if (alive) alive = conn.write(responseHead(r, r.body.size()));
      if (alive) alive = conn.write(encodeBody(r, sent, complete));
      if (alive) waitFor(r.stallAfterBody);
      conn.close(r.cleanClose);
    }
  }
  std::lock_guard lock(mu_);
  openFds_.erase(std::find(openFds_.begin(), openFds_.end(), fd));
  closeSocket(fd);
}

}  // namespace tarn::testsupport
