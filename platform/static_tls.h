#pragma once
// Per-thread counters of a library that a host may load and unload again and again live in the
// static TLS block: each load then leaves no dynamic TLS behind (LeakSanitizer's scan of a
// thread's dynamic TLS trips over the slots of unloaded modules), and a use costs no call to find
// the variable. Only for a few small variables: the static block's spare room is small.
#define VELQOR_STATIC_TLS __attribute__((tls_model("initial-exec"))) thread_local
