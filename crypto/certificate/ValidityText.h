#pragma once
// A certificate time as the token-manager program shows it: "%Y/%m/%d %H:%M:%S" in the fixed
// zone UTC+05:30. Converted with timegm/gmtime_r, so the process's time-zone setting is neither
// read nor changed.
#include <openssl/asn1.h>

#include <string>

// Empty when the time cannot be read or lies outside the range the conversion covers
// (1970-01-01 00:00:00 to 3000-12-31 23:59:59, before and after the shift).
std::string validityText(const ASN1_TIME* time);
