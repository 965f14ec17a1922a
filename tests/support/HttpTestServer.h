#pragma once
// A loopback HTTP/1.1 server for tests: a route table of canned or computed answers, a record of
// every request received, answers that can be delayed or connections dropped without an answer,
// and optional TLS with a self-signed certificate made at start-up.
//
// Each connection carries one request and is closed after the answer. Listens on 127.0.0.1 on a
// port chosen by the system.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tests {

struct HttpRequest {
  std::string method;
  std::string target;  // as in the request line: path and query
  std::string path;
  std::string query;  // without the '?'
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first value of the header, the name compared without regard to case; empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";  // no Content-Type header when empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before the answer (or the drop)
  bool drop = false;                   // close the connection without answering
};

class HttpTestServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  struct Options {
    bool tls = false;
  };

  HttpTestServer();
  explicit HttpTestServer(Options options);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Answers requests for `path` (without query) and `method` ("*" for any method). A later
  // route for the same method and path replaces the earlier one. Unrouted requests get 404.
  void route(const std::string& method, const std::string& path, Handler handler);
  void route(const std::string& method, const std::string& path, HttpResponse response);

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string baseUrl() const;
  std::string url(const std::string& pathAndQuery) const { return baseUrl() + pathAndQuery; }

  std::vector<HttpRequest> requests() const;
  size_t requestCount() const;
  void clearRequests();

  // The server's certificate in PEM (TLS only): a client that trusts this file accepts the server.
  const std::string& certificatePem() const { return certificatePem_; }

  // Stops accepting, ends open connections and joins every thread; the destructor calls it.
  void stop();

  // A loopback port with no listener at this moment.
  static uint16_t unusedPort();

 private:
  struct Tls;
  void acceptLoop();
  void serve(int fd);
  HttpResponse answerFor(const HttpRequest& request);
  bool sleepUnlessStopped(std::chrono::milliseconds delay);

  int listener_ = -1;
  int wakePipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  bool tlsEnabled_ = false;
  std::unique_ptr<Tls> tls_;
  std::string certificatePem_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<HttpRequest> requests_;
  std::set<int> openConnections_;
  std::vector<std::thread> connectionThreads_;
  std::thread acceptThread_;
};

}  // namespace tests
