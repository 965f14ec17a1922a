#include "crypto/certificate/ValidityText.h"

#include <cstdio>
#include <ctime>

namespace {

constexpr time_t kIndiaOffsetSeconds = 19800;  // 5 h 30 min
// The calendar range of the time functions the displayed texts have always come from; times
// outside it (notAfter 9999-12-31 and the like) are shown empty rather than as a far date.
constexpr time_t kEarliest = 0;                  // 1970-01-01 00:00:00 UTC
constexpr time_t kLatest = 32535215999;          // 3000-12-31 23:59:59 UTC

}  // namespace

std::string validityText(const ASN1_TIME* time) {
  struct tm utc = {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &utc) != 1) return std::string();
  time_t seconds = timegm(&utc);
  if (seconds < kEarliest || seconds > kLatest - kIndiaOffsetSeconds) return std::string();
  time_t shifted = seconds + kIndiaOffsetSeconds;
  struct tm shown = {};
  if (gmtime_r(&shifted, &shown) == nullptr) return std::string();
  char text[32];
  size_t written = strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &shown);
  return std::string(text, written);
}
