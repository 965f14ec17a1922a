/*
 * Runs HttpClient against HttpTestServer on loopback. Each test routes a method and path to a
 * canned response, calls sendRequest(url, method, body, contentType, encrypted), then checks the
 * returned status, getResponse and the log. A malformed URL, a refused or dropped connection, a
 * time-out, an untrusted certificate or an oversized body each give 0 and an empty body, while
 * other statuses come back unchanged. Redirects are followed except from HTTPS to HTTP and for
 * local services, and the environment's proxy serves only hosts other than the local one.
 */
#include "common/HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/LogFixture.h"
#include "tests/support/HttpTestServer.h"

namespace {

using tests::HttpRequest;
using tests::HttpResponse;
using tests::HttpTestServer;

// Every test logs into its own folder (the client logs its failures) and starts without any
// proxy setting from the environment.
class HttpClientTest : public tests::LogFixture {
 protected:
  // Proxy variables in both cases are unset so a proxy in the runner's environment cannot take
  // loopback requests. Level 3 makes the client's DEBUG lines reach the log.
  void SetUp() override {
    LogFixture::SetUp();
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      environment_.unset(name);
    }
    setMachineValues("\"logLevel\"=dword:00000003\n");
  }

  // Sets only status and body; the other fields keep their HttpResponse defaults.
  static HttpResponse answer(int status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
  }

  // Names of the request's headers in the order received.
  static std::vector<std::string> headerNames(const HttpRequest& request) {
    // Keeps arrival order and repeats, so the tests can compare exact header sequences.
    std::vector<std::string> names;
    for (const auto& header : request.headers) names.push_back(header.first);
    return names;
  }

  // One client per test; it holds the last response body between calls, which several tests read
  // after a later failure.
  HttpClient client_;
};

TEST_F(HttpClientTest, StatusAndBodyOfTheLastResponse) {
  HttpTestServer server;
  server.route("GET", "/status", answer(200, "{\"status\":\"ok\"}"));
  server.route("POST", "/created", answer(201, "made it"));

  // The last three arguments are the body, the content type and the encryption flag.
  EXPECT_EQ(client_.sendRequest(server.url("/status"), "GET", "", "", false), 200);
  EXPECT_EQ(client_.getResponse(), "{\"status\":\"ok\"}");

  // Any status other than 200 and 204 comes back unchanged and logs the body with the URL.
  EXPECT_EQ(client_.sendRequest(server.url("/created"), "POST", "{}", "", false), 201);
  EXPECT_EQ(client_.getResponse(), "made it");
  EXPECT_NE(logText().find("ERROR ::=>Server response : made it for url : " + server.url("/created") + "\n"),
            std::string::npos);

  // An unrouted path gets 404 from the test server; the client logs the method and URL before
  // sending and the status after.
  EXPECT_EQ(client_.sendRequest(server.url("/absent"), "GET", "", "", false), 404);
  EXPECT_NE(logText().find("DEBUG ::=>HttpClient (WinHTTP): GET " + server.url("/absent") + "\n"), std::string::npos);
  EXPECT_NE(logText().find("DEBUG ::=>HttpClient (WinHTTP) done, status=404\n"), std::string::npos);
}

TEST_F(HttpClientTest, ExactRequestHeaders) {
  HttpTestServer server;
  server.route("*", "/echo", answer(200, "ok"));

  // An empty content type becomes application/json; Content-Length is 7 because {"a":1} is seven
  // characters.
  ASSERT_EQ(client_.sendRequest(server.url("/echo"), "POST", "{\"a\":1}", "", false), 200);
  ASSERT_EQ(client_.sendRequest(server.url("/echo"), "POST", "<x/>", "text/xml", true), 200);
  // A GET without a body sends no Content-Length, but the given Content-Type still goes out with
  // its case kept.
  ASSERT_EQ(client_.sendRequest(server.url("/echo"), "GET", "", "application/JSON", false), 200);

  std::vector<HttpRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());

  const HttpRequest& plain = requests[0];
  EXPECT_EQ(plain.method, "POST");
  EXPECT_EQ(plain.version, "HTTP/1.1");
  EXPECT_EQ(headerNames(plain),
            (std::vector<std::string>{"Host", "User-Agent", "cache-control", "Content-Type", "Content-Length"}));
  EXPECT_EQ(plain.header("Host"), host);
  EXPECT_EQ(plain.header("User-Agent"), "Velqor-HttpClient/1.0");
  EXPECT_EQ(plain.header("cache-control"), "no-cache");
  EXPECT_EQ(plain.header("Content-Type"), "application/json");  // the default for an empty type
  EXPECT_EQ(plain.header("Content-Length"), "7");
  EXPECT_EQ(plain.body, "{\"a\":1}");

  const HttpRequest& encrypted = requests[1];
  // The encryption flag adds one marker header between cache-control and Content-Type; the body is
  // sent exactly as given.
  EXPECT_EQ(headerNames(encrypted), (std::vector<std::string>{"Host", "User-Agent", "cache-control", "velqorEncrypted",
                                                              "Content-Type", "Content-Length"}));
  EXPECT_EQ(encrypted.header("velqorEncrypted"), "AES_256_GCM");
  EXPECT_EQ(encrypted.header("Content-Type"), "text/xml");
  EXPECT_EQ(encrypted.body, "<x/>");

  const HttpRequest& get = requests[2];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(headerNames(get), (std::vector<std::string>{"Host", "User-Agent", "cache-control", "Content-Type"}));
  EXPECT_EQ(get.header("Content-Type"), "application/JSON");
  EXPECT_TRUE(get.body.empty());
}

