/* Preloaded by scripts/coverage.sh. The tests' child processes end with _exit (so that the
 * parent's atexit handlers and the test framework's teardown never run twice), and _exit skips
 * the finalisers in which gcov writes the library's counters: what a child ran would count as
 * never run. This _exit runs libKN_Tool's finalisers, gcov's among them, first. */
#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef void (*finaliser)(void);

static int run_library_finalisers(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    (void)data;
    if (info->dlpi_name == NULL || strstr(info->dlpi_name, "libKN_Tool.so") == NULL)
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
    return 1;
}

__attribute__((noreturn)) static void flush_then_exit(int status) {
    static int flushed;
    if (!flushed) {
        flushed = 1;
        dl_iterate_phdr(run_library_finalisers, NULL);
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
