#pragma once
// The answers of this thread whose payload could not be decrypted. A token seals its answer under
// the session key it holds, the last one any process agreed with it: an answer this process cannot
// open was most often sealed under another process's key, whose challenge came between ours and
// the answer. A turn that did not hold the other processes out sends such a request again, as it
// does one the token answered with 256 (handler/SessionTurn.h).
namespace undecryptable_answers {

void note();
// How many this thread has met so far: a change over a call tells that the call met one.
unsigned long seen();

}  // namespace undecryptable_answers
