#include "common/HttpClient.h"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Logging.h"

namespace {

struct Exchange {
  int status = 0;
  std::string body;
  bool tooLarge = false;
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::string();
  std::string copy(text);
  curl_free(text);
  return copy;
}

// Splits the URL as the exchange needs it; false for a malformed URL or a scheme other than
// http and https.
bool crackUrl(const std::string& url, UrlParts& parts) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  parts.scheme = urlPart(handle.get(), CURLUPART_SCHEME);
  parts.host = urlPart(handle.get(), CURLUPART_HOST);
  // An IPv6 literal comes back in brackets; the proxy rule names it without.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return (parts.scheme == "http" || parts.scheme == "https") && !parts.host.empty();
}

// Collects the body up to its cap; a larger answer, or a failure to grow the body, aborts the
// transfer (rather than let a peer fill the memory, or an exception pass through the C library).
size_t appendBody(char* data, size_t size, size_t count, void* target) {
  auto* exchange = static_cast<Exchange*>(target);
  const size_t length = size * count;
  if (length > HttpClient::kMaxResponseBody - exchange->body.size()) {
    exchange->tooLarge = true;
    return 0;
  }
  try {
    exchange->body.append(data, length);
    return length;
  } catch (...) {
    return 0;
  }
}

HeaderList buildHeaders(const std::vector<std::string>& extra, const std::string& contentType) {
  HeaderList list;
  auto add = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    list.release();
    list.reset(grown);
  };
  for (const std::string& header : extra) {
    if (!header.empty()) add(header);
  }
  add("Content-Type: " + contentType);
  // Only the headers this client names go out: no Accept, and no Expect handshake that a small
  // local service may not answer.
  add("Accept:");
  add("Expect:");
  return list;
}

void chooseMethod(CURL* easy, const std::string& method, const std::string& body) {
  if (method == "GET" && body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (method == "HEAD" && body.empty()) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  }
}

void applyTimeouts(CURL* easy, const HttpClient::Timeouts& timeouts, const std::string& url) {
  long connectMs = timeouts.connectMs > 0 ? timeouts.connectMs : HttpClient::connectTimeoutFor(url);
  // Name resolution counts against the connect time-out: libcurl has no separate one.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  // Sending and receiving fail when the peer goes silent for their time-out: no byte moved in
  // that many seconds.
  long idleMs = timeouts.sendMs > timeouts.receiveMs ? timeouts.sendMs : timeouts.receiveMs;
  long idleSeconds = idleMs < 1000 ? 1 : idleMs / 1000;
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idleSeconds);
  // A peer that keeps trickling bytes never goes silent: the whole exchange is bounded as well.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeouts.receiveMs > 0 ? timeouts.receiveMs : 30000L);
}

void applySecurity(CURL* easy, const UrlParts& parts, const std::string& caFile) {
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  // A local service has no reason to send the client elsewhere: its redirects are not followed
  // (and the exchange counts as failed). Other redirects are followed, but an https exchange never
  // continues over plain http.
  if (HttpClient::isLocalService(parts.host)) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    return;
  }
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, parts.scheme == "https" ? "https" : "http,https");
}

void logFailure(CURL* easy, CURLcode result, int status, const std::string& url) {
  std::string code = std::to_string(static_cast<unsigned>(result));
  if (status != 0) {
    // A status followed by one of these means a redirect was not taken: to plain http from
    // https, to another scheme, or one too many.
    if (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_TOO_MANY_REDIRECTS) {
      logError("Redirect refused for : " + url);
    } else {
      logError("WinHttpReadData failed: " + code);
    }
    return;
  }
  long sent = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
  if (sent > 0) {
    logError("WinHttpReceiveResponse failed: " + code + " for " + url);
  } else {
    logError("WinHttpSendRequest failed: " + code + " for " + url);
  }
}

Exchange performExchange(const std::string& url, const std::string& method, const std::vector<std::string>& headers,
                         const std::string& body, const std::string& contentType,
                         const HttpClient::Timeouts& timeouts, const std::string& caFile) {
  Exchange exchange;
  UrlParts parts;
  if (!crackUrl(url, parts)) {
    logError("WinHttpCrackUrl failed for : " + url);
    return exchange;
  }
  initialiseCurlOnce();
  Easy easy(curl_easy_init());
  if (!easy) {
    logError("WinHttpOpen failed: 0");
    return exchange;
  }
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_USERAGENT, HttpClient::kUserAgent);
  // An empty proxy switches off the environment's proxy settings for the local host.
  if (HttpClient::bypassesProxy(parts.host)) curl_easy_setopt(handle, CURLOPT_PROXY, "");
  applyTimeouts(handle, timeouts, url);
  applySecurity(handle, parts, caFile);
  HeaderList headerList = buildHeaders(headers, contentType);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
  chooseMethod(handle, method, body);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);

  CURLcode result = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  exchange.status = static_cast<int>(status);
  if (exchange.tooLarge) {
    logError("Response larger than " + std::to_string(HttpClient::kMaxResponseBody) + " bytes for : " + url);
    return Exchange{};
  }
  if (result != CURLE_OK) logFailure(handle, result, exchange.status, url);
  char* location = nullptr;
  if (result == CURLE_OK && status >= 300 && status < 400 &&
      curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    logError("Redirect refused for : " + url);
  }
  return exchange;
}

}  // namespace

HttpClient::HttpClient() = default;

HttpClient::~HttpClient() = default;

long HttpClient::connectTimeoutFor(const std::string& url) {
  return url.find("127.0.0.1") != std::string::npos ? 10000 : 5000;
}

bool HttpClient::bypassesProxy(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

bool HttpClient::isLocalService(const std::string& host) { return bypassesProxy(host); }

void HttpClient::setCertificateAuthorityFile(std::string path) { caFile_ = std::move(path); }

void HttpClient::setTimeouts(const Timeouts& timeouts) { timeouts_ = timeouts; }

std::string HttpClient::getResponse() { return response; }

int HttpClient::sendRequest(std::string url, std::string method, std::string body, std::string contentType,
                            bool encrypted) {
  int status = 0;
  try {
    response.clear();
    std::vector<std::string> headers = {"cache-control: no-cache"};
    if (encrypted) headers.push_back("velqorEncrypted: AES_256_GCM");
    if (contentType.empty()) contentType = "application/json";
    logDebug("HttpClient (WinHTTP): " + method + " " + url);
    Exchange exchange = performExchange(url, method, headers, body, contentType, timeouts_, caFile_);
    status = exchange.status;
    logDebug("HttpClient (WinHTTP) done, status=" + std::to_string(status));
    response = std::move(exchange.body);
    if (status != 200 && status != 204) {
      // An error page can be large and may echo what was sent: log only its beginning.
      logError("Server response : " + response.substr(0, kMaxLoggedErrorBody) + " for url : " + url);
    }
  } catch (const std::exception& e) {
    logDebug("Exception in send http request");
    logDebug(e.what());
  }
  return status;
}
