#include "launcher/fetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/logger.h"
#include "support/fake_clock.h"
#include "tests/support/https_server.h"
#include "tests/support/scoped_env.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testsupport::respondOK;
using testsupport::respondRedirect;
using testsupport::respondStatus;
using testsupport::TestRequest;
using testsupport::TestResponse;
using testsupport::TestServer;

/// Answers every request with a fixed status and body, recording the URLs asked for.
class FakeTransport final : public HttpTransport {
 public:
  int status = 200;
  std::string body = "ok";
  std::vector<std::string> urls;

  Status get(const std::string& url, const HttpHooks& hooks) override {
    urls.push_back(url);
    if (hooks.onResponse(status, static_cast<int64_t>(body.size())) && !body.empty()) {
      hooks.onData(body);
    }
    return {};
  }
};

/// "2006/01/02 15:04:05 " at the start and a newline at the end.
bool hasLogPrefix(std::string_view line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() <= shape.size() || line.back() != '\n') return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

/// Collects the process logger's lines for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    logger().setSinks({[this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return true;
    }});
  }
  ~LogCapture() { logger().setSinks({stderrSink()}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  /// The lines without their date and time prefix, which must be well formed.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      out.push_back(hasLogPrefix(line) ? line.substr(20, line.size() - 21) : "BAD LINE: " + line);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

/// A transport trusting the test CA, with a short limit so stalls end quickly.
std::shared_ptr<HttpTransport> testTransport(std::chrono::milliseconds timeout = 10s) {
  HttpOptions options;
  options.timeout = timeout;
  options.caFile = TestServer::caFile();
  return newHttpTransport(options);
}

/// A fetcher for the server; strict about HTTPS unless the build's test servers cannot
/// speak it.
httpFetcher fetcherFor(const TestServer& server, const Clock& clock,
                       std::chrono::milliseconds timeout = 10s) {
  httpFetcher f(server.baseURL(), testTransport(timeout), clock);
  f.strictHTTPS = TestServer::tlsAvailable();
  return f;
}

// The Windows test server cannot serve HTTPS: the MinGW build has no TLS library, and Wine's
// Schannel has no server side (no AcceptSecurityContext). WinHTTP's TLS path, SSL_CERT_FILE and
// the refusal of http:// under strict HTTPS are run under Wine by tests/e2e/wine.sh instead,
// against nginx.
#define SKIP_WITHOUT_TLS()                                                                \
  if (!TestServer::tlsAvailable()) {                                                      \
    GTEST_SKIP() << "no HTTPS test server in this build (Wine's Schannel cannot serve); " \
                    "see tests/e2e/wine.sh";                                              \
  }

/// Progress values seen by a callback, safe to read after the fetch.
struct ProgressLog {
  std::vector<int64_t> values;
  ProgressFunc func() {
    return [this](int64_t n) { values.push_back(n); };
  }
};

/// Checks the callback's course: 0 at each attempt start, then strictly increasing totals.
/// Returns the final value of every attempt.
std::vector<int64_t> attemptTotals(const std::vector<int64_t>& values) {
  std::vector<int64_t> totals;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] == 0) {
      totals.push_back(0);
      continue;
    }
    if (totals.empty()) {
      ADD_FAILURE() << "first value is " << values[i] << ", not 0";
      totals.push_back(values[i]);
      continue;
    }
    EXPECT_GT(values[i], values[i - 1]) << "at index " << i;
    totals.back() = values[i];
  }
  return totals;
}

std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(EnsureHTTPS, RewritesOnlyPlainHTTP) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://bucket.example.com", "https://bucket.example.com"},
      {"HTTP://Bucket.Example.COM/Path", "https://Bucket.Example.COM/Path"},
      {"hTtP://x", "https://x"},
      {"https://bucket.example.com", "https://bucket.example.com"},
      {"HTTPS://x", "HTTPS://x"},
      {"bucket.example.com", "bucket.example.com"},
      {"ftp://x", "ftp://x"},
      {"http:/x", "http:/x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ensureHTTPS(c.in), c.want);
  }
}

