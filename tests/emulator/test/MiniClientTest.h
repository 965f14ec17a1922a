#pragma once
// What the emulator's own tests share: the minimal client and the names they take from it. The
// names go into each test file's unnamed namespace, as the emulator has a Bytes of its own one level up.
#include "tests/emulator/test/MiniClient.h"

namespace velqor::emulator {
namespace {

using testing::Bytes;
using testing::MiniClient;
using testing::Reply;
using testing::SendOptions;

}  // namespace
}  // namespace velqor::emulator
