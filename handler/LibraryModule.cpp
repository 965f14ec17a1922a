// The core library as a loaded module. The process-wide default handler is built when the library
// is loaded and destroyed when it is unloaded.