TEST_F(HttpClientTest, PathQueryAndCustomMethods) {
  HttpTestServer server;
  server.route("*", "/", answer(200, "root"));
  // A path that looks like host:port text and a non-standard method token must both reach the
  // server unchanged.
  server.route("CAPTURE", "/127.0.0.1:11100/rd/capture", answer(200, "<PidData/>"));
  server.route("GET", "/getDeviceList", answer(200, "[]"));

  // A base URL with no path is sent with the target "/".
  EXPECT_EQ(client_.sendRequest(server.baseUrl(), "GET", "", "", false), 200);
  // The query and its percent escape are sent as written, not re-encoded.
  EXPECT_EQ(client_.sendRequest(server.url("/getDeviceList?refresh=1&x=%20"), "GET", "", "", false), 200);
  EXPECT_EQ(client_.sendRequest(server.url("/127.0.0.1:11100/rd/capture"), "CAPTURE", "<PidOptions/>", "text/xml",
                                false),
            200);
  EXPECT_EQ(client_.getResponse(), "<PidData/>");

  std::vector<HttpRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[1].target, "/getDeviceList?refresh=1&x=%20");
  EXPECT_EQ(requests[2].method, "CAPTURE");
  EXPECT_EQ(requests[2].body, "<PidOptions/>");
}

TEST_F(HttpClientTest, RefusedConnectionGivesZeroAndAnEmptyBody) {
  HttpTestServer server;
  server.route("GET", "/x", answer(200, "earlier body"));
  // A successful call first, so the empty body below shows that the failure replaces the earlier
  // response.
  ASSERT_EQ(client_.sendRequest(server.url("/x"), "GET", "", "", false), 200);

  const std::string url = "http://127.0.0.1:" + std::to_string(HttpTestServer::unusedPort()) + "/activate";
  EXPECT_EQ(client_.sendRequest(url, "GET", "", "", false), 0);
  EXPECT_EQ(client_.getResponse(), "");
  EXPECT_NE(logText().find("ERROR ::=>WinHttpSendRequest failed: 7 for " + url + "\n"), std::string::npos);
}

TEST_F(HttpClientTest, MalformedUrlGivesZero) {
  // Covers an empty string, text with no scheme, an unsupported scheme, and a scheme with no host;
  // only the ftp case's log line is checked.
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/file", "http://"}) {
    EXPECT_EQ(client_.sendRequest(url, "GET", "", "", false), 0) << url;
    EXPECT_EQ(client_.getResponse(), "");
  }
  EXPECT_NE(logText().find("ERROR ::=>WinHttpCrackUrl failed for : ftp://127.0.0.1/file\n"), std::string::npos);
}

TEST_F(HttpClientTest, DroppedConnectionGivesZero) {
  HttpTestServer server;
  HttpResponse drop;
  drop.drop = true;
  server.route("GET", "/drop", drop);
  EXPECT_EQ(client_.sendRequest(server.url("/drop"), "GET", "", "", false), 0);
  EXPECT_EQ(client_.getResponse(), "");
  // The server did receive the request before closing, so the 0 comes from the missing answer, not
  // from the connection.
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(HttpClientTest, SlowAnswerArrivesAndSilenceTimesOut) {
  HttpTestServer server;
  HttpResponse slow = answer(200, "late");
  // 300 ms lies within the client's initial time-outs, so this answer still arrives.
  slow.delay = std::chrono::milliseconds(300);
  server.route("GET", "/slow", slow);
  HttpResponse silent = answer(200, "too late");
  silent.delay = std::chrono::milliseconds(5000);
  server.route("GET", "/silent", silent);

  EXPECT_EQ(client_.sendRequest(server.url("/slow"), "GET", "", "", false), 200);
  EXPECT_EQ(client_.getResponse(), "late");

  HttpClient::Timeouts shortTimeouts;
  shortTimeouts.sendMs = 1000;
  shortTimeouts.receiveMs = 1000;
  client_.setTimeouts(shortTimeouts);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client_.sendRequest(server.url("/silent"), "GET", "", "", false), 0);
  // The 5000 ms delay is longer than the 1000 ms receive time-out; finishing within 4000 ms shows
  // the client gave up at its own limit rather than waiting for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4000));
  EXPECT_NE(logText().find("ERROR ::=>WinHttpReceiveResponse failed: 28 for " + server.url("/silent")),
            std::string::npos);
}

