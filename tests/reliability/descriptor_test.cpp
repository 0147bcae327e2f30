// With the process's descriptor limit lowered, functions that open files fail cleanly and leave
// every descriptor as it was. Each case runs in a child, so the limit never reaches other tests.
#include "KN_Tool.h"
#include "support/descriptors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {


// Runs `body` in a child with the descriptor limit lowered and every descriptor below it taken
// but `spare`. Filling up to the limit keeps the case honest where a limit is only emulated (as
// under valgrind). The child's exit code is the number of the first failed expectation, 0 when
// all held.
template <typename Body>
int InChildWithSpareDescriptors(int spare, Body body) {
    const pid_t child = fork();
    if (child == 0) {
        rlimit lowered;
        getrlimit(RLIMIT_NOFILE, &lowered);
        lowered.rlim_cur = static_cast<rlim_t>(kn_test::OpenDescriptors() + 16);
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            _exit(100);
        std::vector<int> filler;
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
            filler.push_back(fd);
        if (static_cast<int>(filler.size()) < spare)
            _exit(101);
        for (int i = 0; i < spare; ++i) {
            close(filler.back());
            filler.pop_back();
        }
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

}  // namespace

TEST(DescriptorExhaustion, FileStreamOpenOfMorePathsThanTheLimitAllows) {
    kn_test::TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) {
        paths.push_back(dir / ("segment" + std::to_string(i)));
        kn_test::WriteFile(paths.back(), "x");
    }
    std::vector<const char *> pointers;
    for (const std::string &path : paths)
        pointers.push_back(path.c_str());
    EXPECT_EQ(InChildWithSpareDescriptors(5, [&] {
        const int before = kn_test::OpenDescriptors();
        if (KNFileStreamOpen(pointers.data(), 12, "rb") != nullptr)
            return 1;
        if (kn_test::OpenDescriptors() != before)
            return 2;
        FILES *few = KNFileStreamOpen(pointers.data(), 4, "rb");  // what fits still opens
        if (few == nullptr || few->totalSize != 4)
            return 3;
        KNFileStreamClose(few);
        return kn_test::OpenDescriptors() == before ? 0 : 4;
    }), 0);
}
