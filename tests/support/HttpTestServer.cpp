#include "tests/support/HttpTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace tests {
namespace {

// The head check runs before each read, so a head may grow up to one 8192-byte buffer past this
// limit before the request is refused.
const size_t kMaxHeaderBytes = 64 * 1024;
const size_t kMaxBodyBytes = 16 * 1024 * 1024;
// Set as receive and send timeouts on each accepted socket, so a silent client frees its thread
// after about 5 s instead of holding it until stop.
const int kSocketTimeoutSeconds = 5;

// Header names compare case-insensitively, character by character after tolower; names of
// different lengths never match.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips leading blanks and tabs, and trailing blanks, tabs and CR; an all-blank value gives an
// empty string. Example: " text/plain \r" gives "text/plain".
std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// One side of a connection: plain socket or TLS over it.
class Connection {
 public:
  // The connection does not own the descriptor: serve closes it and removes it from
  // openConnections_. Only the SSL object is freed here.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
  }
  // End of stream, error and timeout all come back as -1, so callers stop on any of them alike.
  long receive(char* buffer, size_t size) {
    if (ssl_) {
      int got = SSL_read(ssl_, buffer, static_cast<int>(size));
      return got > 0 ? got : -1;
    }
    ssize_t got = ::recv(fd_, buffer, size, 0);
    return got > 0 ? static_cast<long>(got) : -1;
  }
  // Loops because send and SSL_write may write part of the data. MSG_NOSIGNAL turns a write to a
  // closed peer into a failed return instead of SIGPIPE.
  bool sendAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      long sent = ssl_ ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                       : static_cast<long>(::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL));
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
    }
    return true;
  }
  // Sends the TLS close_notify; a plain connection needs nothing, as serve closes the socket.
  void finish() {
    if (ssl_) SSL_shutdown(ssl_);
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Splits the request line at its first and last space. "GET /a?b=1 HTTP/1.1" gives method GET,
// target /a?b=1, path /a, query b=1; a line with one space is refused. Header lines without a
// colon are skipped; repeated names are kept in order.
bool parseHead(const std::string& head, HttpRequest& request) {
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  size_t firstSpace = requestLine.find(' ');
  size_t secondSpace = requestLine.rfind(' ');
  if (firstSpace == std::string::npos || secondSpace == firstSpace) return false;
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  request.version = requestLine.substr(secondSpace + 1);
  size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  request.query = question == std::string::npos ? std::string() : request.target.substr(question + 1);
  // With no CRLF in the head, it holds only the request line and there are no headers.
  size_t position = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (position < head.size()) {
    size_t end = head.find("\r\n", position);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(position, end - position);
    size_t colon = line.find(':');
    if (colon != std::string::npos) request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    position = end + 2;
  }
  return true;
}

// Reads one request: the head up to the empty line, then Content-Length bytes of body.
bool readRequest(Connection& connection, HttpRequest& request) {
  std::string data;
  char buffer[8192];
  size_t headEnd;
  // Searches the whole buffer each time, so a terminator split across two reads is still found.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeaderBytes) return false;
    long got = connection.receive(buffer, sizeof buffer);
    if (got <= 0) return false;
    data.append(buffer, static_cast<size_t>(got));
  }
  if (!parseHead(data.substr(0, headEnd), request)) return false;
  std::string lengthText = request.header("Content-Length");
  // Only Content-Length sets the body size: absent or non-numeric gives 0, and no other body
  // framing is read.
  size_t length = lengthText.empty() ? 0 : std::strtoul(lengthText.c_str(), nullptr, 10);
  if (length > kMaxBodyBytes) return false;
  // Bytes already received after the head start the body.
  request.body = data.substr(headEnd + 4);
  while (request.body.size() < length) {
    long got = connection.receive(buffer, sizeof buffer);
    if (got <= 0) return false;
    request.body.append(buffer, static_cast<size_t>(got));
  }
  // Bytes past Content-Length, such as a second pipelined request, are dropped: one request per
  // connection.
  request.body.resize(length);
  return true;
}

// Content-Length is the body's size even for HEAD, where the body is left out, so HEAD reports
// what GET would send. Connection: close always follows, since serve answers once.
std::string serialise(const HttpResponse& response, bool headOnly) {
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
  text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (!response.contentType.empty()) text += "Content-Type: " + response.contentType + "\r\n";
  for (const auto& header : response.headers) text += header.first + ": " + header.second + "\r\n";
  text += "Connection: close\r\n\r\n";
  if (!headOnly) text += response.body;
  return text;
}

// Binds an OpenSSL free function into unique_ptr, so the key and certificate are freed on every
// throw below.
template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;