TEST_F(HttpClientTest, ErrorBodyIsLoggedOnlyInPart) {
  HttpTestServer server;
  // 512 'a' then 1000 'b': the caller gets all 1512 bytes, but the log keeps only the first 512,
  // so no 'b' may appear anywhere in it.
  const std::string longBody = std::string(512, 'a') + std::string(1000, 'b');
  server.route("GET", "/fail", answer(500, longBody));
  EXPECT_EQ(client_.sendRequest(server.url("/fail"), "GET", "", "", false), 500);
  EXPECT_EQ(client_.getResponse(), longBody);
  std::string text = logText();
  EXPECT_NE(text.find("Server response : " + std::string(512, 'a') + " for url : " + server.url("/fail")),
            std::string::npos);
  EXPECT_EQ(text.find('b'), std::string::npos);
}

TEST_F(HttpClientTest, SelfSignedHttpsServerIsRefused) {
  // Options{true} serves HTTPS with the server's own certificate; a request count of 0 shows the
  // connection ended before any HTTP request was read.
  HttpTestServer server(HttpTestServer::Options{true});
  server.route("GET", "/version", answer(200, "{\"version\":\"9.9\"}"));
  EXPECT_EQ(client_.sendRequest(server.url("/version"), "GET", "", "", false), 0);
  EXPECT_EQ(client_.getResponse(), "");
  EXPECT_EQ(server.requestCount(), 0u);

  // The same server is reached once its certificate is trusted: the refusal is the verification.
  tests::TempFolder folder;
  const std::string caFile = folder.path() + "/ca.pem";
  std::ofstream(caFile) << server.certificatePem();
  // Trusting a CA file that holds exactly the server's certificate makes the same request succeed.
  client_.setCertificateAuthorityFile(caFile);
  EXPECT_EQ(client_.sendRequest(server.url("/version"), "GET", "", "", false), 200);
  EXPECT_EQ(client_.getResponse(), "{\"version\":\"9.9\"}");
}

TEST_F(HttpClientTest, RedirectsAreFollowedButNeverFromHttpsToHttp) {
  // A service elsewhere (reached here through a proxy on loopback) may redirect.
  HttpTestServer proxy;
  proxy.route("*", "http://version.invalid/target", answer(200, "plain target"));
  HttpResponse elsewhere = answer(302, "");
  elsewhere.headers.push_back({"Location", "http://version.invalid/target"});
  proxy.route("*", "http://version.invalid/hop", elsewhere);
  // Through a proxy the targets are full URLs, which is why the routes above are written that way;
  // hop plus target make the two requests counted.
  environment_.set("http_proxy", proxy.baseUrl());
  EXPECT_EQ(client_.sendRequest("http://version.invalid/hop", "GET", "", "", false), 200);
  EXPECT_EQ(client_.getResponse(), "plain target");
  EXPECT_EQ(proxy.requestCount(), 2u);

  HttpTestServer plain;
  plain.route("GET", "/target", answer(200, "plain target"));
  HttpResponse toPlain = answer(302, "");
  toPlain.headers.push_back({"Location", plain.url("/target")});

  HttpTestServer secure(HttpTestServer::Options{true});
  secure.route("GET", "/down", toPlain);
  tests::TempFolder folder;
  std::ofstream(folder.path() + "/ca.pem") << secure.certificatePem();
  client_.setCertificateAuthorityFile(folder.path() + "/ca.pem");
  // The exchange stops at the redirect: its status is what the caller sees.
  EXPECT_EQ(client_.sendRequest(secure.url("/down"), "GET", "", "", false), 302);
  EXPECT_NE(logText().find("ERROR ::=>Redirect refused for : " + secure.url("/down") + "\n"), std::string::npos);
  EXPECT_EQ(secure.requestCount(), 1u);
  EXPECT_EQ(plain.requestCount(), 0u);
}

