/*
 * Keeps a thread-local counter that note raises and seen reads, so each thread counts only its own
 * answers.
 */
#include "transport/UndecryptableAnswers.h"

#include "platform/static_tls.h"

namespace undecryptable_answers {
namespace {

VELQOR_STATIC_TLS unsigned long count = 0;

}  // namespace

void note() { ++count; }

unsigned long seen() { return count; }

}  // namespace undecryptable_answers
