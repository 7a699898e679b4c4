// Under ThreadSanitizer: has the sanitizer read the process's modules for its symbolizer once,
// while the rig loads and the process has one thread, rather than at its first report.
//
// ThreadSanitizer symbolizes every report it finds, also the ones the suppressions then drop
// (races inside uninstrumented GLib and umockdev, found by its interceptors: umockdev's ioctl
// thread reports one as a testbed starts). The first symbolization walks the loaded modules
// (dl_iterate_phdr, which holds the loader's write lock) and looks for their debug files with
// lstat, which the umockdev preload answers; that wrapper looks up the C library's lstat with
// dlsym the first time, which needs the loader's main lock. A thread in dlopen (the JVM starting
// and loading its libraries) holds the main lock and waits for the write lock: both wait for
// ever. Symbolized once here, the modules are read and the preload's lstat looked up before any
// thread can be in dlopen.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>

namespace {

__attribute__((constructor)) void warmUpSymbolizer() {
    char text[256];
    __sanitizer_symbolize_pc(reinterpret_cast<void*>(&warmUpSymbolizer), "%p %F %L", text, sizeof text);
}

}  // namespace
#endif
