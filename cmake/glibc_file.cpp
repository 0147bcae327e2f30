// Compiles only where the C library is glibc and its FILE shows the fields that the stream's fast
// path reads: the probe of CMakeLists.txt and of python/setup.py for KN_GLIBC_FAST_PATH.
#include <cstdio>
#ifndef __GLIBC__
#error not the GNU C library
#endif
int main() {
    char bytes[4];
    FILE *file = stdin;
    return static_cast<int>(file->_IO_read_end - file->_IO_read_ptr) +
           static_cast<int>(file->_IO_read_ptr - file->_IO_read_base) +
           static_cast<int>(fread_unlocked(bytes, 1, sizeof bytes, file)) + ferror_unlocked(file);
}