// Subject and issuer are both this certificate, which the "hash" subject key identifier needs.
// Throws when the value does not parse.
void addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) throw std::runtime_error("certificate extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A P-256 key and a self-signed certificate for localhost and 127.0.0.1, valid for a day.
std::pair<KeyPtr, CertPtr> makeSelfSignedCertificate() {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr certificate(X509_new());
  if (!key || !certificate) throw std::runtime_error("certificate allocation");
  X509_set_version(certificate.get(), 2);
  // Eight random bytes with the top bit cleared, so the serial is a positive integer.
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // Starts an hour back so that a small clock difference does not make the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  // CA:TRUE lets a client use certificatePem() directly as the trust anchor for the certificate it
  // is served.
  addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  addExtension(certificate.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("certificate signing");
  return {std::move(key), std::move(certificate)};
}

std::string toPem(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

}  // namespace

// Gives the first matching entry's value, or an empty string; an empty header and a missing one
// look alike, which hasHeader tells apart.
std::string HttpRequest::header(const std::string& name) const {
  for (const auto& entry : headers) {
    if (sameName(entry.first, name)) return entry.second;
  }
  return std::string();
}

bool HttpRequest::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& entry) { return sameName(entry.first, name); });
}

struct HttpTestServer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() {
    if (context) SSL_CTX_free(context);
  }
};

HttpTestServer::HttpTestServer() : HttpTestServer(Options{}) {}

// The TLS context is made before the socket, so a TLS failure throws with no descriptor open.
HttpTestServer::HttpTestServer(Options options) : tlsEnabled_(options.tls) {
  if (tlsEnabled_) {
    auto [key, certificate] = makeSelfSignedCertificate();
    tls_ = std::make_unique<Tls>();
    tls_->context = SSL_CTX_new(TLS_server_method());
    if (!tls_->context || SSL_CTX_use_certificate(tls_->context, certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->context, key.get()) != 1) {
      throw std::runtime_error("TLS context");
    }
    certificatePem_ = toPem(certificate.get());
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int reuse = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads it back into port_.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("loopback listener");
  }
  port_ = ntohs(address.sin_port);
  // Started last, once every field the loop reads is set.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() { stop(); }

// Runs once: stopping_ is set under the mutex and later calls return. Shutting the open sockets
// makes blocked reads and writes in serve threads return, and notify_all ends their delays. The
// accept thread is joined before the swap, so no thread is added afterwards.
void HttpTestServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : openConnections_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  char wake = 1;
  (void)!::write(wakePipe_[1], &wake, 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(connectionThreads_);
  }
  // Joined outside the lock, because each serve thread takes mutex_ to remove its socket.
  for (std::thread& thread : threads) thread.join();
  ::close(listener_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
}

// Polls without a timeout and retries on error. The wake pipe is checked before accept, so a stop
// wins over a pending connection; a socket accepted while stop runs is closed under the same mutex
// instead of being served.
void HttpTestServer::acceptLoop() {
  for (;;) {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) continue;
    if (watched[1].revents != 0) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval timeout{kSocketTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    openConnections_.insert(fd);
    connectionThreads_.emplace_back([this, fd] { serve(fd); });
  }
}

// The handshake runs on the connection's own thread, so a slow or refused handshake does not hold
// up the accept loop.
void HttpTestServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (tlsEnabled_) {
    ssl = SSL_new(tls_->context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      // A client that refuses the certificate ends the handshake here.
      ERR_clear_error();
      SSL_free(ssl);
      ssl = nullptr;
      std::lock_guard<std::mutex> lock(mutex_);
      openConnections_.erase(fd);
      ::close(fd);
      return;
    }
  }
  {
    // This scope frees the SSL object before the socket is closed below.
    Connection connection(fd, ssl);
    HttpRequest request;
    if (readRequest(connection, request)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the handler runs, so delayed, dropped and unrouted requests are counted
        // too.
        requests_.push_back(request);
      }
      HttpResponse response = answerFor(request);
      // A stop during the delay skips the answer; drop closes without any answer, so the client
      // sees the connection end.
      if (sleepUnlessStopped(response.delay) && !response.drop) {
        connection.sendAll(serialise(response, request.method == "HEAD"));
        connection.finish();
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  openConnections_.erase(fd);
  ::close(fd);
}

// An exact method route wins over "*" for the same path; the query plays no part. The handler is
// copied under the lock and called outside it, so it may call route() or requests() without
// deadlock, and a slow one does not block other connections.
HttpResponse HttpTestServer::answerFor(const HttpRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto exact = routes_.find({request.method, request.path});
    auto any = routes_.find({"*", request.path});
    if (exact != routes_.end()) {
      handler = exact->second;
    } else if (any != routes_.end()) {
      handler = any->second;
    }
  }
  if (!handler) {
    HttpResponse notFound;
    notFound.status = 404;
    notFound.contentType = "text/plain";
    notFound.body = "no route for " + request.method + " " + request.path;
    return notFound;
  }
  return handler(request);
}

// False when stopping, whether already before or during the wait; a zero delay only checks the
// flag.
bool HttpTestServer::sleepUnlessStopped(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (delay.count() > 0) stopped_.wait_for(lock, delay, [this] { return stopping_; });
  return !stopping_;
}

void HttpTestServer::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

// The response is copied into the handler and every matching request gets that same copy.
void HttpTestServer::route(const std::string& method, const std::string& path, HttpResponse response) {
  route(method, path, [response](const HttpRequest&) { return response; });
}

std::string HttpTestServer::baseUrl() const {
  return std::string(tlsEnabled_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t HttpTestServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void HttpTestServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Binds port 0, reads the chosen port and closes the socket: free at that moment but not reserved;
// 0 on failure.
uint16_t HttpTestServer::unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace tests
