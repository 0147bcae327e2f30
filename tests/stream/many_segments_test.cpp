// A stream of as many segments as the descriptor limit allows: each holds one descriptor.
#include "support/temp_dir.h"

#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The library never raises limits; a host that opens large sets does, as this test does.
rlim_t RaiseSoftLimitToHard() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

TEST(FileStreamManySegments, AsManyAsTheHardLimitAllowsOpenAndRead) {
    const rlim_t limit = RaiseSoftLimitToHard();
    ASSERT_GT(limit, 200u);
    // Room for what the process already holds and for the test's own files.
    const size_t count = static_cast<size_t>(std::min<rlim_t>(limit, 1 << 16)) - 100;
    kn_test::TempDir dir;
    std::vector<std::string> paths;
    std::string expected;
    for (size_t i = 0; i < count; ++i) {
        // Sizes 0 to 4 bytes, so that empty segments are crossed too.
        const std::string bytes(i % 5, static_cast<char>('a' + i % 26));
        paths.push_back(dir / std::to_string(i));
        const int fd = open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        expected += bytes;
    }
    std::vector<const char *> pointers;
    for (const std::string &path : paths)
        pointers.push_back(path.c_str());

    FILES *stream = KNFileStreamOpen(pointers.data(), static_cast<int32_t>(count), "rb");
    ASSERT_NE(stream, nullptr) << count << " segments, limit " << limit << ", errno " << errno;
    EXPECT_EQ(stream->fileCount, static_cast<int32_t>(count));
    EXPECT_EQ(stream->totalSize, static_cast<int64_t>(expected.size()));
    std::string got;
    char chunk[777];
    for (uint32_t n; (n = KNFileStreamRead(chunk, 1, sizeof chunk, stream)) > 0;)
        got.append(chunk, n);
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(KNFileStreamError(stream), 0);
    std::string at(1000, '\0');
    ASSERT_EQ(KNFileStreamReadAt(stream, 5000, &at[0], 1000), 1000);
    EXPECT_TRUE(at == expected.substr(5000, 1000));
    KNFileStreamClose(stream);
}

}  // namespace
