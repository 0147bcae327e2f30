/*
 * Gives the benchmarks 64-byte-aligned buffers, file writing and warming, number formatting and
 * descriptor limits. The buffer and file helpers return no errors. They call Fail, which ends the
 * process with status 2.
 */
#include "bench.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kn_bench {

// aligned_alloc wants a multiple of the alignment, so the size is rounded up: 100 becomes 128.
AlignedBuffer::AlignedBuffer(size_t size)
    : data_(static_cast<unsigned char *>(std::aligned_alloc(64, (size + 63) / 64 * 64))) {
    if (!data_)
        Fail("out of memory");
}

void AlignedBuffer::Free::operator()(unsigned char *p) const {
    std::free(p);
}

void WriteFile(const std::string &path, const unsigned char *bytes, size_t length) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        Fail("cannot create " + path);
    // write may take fewer bytes than asked, so the loop resumes at done.
    for (size_t done = 0; done < length;) {
        const ssize_t wrote = write(fd, bytes + done, length - done);
        if (wrote <= 0)
            Fail("cannot write " + path);
        done += static_cast<size_t>(wrote);
    }
    close(fd);
}

void WarmFile(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        Fail("cannot open " + path);
    // Static, to keep 1 MiB off the stack; the bytes read are discarded.
    static unsigned char chunk[1 << 20];
    while (read(fd, chunk, sizeof chunk) > 0) {
    }
    close(fd);
}

std::string WithCommas(long long value) {
    std::string digits = std::to_string(value);
    // Inserts from the right, so earlier positions stay valid. The bound of 1 keeps -123456 from
    // becoming -,123,456.
    for (int at = static_cast<int>(digits.size()) - 3; at > (value < 0 ? 1 : 0); at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

void RaiseDescriptorLimit() {
    rlimit limit;
    // Raising the soft limit as far as the hard one needs no privilege.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int64_t DescriptorLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(limit.rlim_cur);
}

void Fail(const std::string &what) {
    std::cerr << "kn_bench: " << what << "\n";
    std::exit(2);
}

}  // namespace kn_bench