TEST_F(HttpClientTest, ProxyOnlyForHostsOtherThanTheLocalHost) {
  // A proxy that would answer everything: local requests must not reach it.
  HttpTestServer proxy;
  proxy.route("*", "http://fingerprint.invalid/activate", answer(200, "via proxy"));
  HttpTestServer service;
  service.route("GET", "/activate", answer(200, "direct"));
  environment_.set("http_proxy", proxy.baseUrl());

  EXPECT_EQ(client_.sendRequest(service.url("/activate"), "GET", "", "", false), 200);
  EXPECT_EQ(client_.getResponse(), "direct");
  EXPECT_EQ(client_.sendRequest("http://localhost:" + std::to_string(service.port()) + "/activate", "GET", "", "",
                                false),
            200);
  EXPECT_EQ(client_.getResponse(), "direct");
  EXPECT_EQ(proxy.requestCount(), 0u);

  // Any other host goes through the environment's proxy (which answers here, on loopback).
  EXPECT_EQ(client_.sendRequest("http://fingerprint.invalid/activate", "GET", "", "", false), 200);
  EXPECT_EQ(client_.getResponse(), "via proxy");
  EXPECT_EQ(proxy.requestCount(), 1u);
}

TEST(HttpClientRules, ConnectTimeoutFollowsTheUrlTextAndProxyTheHostName) {
  EXPECT_EQ(HttpClient::connectTimeoutFor("http://127.0.0.1:8090/activate"), 10000);
  EXPECT_EQ(HttpClient::connectTimeoutFor("http://localhost:8090/activate"), 5000);
  EXPECT_EQ(HttpClient::connectTimeoutFor("https://example.invalid/?h=127.0.0.1"), 10000);
  EXPECT_EQ(HttpClient::connectTimeoutFor("http://1"), 5000);
  for (const char* host : {"127.0.0.1", "localhost", "::1"}) EXPECT_TRUE(HttpClient::bypassesProxy(host)) << host;
  for (const char* host : {"LOCALHOST", "127.0.0.2", "example.invalid", ""}) {
    EXPECT_FALSE(HttpClient::bypassesProxy(host)) << host;
  }
}

// A local service that redirects is an error: the redirect is not followed and its status is
// what the caller sees.
TEST_F(HttpClientTest, LocalServicesAreNeverRedirected) {
  HttpTestServer service;
  service.route("GET", "/target", answer(200, "moved"));
  HttpResponse away = answer(302, "");
  away.headers.push_back({"Location", service.url("/target")});
  service.route("GET", "/activate", away);
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    SCOPED_TRACE(host);
    // Counts are reset per host; a single request means the redirect target was never fetched.
    service.clearRequests();
    const std::string url = "http://" + host + ":" + std::to_string(service.port()) + "/activate";
    EXPECT_EQ(client_.sendRequest(url, "GET", "", "", false), 302);
    EXPECT_EQ(service.requestCount(), 1u);
    EXPECT_NE(logText().find("ERROR ::=>Redirect refused for : " + url + "\n"), std::string::npos);
  }
}

TEST_F(HttpClientTest, BodiesAreCappedAtOneMebibyte) {
  HttpTestServer server;
  // A body of exactly kMaxResponseBody bytes is kept whole; one extra byte fails the whole
  // response with 0 and an empty body.
  const std::string largest(HttpClient::kMaxResponseBody, 'x');
  server.route("GET", "/largest", answer(200, largest));
  server.route("GET", "/larger", answer(200, largest + "y"));
  EXPECT_EQ(client_.sendRequest(server.url("/largest"), "GET", "", "", false), 200);
  EXPECT_EQ(client_.getResponse().size(), HttpClient::kMaxResponseBody);
  EXPECT_EQ(client_.sendRequest(server.url("/larger"), "GET", "", "", false), 0);
  EXPECT_EQ(client_.getResponse(), "");
  EXPECT_NE(logText().find("ERROR ::=>Response larger than 1048576 bytes for : " + server.url("/larger")),
            std::string::npos);
}

// A peer that trickles a byte now and then never goes silent; the receive time-out still ends the
// exchange.
TEST_F(HttpClientTest, TricklingAnswerEndsAtTheReceiveTimeout) {
  // A hand-made server, since the test server sends whole responses; binding to port 0 lets the
  // kernel choose, and getsockname reads the port back.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    // Content-Length 1000 promises far more than ever arrives, so the client keeps reading.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    (void)!::send(peer, head.data(), head.size(), MSG_NOSIGNAL);
    // A byte every 200 ms keeps each gap below the 1000 ms receive time-out; the loop ends on stop
    // or once a send fails after the client closes.
    while (!stop && ::send(peer, "x", 1, MSG_NOSIGNAL) == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ::close(peer);
  });
  HttpClient::Timeouts timeouts;
  timeouts.sendMs = 1000;
  timeouts.receiveMs = 1000;
  client_.setTimeouts(timeouts);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/trickle";
  // The status is not checked; only the logged read failure matters.
  client_.sendRequest(url, "GET", "", "", false);
  // Stop is set only after the client returns; the thread then leaves its loop and is joined
  // before the listener closes.
  stop = true;
  trickle.join();
  ::close(listener);
  EXPECT_NE(logText().find("WinHttpReadData failed: 28"), std::string::npos) << logText();
}

}  // namespace
