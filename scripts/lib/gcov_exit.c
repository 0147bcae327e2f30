/* Linked into each host program of a build with gcov's counters (cmake/KNHost.cmake), with the
 * linker told to send the host's calls of _exit and raise here. A host ends by _exit, or by
 * raising a signal it no longer catches, when a signal stops it (tools/common/progress.c), and
 * neither runs the finalisers in which gcov writes the program's counters: what such a run
 * reached would count as never run. These write the counters first.
 *
 * gcov allocates from the program's own code as it writes them, where the tests' preloaded
 * allocation faults strike (tests/support/allocation_faults.cpp): those are stopped first. */
#include <signal.h>

void __gcov_dump(void);
void kn_allocation_faults_disarm(void) __attribute__((weak));

static void stop_allocation_faults(void) {
    if (kn_allocation_faults_disarm)
        kn_allocation_faults_disarm();
}

/* Before gcov's own finaliser, which has priority 100 and so runs after this one. */
__attribute__((destructor(101))) static void before_the_counters(void) {
    stop_allocation_faults();
}
void __real__exit(int status) __attribute__((noreturn));
int __real_raise(int signal_number);

void __wrap__exit(int status) __attribute__((noreturn));
int __wrap_raise(int signal_number);

void __wrap__exit(int status) {
    stop_allocation_faults();
    __gcov_dump();
    __real__exit(status);
}

int __wrap_raise(int signal_number) {
    stop_allocation_faults();
    __gcov_dump();
    return __real_raise(signal_number);
}
