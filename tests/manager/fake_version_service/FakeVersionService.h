#pragma once
// A stand-in for the version service on the tests' loopback HTTP server. Every request for
// "<base>/getVersionInfo" is answered from a scenario file read anew for each request, so a test
// changes the answer by rewriting the file; each request is appended to a log file.
//
// Scenario file: "key value" lines, then a line "---", then the body exactly as it follows:
//   status 200        the HTTP status (default 200)
//   delay_ms 0        waited before answering (or dropping)
//   drop 0            1: close the connection without an answer
//   ---
//   {"version":"5.0.0.0","url":"https://downloads.example/velqor"}
// A missing or unreadable scenario file answers 500 with an empty body.
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/HttpTestServer.h"

namespace manager_tests {

inline const char* const kVersionServicePath = "/service";

struct VersionScenario {
  int status = 200;
  int delayMs = 0;
  bool drop = false;
  std::string body;
};
// False when the file cannot be read.
bool readVersionScenario(const std::string& path, VersionScenario& scenario);
void writeVersionScenario(const std::string& path, const VersionScenario& scenario);

class FakeVersionService {
 public:
  FakeVersionService(std::string scenarioFile, std::string logFile);
  // The address to put in the "VersionServiceBase" setting: "http://127.0.0.1:<port>/service".
  std::string baseUrl() const;
  uint16_t port() const { return server_.port(); }
  size_t requestCount() const { return server_.requestCount(); }

 private:
  tests::HttpResponse answer(const tests::HttpRequest& request);

  std::string scenarioFile_;
  std::string logFile_;
  tests::HttpTestServer server_;
};

}  // namespace manager_tests