TEST(HttpFetcher, FullURLAndHTTPSRule) {
  struct Case {
    std::string base, url;
    bool strict;
    std::string wantURL;  // empty: refused without a request
  } cases[] = {
      {"https://b.example.com", "/latest.json", true, "https://b.example.com/latest.json"},
      {"https://b.example.com/", "/latest.json", true, "https://b.example.com//latest.json"},
      {"https://b.example.com/v1", "m/manifest.json", true,
       "https://b.example.com/v1m/manifest.json"},
      {"https://b.example.com", "HTTPS://Other.example.com/X", true, "HTTPS://Other.example.com/X"},
      {"https://b.example.com", "HttpData/blob.zst", true, "HttpData/blob.zst"},
      {"https://b.example.com", "http://other.example.com/x", true, ""},
      {"https://b.example.com", "HTTP://other.example.com/x", true, ""},
      {"http://b.example.com", "/latest.json", true, ""},
      {"HTTP://b.example.com", "/latest.json", true, ""},
      {"https://b.example.com", "http://other.example.com/x", false, "http://other.example.com/x"},
      {"http://b.example.com", "/latest.json", false, "http://b.example.com/latest.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.url);
    auto transport = std::make_shared<FakeTransport>();
    FakeClock clock;
    httpFetcher f(c.base, transport, clock);
    f.strictHTTPS = c.strict;
    const auto body = f.doGet(c.url, nullptr);
    if (c.wantURL.empty()) {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().message(), "refusing insecure update URL " + f.fullURL(c.url));
      EXPECT_TRUE(transport->urls.empty());
    } else {
      ASSERT_TRUE(body.has_value()) << body.error().message();
      EXPECT_EQ(*body, "ok");
      EXPECT_THAT(transport->urls, ElementsAre(c.wantURL));
    }
  }
}

TEST(HttpFetcher, InterfacesAreDiscoverableAtRunTime) {
  const httpFetcher f = newHTTPFetcher("https://b.example.com");
  const fetcher& asFetcher = f;
  EXPECT_NE(dynamic_cast<const progressFetcher*>(&asFetcher), nullptr);
  EXPECT_TRUE(f.strictHTTPS);
  EXPECT_EQ(f.base, "https://b.example.com");
}

class FetcherServerTest : public ::testing::Test {
 protected:
  LogCapture log;
  FakeClock clock;
};

// Real pauses: the only test that waits the full 2 s + 4 s.
TEST_F(FetcherServerTest, NotFoundThreeTimesWithRealPauses) {
  TestServer server([](const TestRequest&) { return respondStatus(404, "no such key\n"); });
  const httpFetcher f = fetcherFor(server, systemClock());
  const auto start = std::chrono::steady_clock::now();
  const auto body = f.get("/latest.json");
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message(), "after 3 retries: GET /latest.json: status 404");
  ASSERT_NE(body.error().cause(), nullptr);
  EXPECT_EQ(body.error().cause()->message(), "GET /latest.json: status 404");
  EXPECT_EQ(server.requests("/latest.json"), 3);
  EXPECT_EQ(server.totalRequests(), 3);
  EXPECT_THAT(log.messages(), ElementsAre("retry 1/3 for /latest.json after 2s",
                                          "retry 2/3 for /latest.json after 4s"));
  EXPECT_GE(elapsed, 6s);
  EXPECT_LT(elapsed, 20s);
}

TEST_F(FetcherServerTest, FailsTwiceThenSucceeds) {
  const std::string doc = R"({"version":"1.0.0"})";
  TestServer server(
      [&](const TestRequest& req) { return req.count <= 2 ? respondStatus(503) : respondOK(doc); });
  const httpFetcher f = fetcherFor(server, clock);
  const auto body = f.get("/latest.json");
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, doc);
  EXPECT_EQ(server.requests("/latest.json"), 3);
  EXPECT_THAT(clock.sleeps(), ElementsAre(2s, 4s));
  EXPECT_THAT(log.messages(), ElementsAre("retry 1/3 for /latest.json after 2s",
                                          "retry 2/3 for /latest.json after 4s"));
}

TEST_F(FetcherServerTest, OnlyStatus200Succeeds) {
  struct Case {
    TestResponse response;
  } cases[] = {
      {respondStatus(204)},
      {respondStatus(206, "partial")},
      {respondStatus(201, "created")},
      {respondStatus(500, "oops")},
      {respondStatus(304)},
      {respondStatus(302, "no location")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.status);
    TestServer server([&](const TestRequest&) { return c.response; });
    const httpFetcher f = fetcherFor(server, clock);
    const auto body = f.get("/blobs/a.zst");
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().message(),
              fmt::format("after 3 retries: GET /blobs/a.zst: status {}", c.response.status));
    EXPECT_EQ(server.requests("/blobs/a.zst"), 3);
  }
}

