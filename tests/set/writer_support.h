// What the set writer's tests share: data to write, writing it in pieces, and the proof that a
// written set is whole (discovery finds every segment, the check finds nothing wrong, the bytes
// are the data, every segment but the last full size).
#pragma once

#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kn_test {
namespace writer {

// A directory in memory (/dev/shm) when the machine has one, for sets of many segments: there
// the writer's syncs cost nothing, and its tests stay fast. The disk's is used otherwise.
inline std::string MemoryBase() {
    return access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "";
}

// length bytes that differ from segment to segment, so that a misplaced one shows.
inline std::string Bytes(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char &c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

inline KNSetWriterStatus Status(const KNSetWriter *writer) {
    KNSetWriterStatus status;
    std::memset(&status, 0x5a, sizeof status);
    EXPECT_EQ(KNSetWriterGetStatus(writer, &status), 0);
    return status;
}

// Writes data from `from` on in pieces of `chunk` bytes; false at the first failure.
inline bool WritePieces(KNSetWriter *writer, const std::string &data, size_t chunk,
                        size_t from = 0) {
    for (size_t at = from; at < data.size(); at += chunk) {
        const size_t part = std::min(chunk, data.size() - at);
        if (KNSetWriterWrite(writer, data.data() + at, static_cast<uint32_t>(part)) != 0)
            return false;
    }
    return true;
}

// Creates the set, writes data in pieces of `chunk` bytes and closes it; the status of the
// close (error ENOTRECOVERABLE when the writer could not even be created).
inline KNSetWriterStatus WriteAll(const std::string &first, int64_t segmentSize,
                                  const std::string &data, size_t chunk) {
    KNSetWriterStatus status{};
    KNSetWriter *writer = KNSetWriterCreate(first.c_str(), segmentSize, nullptr);
    if (writer == nullptr) {
        ADD_FAILURE() << "KNSetWriterCreate " << first << ": " << std::strerror(errno);
        status.error = ENOTRECOVERABLE;
        return status;
    }
    WritePieces(writer, data, chunk);
    KNSetWriterClose(writer, &status);
    return status;
}

// The names of the writer's first count segments.
inline std::vector<std::string> Names(const KNSetWriter *writer, int32_t count) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < count; ++i) {
        char *name = KNSetWriterSegmentName(writer, i);
        if (name == nullptr)
            break;
        names.push_back(name);
        KNCallStdFree(name);
    }
    return names;
}

// Checks that the set first begins is data, whole, and answers its names.
inline std::vector<std::string> ExpectWholeSet(const std::string &first, const std::string &data,
                                               int64_t segmentSize) {
    std::vector<std::string> names;
    int32_t count = 0;
    char **found = KNFindFileSegments(first.c_str(), &count);
    EXPECT_NE(found, nullptr) << first << ": " << std::strerror(errno);
    if (found == nullptr)
        return names;
    std::string bytes;
    for (int32_t i = 0; i < count; ++i) {
        names.push_back(found[i]);
        const std::string segment = kn_test::ReadFile(found[i]);
        if (i + 1 < count)
            EXPECT_EQ(static_cast<int64_t>(segment.size()), segmentSize) << found[i];
        else
            EXPECT_LE(static_cast<int64_t>(segment.size()), segmentSize) << found[i];
        bytes += segment;
    }
    KNSegmentProblem *problems = nullptr;
    int32_t problemCount = -1;
    EXPECT_EQ(KNCheckSegments(found, count, nullptr, &problems, &problemCount), 0);
    EXPECT_EQ(problemCount, 0) << (problems != nullptr ? problems[0].name : "");
    KNCallStdFree(problems);
    for (int32_t i = 0; i < count; ++i)
        KNCallStdFree(found[i]);
    KNCallStdFree(found);
    EXPECT_TRUE(bytes == data) << "the set's " << bytes.size() << " bytes differ from the "
                               << data.size() << " written";
    return names;
}

}  // namespace writer
}  // namespace kn_test
