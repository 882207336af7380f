// The C++ runtime is linked in from its static archive, and that archive was
// built against a C library (glibc 2.34 or newer) into which pthread_create
// and pthread_join moved from libpthread, under a newer symbol version. Older
// C libraries lack that version, so a module that binds it cannot be loaded
// there. The linker hands the runtime's calls to the two functions below
// (--wrap, cmake/PortableExtension.cmake), which bind the versions that every
// glibc for x86-64 has had; both stay local (cmake/python_extension.map).
#include <pthread.h>

#if defined(__GLIBC__) && defined(__x86_64__)

extern "C" {

int morv_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument);
int morv_pthread_join(pthread_t thread, void** result);
__asm__(".symver morv_pthread_create, pthread_create@GLIBC_2.2.5");
__asm__(".symver morv_pthread_join, pthread_join@GLIBC_2.2.5");

__attribute__((visibility("hidden"))) int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                                void* (*start)(void*), void* argument) {
    return morv_pthread_create(thread, attributes, start, argument);
}

__attribute__((visibility("hidden"))) int __wrap_pthread_join(pthread_t thread, void** result) {
    return morv_pthread_join(thread, result);
}

}  // extern "C"
#endif
