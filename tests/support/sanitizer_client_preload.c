/* Preloaded after the sanitizer runtimes into the real clients (p11tool, p11-kit, pkcs11-tool...)
 * that load the instrumented module, so that the address sanitizer's start-up cannot break the C
 * library's locale lock in them.
 *
 * A preloaded runtime is initialised after the libraries the client itself links, so libp11-kit's
 * constructor runs first and calls newlocale(); newlocale's first malloc, holding the locale lock
 * for writing, is where the runtime initialises itself. Its last step looks up the optional symbol
 * swift_demangle and clears the failed look-up's message with dlerror(), which translates that
 * message through dcgettext(), which takes the same lock for reading. The C library refuses that
 * lock to the thread holding it for writing, but dcgettext() unlocks it all the same, which releases
 * newlocale's write lock; newlocale's own unlock then takes a reader off a lock no reader holds. The
 * reader count stays at -1 and the client's next setlocale/newlocale/freelocale waits forever.
 *
 * With the symbol found there is no failed look-up, no message to translate and no locale lock taken
 * from inside newlocale(). The runtime calls it only for names mangled as Swift names, which never
 * occur here; NULL tells it the name stays as it is. */
#include <stddef.h>
#include <stdint.h>

__attribute__((visibility("default"))) char* swift_demangle(const char* mangled, size_t length, char* buffer,
                                                            size_t* buffer_size, uint32_t flags) {
  (void)mangled;
  (void)length;
  (void)buffer;
  (void)buffer_size;
  (void)flags;
  return NULL;
}
