#pragma once
// Synchronous HTTP and HTTPS requests: one exchange at a time, returning the status code and
// keeping the body of the last response. No cookies are kept or sent.
//
// HTTPS peers are verified against the system's CA store (or a given CA file), and a redirect
// from https to http is never followed: the answers feed decisions about the token. A local
// service's redirect is not followed at all; a body larger than kMaxResponseBody fails the
// exchange (status 0, empty body); the receive time-out also bounds the whole exchange.
#include <cstddef>
#include <string>

class HttpClient {
 public:
  // Time-outs of one exchange, in milliseconds. Resolving the host name is part of connecting.
  // Sending and receiving fail when no byte has moved for that long.
  struct Timeouts {
    long connectMs = 0;  // 0: chosen from the URL (connectTimeoutFor)
    long sendMs = 30000;
    long receiveMs = 30000;
  };

  HttpClient();
  virtual ~HttpClient();

  // Performs one exchange. Returns the HTTP status, or 0 when no status was received; the body
  // (also of an error status) is kept for getResponse. Never throws.
  int sendRequest(std::string url, std::string method, std::string body, std::string contentType,
                  bool encrypted);
  std::string getResponse();

  // Trust only the certificates in this PEM file for https instead of the system store (empty:
  // the system store again).
  void setCertificateAuthorityFile(std::string path);
  void setTimeouts(const Timeouts& timeouts);

  // The rules each exchange follows, public so that they can be checked on their own.
  static constexpr const char* kUserAgent = "Velqor-HttpClient/1.0";
  // 10000 ms when the URL text holds "127.0.0.1" anywhere, else 5000 ms.
  static long connectTimeoutFor(const std::string& url);
  // No proxy for the exact host names 127.0.0.1, localhost and ::1 (case-sensitive).
  static bool bypassesProxy(const std::string& host);
  // The local services (the hosts bypassesProxy names), whose redirects are refused.
  static bool isLocalService(const std::string& host);
  // The largest response body accepted.
  static constexpr size_t kMaxResponseBody = 1024 * 1024;
  // The most of an error body written to the log.
  static constexpr size_t kMaxLoggedErrorBody = 512;

 private:
  std::string response;
  std::string caFile_;
  Timeouts timeouts_;
};