TEST_F(FetcherServerTest, ErrorStatusBodyIsNotRead) {
  // A failing response whose body would take a long time must not be waited for.
  TestServer server([](const TestRequest&) {
    TestResponse r = respondStatus(404, "start of a long page");
    r.declaredLength = int64_t{1} << 30;
    r.stallAfterBody = 30s;
    return r;
  });
  const httpFetcher f = fetcherFor(server, clock, 20s);
  const auto start = std::chrono::steady_clock::now();
  const auto body = f.get("/latest.json");
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message(), "after 3 retries: GET /latest.json: status 404");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(FetcherServerTest, BodyShapesOnTheProgressPath) {
  const std::string big = patterned(300'000);
  struct Case {
    const char* name;
    TestResponse response;
  } cases[] = {
      {"declared length", respondOK(big)},
      {"no length, ends at close",
       [&] {
         TestResponse r = respondOK(big);
         r.declareLength = false;
         return r;
       }()},
      {"chunked",
       [&] {
         TestResponse r = respondOK(big);
         r.chunked = true;
         return r;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const TestRequest&) { return c.response; });
    const httpFetcher f = fetcherFor(server, clock);
    ProgressLog progress;
    const auto body = f.getWithProgress("/blob", progress.func());
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(*body, big);
    EXPECT_THAT(attemptTotals(progress.values), ElementsAre(static_cast<int64_t>(big.size())));
    // Pieces never exceed one 64 KiB read.
    for (size_t i = 1; i < progress.values.size(); ++i) {
      EXPECT_LE(progress.values[i] - progress.values[i - 1], 65536);
    }
    const auto plain = f.get("/blob");
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(*plain, big);
  }
}

TEST_F(FetcherServerTest, EmptyBody) {
  struct Case {
    const char* name;
    bool declareLength;
  } cases[] = {{"Content-Length: 0", true}, {"no length", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const TestRequest&) {
      TestResponse r = respondOK("");
      r.declareLength = c.declareLength;
      return r;
    });
    const httpFetcher f = fetcherFor(server, clock);
    ProgressLog progress;
    const auto body = f.getWithProgress("/empty", progress.func());
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(*body, "");
    EXPECT_THAT(progress.values, ElementsAre(0));
    EXPECT_EQ(server.requests("/empty"), 1);
  }
}

