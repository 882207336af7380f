// The C++ runtime is linked in from its static archive, and that archive was
// built against a C library (glibc 2.32 or newer) that exports the flag
// `__libc_single_threaded`: libstdc++ reads it to skip atomic reference counts
// (in its exception message strings) while a process has only one thread.
// Older C libraries lack the flag, so a module that takes it from the C library
// cannot be loaded there. This definition satisfies those references inside
// the module instead, and it stays local (cmake/python_extension.map).
//
// Its value is fixed at 0, "other threads may exist": the runtime then always
// counts atomically, which is right in every process and costs nothing that
// matters here.
// Where the C library has no such header, the runtime never reads the flag.
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>

extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}
#endif
