#include "manager/TimeReset.h"

namespace manager {

std::string timeResetUrl() { return ""; }
bool handleTimeMismatch(float, float, const std::function<bool(const std::string&)>&) { return false; }

}  // namespace manager