TEST_F(FetcherServerTest, ShortBodiesFail) {
  const std::string full = patterned(200'000);
  const auto cut = [&](size_t n, bool chunked, bool cleanClose) {
    TestResponse r = respondOK(full);
    r.cutAfter = n;
    r.chunked = chunked;
    r.cleanClose = cleanClose;
    return r;
  };
  struct Case {
    const char* name;
    TestResponse response;
    int64_t sent;  // every byte that arrived reaches the callback before the failure
  } cases[] = {
      {"cut after 100000 of 200000", cut(100'000, false, true), 100'000},
      {"cut without close_notify", cut(100'000, false, false), 100'000},
      {"chunked, cut", cut(100'000, true, true), 100'000},
      // The up-front reservation must not try to hold a terabyte.
      {"declared 10^12",
       [&] {
         TestResponse r = respondOK(full);
         r.declaredLength = int64_t{1'000'000'000'000};
         return r;
       }(),
       200'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.response.chunked && testsupport::runningUnderWine()) {
      // Wine's WinHTTP ends a chunked body quietly at a closed connection; the digest checks
      // after the download still catch such a body.
      continue;
    }
    TestServer server([&](const TestRequest&) { return c.response; });
    const httpFetcher f = fetcherFor(server, clock);
    ProgressLog progress;
    const auto body = f.getWithProgress("/blob", progress.func());
    ASSERT_FALSE(body.has_value());
    EXPECT_THAT(body.error().message(), ::testing::StartsWith("after 3 retries: "));
    EXPECT_THAT(body.error().message(), ::testing::Not(::testing::HasSubstr("status")));
    EXPECT_EQ(server.requests("/blob"), 3);
    EXPECT_THAT(attemptTotals(progress.values), ElementsAre(c.sent, c.sent, c.sent));
  }
}

TEST_F(FetcherServerTest, CallbackRestartsAtZeroAfterAFailedAttempt) {
  const std::string full = patterned(150'000);
  TestServer server([&](const TestRequest& req) {
    TestResponse r = respondOK(full);
    if (req.count == 1) r.cutAfter = 70'000;
    return r;
  });
  const httpFetcher f = fetcherFor(server, clock);
  ProgressLog progress;
  const auto body = f.getWithProgress("/blob", progress.func());
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, full);
  const auto totals = attemptTotals(progress.values);
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_LE(totals[0], 70'000);
  EXPECT_EQ(totals[1], 150'000);
  EXPECT_THAT(clock.sleeps(), ElementsAre(2s));
  EXPECT_THAT(log.messages(), ElementsAre("retry 1/3 for /blob after 2s"));
}

TEST_F(FetcherServerTest, StrictHTTPSRefusesPlainURLWithoutTraffic) {
  SKIP_WITHOUT_TLS();
  TestServer plain([](const TestRequest&) { return respondOK("plain"); }, TestServer::Scheme::Http);
  TestServer secure([](const TestRequest&) { return respondOK("secure"); });
  httpFetcher f = fetcherFor(secure, clock);
  const std::string ref = plain.url("/blob.zst");

  const auto refused = f.get(ref);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "after 3 retries: refusing insecure update URL " + ref);
  EXPECT_EQ(plain.totalRequests(), 0);
  EXPECT_EQ(secure.totalRequests(), 0);
  EXPECT_THAT(clock.sleeps(), ElementsAre(2s, 4s));
  EXPECT_THAT(log.messages(), ElementsAre("retry 1/3 for " + ref + " after 2s",
                                          "retry 2/3 for " + ref + " after 4s"));

  f.strictHTTPS = false;
  const auto fetched = f.get(ref);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(*fetched, "plain");
  EXPECT_EQ(plain.requests("/blob.zst"), 1);
}

TEST_F(FetcherServerTest, PlainHTTPBaseWhenAllowed) {
  TestServer plain(testsupport::serveFiles({{"/latest.json", "{}"}}), TestServer::Scheme::Http);
  httpFetcher f(plain.baseURL(), testTransport(), clock);
  f.strictHTTPS = false;
  const auto body = f.get("/latest.json");
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, "{}");
}

TEST_F(FetcherServerTest, RedirectToPlainHTTPFollowsTheHTTPSRule) {
  SKIP_WITHOUT_TLS();
  TestServer plain([](const TestRequest&) { return respondOK("plain"); }, TestServer::Scheme::Http);
  TestServer secure([&](const TestRequest&) { return respondRedirect(302, plain.url("/x")); });
  httpFetcher f = fetcherFor(secure, clock);

  const auto refused = f.get("/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            fmt::format("after 3 retries: Get \"{}\": redirect to \"{}\" refused: not an https URL",
                        secure.url("/x"), plain.url("/x")));
  EXPECT_EQ(secure.requests("/x"), 3);
  EXPECT_EQ(plain.totalRequests(), 0);

  f.strictHTTPS = false;
  const auto followed = f.get("/x");
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(*followed, "plain");
}

TEST_F(FetcherServerTest, RedirectBetweenHTTPSURLsIsFollowed) {
  const std::string blob = patterned(100'000);
  TestServer target(testsupport::serveFiles({{"/real/blob", blob}}));
  TestServer secure([&](const TestRequest& req) {
    if (req.path == "/old") return respondRedirect(301, "/moved");
    if (req.path == "/moved") return respondRedirect(307, target.url("/real/blob"));
    return respondStatus(404);
  });
  const httpFetcher f = fetcherFor(secure, clock);
  ProgressLog progress;
  const auto body = f.getWithProgress("/old", progress.func());
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, blob);
  EXPECT_THAT(attemptTotals(progress.values), ElementsAre(100'000));
  EXPECT_EQ(secure.requests("/old"), 1);
  EXPECT_EQ(secure.requests("/moved"), 1);
  EXPECT_EQ(target.requests("/real/blob"), 1);
}

TEST_F(FetcherServerTest, EightConcurrentFetchesShareOneFetcher) {
  constexpr int kThreads = 8;
  std::map<std::string, std::string> files;
  for (int i = 0; i < kThreads; ++i) files["/blob/" + std::to_string(i)] = patterned(400'000 + i);
  const auto serve = testsupport::serveFiles(files);
  TestServer server([&](const TestRequest& req) {
    TestResponse r = serve(req);
    r.delay = 400ms;  // keeps every request open long enough to overlap
    return r;
  });
  const httpFetcher f = fetcherFor(server, clock);
  std::vector<Result<std::string>> results(kThreads);
  std::vector<std::vector<int64_t>> progress(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      results[i] = f.getWithProgress("/blob/" + std::to_string(i),
                                     [&, i](int64_t n) { progress[i].push_back(n); });
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value()) << results[i].error().message();
    EXPECT_EQ(*results[i], files["/blob/" + std::to_string(i)]);
    EXPECT_THAT(attemptTotals(progress[i]), ElementsAre(400'000 + i));
  }
  EXPECT_EQ(server.maxInFlight(), kThreads);
  EXPECT_EQ(server.totalRequests(), kThreads);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FetcherServerTest, BodyLimit) {
  const std::string body = patterned(100'000);
  struct Case {
    const char* name;
    int64_t limit;
    bool declareLength;
    bool wantOK;
  } cases[] = {
      {"declared length over the limit", 99'999, true, false},
      {"undeclared length grows past the limit", 99'999, false, false},
      {"exactly at the limit", 100'000, true, true},
      {"undeclared, exactly at the limit", 100'000, false, true},
      {"no limit", kNoBodyLimit, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const TestRequest&) {
      TestResponse r = respondOK(body);
      r.declareLength = c.declareLength;
      return r;
    });
    const httpFetcher f = fetcherFor(server, clock);
    ProgressLog progress;
    const auto got = f.getWithProgressLimited("/manifest.json", c.limit, progress.func());
    const auto plain = f.getLimited("/manifest.json", c.limit);
    if (c.wantOK) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, body);
      ASSERT_TRUE(plain.has_value()) << plain.error().message();
      EXPECT_EQ(*plain, body);
      continue;
    }
    const std::string want =
        fmt::format("after 3 retries: GET /manifest.json: body exceeds {} bytes", c.limit);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), want);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().message(), want);
    for (const int64_t t : attemptTotals(progress.values)) EXPECT_LE(t, c.limit);
  }
}

TEST_F(FetcherServerTest, TimeLimitEndsAStalledAttempt) {
  const std::string full = patterned(50'000);
  TestServer server([&](const TestRequest& req) {
    TestResponse r = respondOK(full);
    if (req.count == 1) {
      r.cutAfter = 20'000;
      r.stallAfterBody = 10s;
    }
    return r;
  });
  const httpFetcher f = fetcherFor(server, clock, 700ms);
  ProgressLog progress;
  const auto start = std::chrono::steady_clock::now();
  const auto body = f.getWithProgress("/blob", progress.func());
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, full);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const auto totals = attemptTotals(progress.values);
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[1], 50'000);
  EXPECT_EQ(server.requests("/blob"), 2);
}

TEST_F(FetcherServerTest, TransportFailureTextNamesTheURL) {
  TestServer server([](const TestRequest&) { return respondOK("x"); });
  const std::string base = server.baseURL();
  server.stop();  // nothing listens on the port any more
  httpFetcher f(base, testTransport(), clock);
  f.strictHTTPS = TestServer::tlsAvailable();
  const auto body = f.get("/latest.json");
  ASSERT_FALSE(body.has_value());
  EXPECT_THAT(body.error().message(),
              ::testing::StartsWith("after 3 retries: Get \"" + base + "/latest.json\": "));
#ifdef _WIN32
  // WinHTTP's failures read as Windows words them, not as bare codes.
  EXPECT_THAT(body.error().message(),
              ::testing::EndsWith(": A connection with the server could not be established"));
#endif
}

// Certificates: only the named bundle or the system store is trusted. The test CA is in
// neither unless SSL_CERT_FILE names it.
TEST_F(FetcherServerTest, CertificateTrustComesFromSSLCertFile) {
  SKIP_WITHOUT_TLS();
  TestServer server(testsupport::serveFiles({{"/latest.json", "{}"}}));

  Result<std::string> body;
  {
    ScopedEnv noBundle("SSL_CERT_FILE", std::nullopt);
    const httpFetcher untrusted(server.baseURL(), newHttpTransport(HttpOptions{}), clock);
    const auto refused = untrusted.get("/latest.json");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(server.totalRequests(), 0);
  }
  {
    ScopedEnv bundle("SSL_CERT_FILE", TestServer::caFile());
    const httpFetcher trusted(server.baseURL(), newHttpTransport(HttpOptions{}), clock);
    body = trusted.get("/latest.json");
  }
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, "{}");
}

}  // namespace
}  // namespace tarn
