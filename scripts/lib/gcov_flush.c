/* Preloaded by scripts/coverage.sh. The tests' child processes end with _exit (so that the
 * parent's atexit handlers and the test framework's teardown never run twice), and _exit skips
 * the finalisers in which gcov writes the counters of the library and of the Python extension
 * (which a forked child of the binding's tests ends with os._exit): what a child ran would count
 * as never run. This _exit runs the finalisers of libKN_Tool and of _kn_tool, gcov's among them,
 * first. (The host programs write their own: scripts/lib/gcov_exit.c.) */
#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef void (*finaliser)(void);

static int run_measured_finalisers(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    (void)data;
    if (info->dlpi_name == NULL || (strstr(info->dlpi_name, "libKN_Tool.so") == NULL &&
                                    strstr(info->dlpi_name, "/_kn_tool") == NULL))
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC)
            continue;
        const ElfW(Dyn) *dyn = (const ElfW(Dyn) *)(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        finaliser *array = NULL;
        size_t bytes = 0;
        for (; dyn->d_tag != DT_NULL; ++dyn) {
            if (dyn->d_tag == DT_FINI_ARRAY)
                array = (finaliser *)(info->dlpi_addr + dyn->d_un.d_ptr);
            else if (dyn->d_tag == DT_FINI_ARRAYSZ)
                bytes = dyn->d_un.d_val;
        }
        for (size_t k = bytes / sizeof(finaliser); array != NULL && k > 0; --k)
            array[k - 1]();
    }
    return 0; /* on to the next object */
}

__attribute__((noreturn)) static void flush_then_exit(int status) {
    static int flushed;
    if (!flushed) {
        flushed = 1;
        dl_iterate_phdr(run_measured_finalisers, NULL);
    }
    syscall(SYS_exit_group, status);
    for (;;)
        ;
}

void _exit(int status) {
    flush_then_exit(status);
}
void _Exit(int status) {
    flush_then_exit(status);
}
