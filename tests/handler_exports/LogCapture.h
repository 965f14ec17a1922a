#pragma once
// Kept for the tests that include it by this path; the capture itself is shared in tests/support.
#include "tests/support/LogCapture.h"

using tests::LogCapture;
