// What a host learns when opening fails, and when a segment delivers fewer bytes than recorded.
#include "stream/segments.h"
#include "support/process.h"
#include "support/descriptors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kn_test::Segments;
using kn_test::StreamHandle;
using kn_test::StreamOffsets;

// Opens good segments around `odd` (good, good, odd, good) and returns errno, or 0 on success.
// Every descriptor opened on the way must be closed again. KNFileStreamOpen2 must fail alike,
// naming the odd segment.
int OpenErrno(const Segments &segments, const std::string &odd, const char *mode = "rb") {
    const std::vector<const char *> paths = {segments.paths()[0].c_str(),
                                             segments.paths()[1].c_str(), odd.c_str(),
                                             segments.paths()[0].c_str()};
    const int before = kn_test::OpenDescriptors();
    errno = 0;
    FILES *stream = KNFileStreamOpen(paths.data(), 4, mode);
    const int error = errno;
    EXPECT_EQ(stream, nullptr) << odd;
    KNFileStreamClose(stream);
    EXPECT_EQ(kn_test::OpenDescriptors(), before) << odd;
    int32_t failed = -7;
    errno = 0;
    stream = KNFileStreamOpen2(paths.data(), 4, mode, &failed);
    EXPECT_EQ(stream, nullptr) << odd;
    EXPECT_EQ(errno, error) << odd;
    EXPECT_EQ(failed, 2) << odd;
    KNFileStreamClose(stream);
    EXPECT_EQ(kn_test::OpenDescriptors(), before) << odd;
    return error;
}

TEST(FileStreamOpenErrors, SayWhyAndSurviveTheCleanUp) {
    Segments segments({5, 5});
    const std::string directory = segments.dir() / "sub";
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    const std::string fifo = segments.dir() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string socketPath = segments.dir() / "socket";
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {segments.dir() / "missing", ENOENT},
        {directory, EISDIR},
        {std::string(5000, 'n'), ENAMETOOLONG},
        {segments.paths()[0] + "/below", ENOTDIR},
        // Neither a regular file nor a block device: nothing of a fixed size to stand for.
        {fifo, ESPIPE},
        {socketPath, ENXIO},  // a socket cannot be opened at all
        {"/dev/zero", ESPIPE},
        {"/dev/null", ESPIPE},
    };
    for (const Case &c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(OpenErrno(segments, c.path), c.error) << c.path;
        // A FIFO without a writer must not hold the open (a generous bound, not a timing).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.path;
    }
    close(listener);
}

