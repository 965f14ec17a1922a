// The core library as a loaded module. Its entry points and the process-wide default handler come
// from velqor_handler (linked whole): the default handler is built by static initialisation when
// the library is loaded and destroyed when it is unloaded, before the shared USB transport.
