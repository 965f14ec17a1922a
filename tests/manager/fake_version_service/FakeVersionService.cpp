/*
 * Reads and writes the scenario files, and answers each getVersionInfo request. Every request
 * first appends its method and target to the log, then rereads the scenario file, so a test that
 * rewrites the file between requests changes the very next answer.
 */
#include "tests/manager/fake_version_service/FakeVersionService.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace manager_tests {

bool readVersionScenario(const std::string& path, VersionScenario& scenario) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  // Resetting first means a key missing from the file keeps its default (status 200, no delay, no
  // drop) instead of the caller's earlier value.
  scenario = VersionScenario{};
  std::string line;
  while (std::getline(file, line)) {
    if (line == "---") {
      std::ostringstream rest;
      // Everything after the "---" line is copied byte for byte, newlines included; a file with no
      // "---" line gives an empty body.
      rest << file.rdbuf();
      scenario.body = rest.str();
      break;
    }
    std::istringstream words(line);
    std::string key;
    words >> key;
    // Unknown keys are skipped. drop is read as a bool, so only 0 or 1 parse, which is what
    // writeVersionScenario writes.
    if (key == "status") words >> scenario.status;
    else if (key == "delay_ms") words >> scenario.delayMs;
    else if (key == "drop") words >> scenario.drop;
  }
  return true;
}

void writeVersionScenario(const std::string& path, const VersionScenario& scenario) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << "status " << scenario.status << "\ndelay_ms " << scenario.delayMs << "\ndrop " << (scenario.drop ? 1 : 0)
       << "\n---\n"
       << scenario.body;
}

FakeVersionService::FakeVersionService(std::string scenarioFile, std::string logFile)
    : scenarioFile_(std::move(scenarioFile)), logFile_(std::move(logFile)) {
  server_.route("*", std::string(kVersionServicePath) + "/getVersionInfo",
                [this](const tests::HttpRequest& request) { return answer(request); });
}

std::string FakeVersionService::baseUrl() const { return server_.baseUrl() + kVersionServicePath; }

tests::HttpResponse FakeVersionService::answer(const tests::HttpRequest& request) {
  // The lock is static, so every instance shares it and two answers never interleave their lines
  // in a log.
  static std::mutex logLock;
  {
    std::lock_guard<std::mutex> hold(logLock);
    std::ofstream log(logFile_, std::ios::app);
    log << request.method << " " << request.target << "\n";
  }
  tests::HttpResponse response;
  VersionScenario scenario;
  // A missing or unreadable scenario file gets status 500 with an empty body.
  if (!readVersionScenario(scenarioFile_, scenario)) {
    response.status = 500;
    return response;
  }
  response.status = scenario.status;
  response.body = scenario.body;
  response.delay = std::chrono::milliseconds(scenario.delayMs);
  response.drop = scenario.drop;
  return response;
}

}  // namespace manager_tests
