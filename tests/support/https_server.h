#pragma once
// An in-process HTTP(S) server on 127.0.0.1 for integration tests. Each request is answered
// by a scripted handler, which can return any status, declare a wrong length, cut the body
// short, stall or redirect. HTTPS servers present a certificate for 127.0.0.1 and localhost
// signed by a throwaway CA made once per process; point clients at caFile() (for example
// through SSL_CERT_FILE when running the built launcher).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarn::testsupport {

struct TestRequest {
  std::string method;
  std::string path;  // the request target as sent
  std::vector<std::pair<std::string, std::string>> headers;
  int count = 0;  // 1 for the first request of this path, 2 for the second, ...
};

struct TestResponse {
  int status = 200;
  std::string body;
  /// Extra header lines, sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
  /// Sent as a Location header when not empty.
  std::string location;
  /// false: no Content-Length, the body ends when the connection closes.
  bool declareLength = true;
  /// Sends the body in chunked transfer encoding (no Content-Length).
  bool chunked = false;
  /// A Content-Length to declare instead of the body's real size.
  std::optional<int64_t> declaredLength;
  /// Sends only this many bytes of the body, then closes.
  std::optional<size_t> cutAfter;
  /// Wait before the status line.
  std::chrono::milliseconds delay{0};
  /// Wait after the last byte sent, before closing.
  std::chrono::milliseconds stallAfterBody{0};
  /// false: close the TLS connection without close_notify (an abrupt end).
  bool cleanClose = true;
};

/// True when the test binary runs under Wine, whose system libraries differ from Windows'
/// in a few known details.
bool runningUnderWine();

TestResponse respondOK(std::string body);
TestResponse respondStatus(int status, std::string body = {});
TestResponse respondRedirect(int status, std::string location);

using Handler = std::function<TestResponse(const TestRequest&)>;

/// 200 with the body for every known path, 404 for anything else.
Handler serveFiles(std::map<std::string, std::string> files);

/// A socket of the system (a descriptor, or a Windows SOCKET).
using SocketHandle = std::intptr_t;

class TestServer {
 public:
  enum class Scheme { Https, Http };

  /// False in builds without a TLS library for the server side (Windows): HTTPS servers
  /// cannot be made there, and tests about TLS itself skip.
  static bool tlsAvailable();
  /// HTTPS where available, else plain HTTP: for tests about everything but TLS.
  static Scheme secureScheme();

  /// Listens on 127.0.0.1 at a free port and serves until stop() or destruction.
  /// Aborts the test binary when the server cannot be set up.
  explicit TestServer(Handler handler, Scheme scheme = secureScheme());
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  /// "https://127.0.0.1:<port>" (or http), without trailing '/'.
  std::string baseURL() const;
  std::string url(std::string_view path) const { return baseURL() + std::string(path); }
  int port() const { return port_; }

  void setHandler(Handler handler);
  /// Requests received for `path` so far.
  int requests(const std::string& path) const;
  int totalRequests() const;
  /// The largest number of requests that were being answered at the same time.
  int maxInFlight() const;
  /// Every request received so far, in arrival order.
  std::vector<TestRequest> requestLog() const;

  /// Stops accepting, interrupts waits and open connections, joins every thread.
  void stop();

  /// PEM file of the CA behind every HTTPS test server of this process ("" without TLS).
  static const std::string& caFile();

 private:
  struct Tls;
  void acceptLoop();
  void serve(SocketHandle fd);
  bool waitFor(std::chrono::milliseconds d);  // false when stopping

  Scheme scheme_;
  SocketHandle listenFd_ = -1;
  int port_ = 0;
  std::shared_ptr<Tls> tls_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Handler handler_;
  std::map<std::string, int> counts_;
  std::vector<TestRequest> log_;
  std::vector<SocketHandle> openFds_;
  std::vector<std::thread> workers_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  std::thread acceptor_;
};

}  // namespace tarn::testsupport
