/*
 * Shared defaults for fingerprint service clients: empty detail text, the kept last capture, and
 * time-outs handed to the HTTP client.
 */
#include "transport/DriverInterface.h"

DriverInterface::DriverInterface() = default;

DriverInterface::~DriverInterface() = default;

std::string DriverInterface::getDetailText() { return std::string(); }

std::string DriverInterface::getLastCapture() { return lastCapture_; }

void DriverInterface::setTimeouts(const HttpClient::Timeouts& timeouts) { httpClient_.setTimeouts(timeouts); }