TEST(FileStreamOpenErrors, RefusesArgumentsAndModesThatDoNotOnlyRead) {
    Segments segments({5});
    const char *path = segments.paths()[0].c_str();
    const char *withNull[] = {path, nullptr};
    // A mode that writes is refused before anything is opened: a missing path or a directory
    // gives EINVAL too, not the ENOENT or EISDIR an open would give.
    const std::string missing = segments.dir() / "missing";
    const char *missingPath[] = {missing.c_str()};
    const char *directory[] = {segments.dir().path().c_str()};
    struct Case {
        const char *const *paths;
        int32_t count;
        const char *mode;
    };
    const Case cases[] = {
        {nullptr, 1, "rb"},     {withNull, 2, "rb"},    {withNull, 0, "rb"},
        {withNull, -1, "rb"},   {withNull, 1, nullptr}, {withNull, 1, "r+"},
        {withNull, 1, "rb+"},   {withNull, 1, "w"},     {withNull, 1, ""},
        {missingPath, 1, "r+"}, {missingPath, 1, "w+"}, {missingPath, 1, "a+"},
        {directory, 1, "r+"},   {directory, 1, "rb+"},  {directory, 1, "w"},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(KNFileStreamOpen(c.paths, c.count, c.mode), nullptr);
        EXPECT_EQ(errno, EINVAL) << (c.mode != nullptr ? c.mode : "(null mode)");
        // No segment is to blame, not even the null entry after a good one.
        int32_t failed = -7;
        errno = 0;
        EXPECT_EQ(KNFileStreamOpen2(c.paths, c.count, c.mode, &failed), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(failed, -1);
    }
}

TEST(FileStreamOpenErrors, Open2NamesNoSegmentOnSuccessAndTakesANullIndex) {
    Segments segments({5, 0, 3});
    std::vector<const char *> paths;
    for (const std::string &path : segments.paths())
        paths.push_back(path.c_str());
    int32_t failed = 7;
    StreamHandle stream(KNFileStreamOpen2(paths.data(), 3, "rb", &failed));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(stream->totalSize, 8);
    StreamHandle again(KNFileStreamOpen2(paths.data(), 3, "rb", nullptr));
    EXPECT_NE(again, nullptr);
    const std::string missing = segments.dir() / "missing";
    paths[1] = missing.c_str();
    errno = 0;
    EXPECT_EQ(KNFileStreamOpen2(paths.data(), 3, "rb", nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// Root ignores permissions: the unreadable file is tried as an unprivileged user.
TEST(FileStreamOpenErrors, AnUnreadableSegmentAnswersEACCES) {
    Segments segments({5, 5});
    ASSERT_EQ(chmod(segments.dir().path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(segments.paths()[1].c_str(), 0200), 0);
    const std::string report = kn_test::RunUnprivileged([&]() -> std::string {
        const char *paths[] = {segments.paths()[0].c_str(), segments.paths()[1].c_str()};
        errno = 0;
        if (KNFileStreamOpen(paths, 2, "rb") != nullptr)
            return "opened an unreadable segment";
        return errno == EACCES ? "" : "errno " + std::to_string(errno);
    });
    EXPECT_EQ(report, "");
}

TEST(FileStreamOpenErrors, RunningOutOfDescriptorsAnswersEMFILE) {
    Segments segments({5, 5, 5});
    const std::string report = kn_test::RunInChild([&]() -> std::string {
        if (!kn_test::TakeAllDescriptorsBut(2))
            return "could not take the descriptors";
        std::vector<const char *> paths;
        for (const std::string &path : segments.paths())
            paths.push_back(path.c_str());
        errno = 0;
        int32_t failed = -7;
        if (KNFileStreamOpen2(paths.data(), 3, "rb", &failed) != nullptr)
            return "opened three segments on two descriptors";
        if (errno != EMFILE)
            return "errno " + std::to_string(errno);
        if (failed != 2)
            return "the failure was put on segment " + std::to_string(failed);
        // The two it had opened were given back.
        FILES *two = KNFileStreamOpen(paths.data(), 2, "rb");
        const bool reopened = two != nullptr;
        KNFileStreamClose(two);
        return reopened ? "" : "the descriptors were not given back";
    });
    EXPECT_EQ(report, "");
}

// A block device is a segment of the device's size. Loop devices need root and util-linux.
TEST(FileStreamOpenErrors, ABlockDeviceIsASegmentOfItsSize) {
    Segments segments({1 << 20});
    const std::string command =
        "losetup --find --show --read-only '" + segments.paths()[0] + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    char device[256] = "";
    const bool attached = pipe != nullptr && std::fgets(device, sizeof device, pipe) != nullptr;
    if (pipe != nullptr)
        pclose(pipe);
    if (!attached)
        GTEST_SKIP() << "no loop device could be attached (needs root and losetup)";
    device[std::strcspn(device, "\n")] = '\0';
    {
        const char *paths[] = {device, segments.paths()[0].c_str()};
        StreamHandle stream(KNFileStreamOpen(paths, 2, "rb"));
        EXPECT_NE(stream, nullptr) << device;
        if (stream != nullptr) {
            EXPECT_EQ(stream->fileSizes[0], 1 << 20);
            // Straight after opening, at position 0: measuring the device moved its descriptor.
            std::string head(100, '#');
            EXPECT_EQ(KNFileStreamRead(&head[0], 1, 100, stream.get()), 100u);
            EXPECT_EQ(head, segments.Bytes(0, 100));
            std::string got(100, '#');
            ASSERT_EQ(KNFileStreamSeek(stream.get(), (1 << 20) - 50, 0), 0);
            ASSERT_EQ(KNFileStreamRead(&got[0], 1, 100, stream.get()), 100u);
            EXPECT_EQ(got, segments.Bytes((1 << 20) - 50, 50) + segments.Bytes(0, 50));
        }
    }
    EXPECT_EQ(std::system(("losetup -d " + std::string(device)).c_str()), 0);
}

// A segment that shrinks under the stream: the missing bytes are zeros, the indicator says
// ENODATA, and the segment's C stream stands where the record says.
TEST(FileStreamShortfall, AShrunkSegmentReadThroughTheBufferIsReported) {
    Segments segments({200000, 1000});
    StreamHandle stream = segments.Handle();
    ASSERT_NE(stream, nullptr);
    char first[10];
    ASSERT_EQ(KNFileStreamRead(first, 1, 10, stream.get()), 10u);  // fills the shared buffer
    ASSERT_EQ(truncate(segments.paths()[0].c_str(), 70000), 0);
    std::string got;
    char chunk[4000];
    while (stream->position < 80000) {
        ASSERT_EQ(KNFileStreamRead(chunk, 1, sizeof chunk, stream.get()), sizeof chunk);
        got.append(chunk, sizeof chunk);
        EXPECT_EQ(StreamOffsets(stream.get())[0], stream->curOffset);
    }
    EXPECT_EQ(got.substr(0, 70000 - 10), segments.Bytes(10, 70000 - 10));
    EXPECT_EQ(got.substr(70000 - 10), std::string(got.size() - (70000 - 10), '\0'));
    EXPECT_EQ(KNFileStreamError(stream.get()), ENODATA);
    // Reading on into the next segment gives its bytes; the indicator keeps the first failure.
    ASSERT_EQ(KNFileStreamSeek(stream.get(), 200000, 0), 0);
    std::string next(20, '#');
    ASSERT_EQ(KNFileStreamRead(&next[0], 1, 20, stream.get()), 20u);
    EXPECT_EQ(next, segments.Bytes(200000, 20));
    EXPECT_EQ(KNFileStreamError(stream.get()), ENODATA);
    KNFileStreamRewind(stream.get());
    EXPECT_EQ(KNFileStreamError(stream.get()), 0);
    EXPECT_EQ(KNFileStreamError(nullptr), EINVAL);
}

// The C library's end-of-file flag is sticky: once a shrunk segment has been read through the
// buffer, a rewind must still give the bytes that remain, with the indicator cleared.
TEST(FileStreamShortfall, AfterARewindTheBytesLeftInAShrunkSegmentReadCleanly) {
    Segments segments({200000, 1000});
    StreamHandle stream = segments.Handle();
    ASSERT_NE(stream, nullptr);
    char chunk[4000];
    ASSERT_EQ(KNFileStreamRead(chunk, 1, 10, stream.get()), 10u);  // fills the shared buffer
    ASSERT_EQ(truncate(segments.paths()[0].c_str(), 70000), 0);
    while (stream->position < 80000)
        ASSERT_EQ(KNFileStreamRead(chunk, 1, sizeof chunk, stream.get()), sizeof chunk);
    ASSERT_EQ(KNFileStreamError(stream.get()), ENODATA);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        KNFileStreamRewind(stream.get());
        EXPECT_EQ(KNFileStreamError(stream.get()), 0);
        std::string got;
        while (stream->position < 68000) {
            ASSERT_EQ(KNFileStreamRead(chunk, 1, sizeof chunk, stream.get()), sizeof chunk);
            got.append(chunk, sizeof chunk);
        }
        EXPECT_TRUE(got == segments.Bytes(0, 68000)) << "the bytes that remain differ";
        EXPECT_EQ(KNFileStreamError(stream.get()), 0);
        // Reading on past the new end is a shortfall again.
        ASSERT_EQ(KNFileStreamRead(chunk, 1, sizeof chunk, stream.get()), sizeof chunk);
        EXPECT_EQ(std::string(chunk, 2000), segments.Bytes(68000, 2000));
        EXPECT_EQ(std::string(chunk + 2000, 2000), std::string(2000, '\0'));
        EXPECT_EQ(KNFileStreamError(stream.get()), ENODATA);
    }
}

// Rewinding after reading into a later segment, which then owns the shared buffer.
TEST(FileStreamShortfall, RewindAfterReadingIntoALaterSegmentGivesTheRightBytes) {
    Segments segments({100, 100});
    StreamHandle stream = segments.Handle();
    ASSERT_NE(stream, nullptr);
    char buffer[60];
    ASSERT_EQ(KNFileStreamRead(buffer, 1, 50, stream.get()), 50u);
    ASSERT_EQ(KNFileStreamRead(buffer, 1, 60, stream.get()), 60u);
    KNFileStreamRewind(stream.get());
    ASSERT_EQ(KNFileStreamRead(buffer, 1, 5, stream.get()), 5u);
    EXPECT_EQ(std::string(buffer, 5), segments.Bytes(0, 5));
    ASSERT_EQ(KNFileStreamSeek(stream.get(), 150, 0), 0);
    ASSERT_EQ(KNFileStreamRead(buffer, 1, 10, stream.get()), 10u);
    EXPECT_EQ(std::string(buffer, 10), segments.Bytes(150, 10));
    EXPECT_EQ(KNFileStreamError(stream.get()), 0);
}

}  // namespace
