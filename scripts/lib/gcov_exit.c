/* Linked into each host program of a build with gcov's counters (cmake/KNHost.cmake), with the
 * linker told to send the host's calls of _exit and raise here. A host ends by _exit, or by
 * raising a signal it no longer catches, when a signal stops it (tools/common/progress.c), and
 * neither runs the finalisers in which gcov writes the program's counters: what such a run
 * reached would count as never run. These write the counters first. */
#include <signal.h>

void __gcov_dump(void);
void __real__exit(int status) __attribute__((noreturn));
int __real_raise(int signal_number);

void __wrap__exit(int status) __attribute__((noreturn));
int __wrap_raise(int signal_number);

void __wrap__exit(int status) {
    __gcov_dump();
    __real__exit(status);
}

int __wrap_raise(int signal_number) {
    __gcov_dump();
    return __real_raise(signal_number);
}
