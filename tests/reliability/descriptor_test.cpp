// With the process's descriptor limit lowered, functions that open files fail cleanly and leave
// every descriptor as it was. Each case runs in a child, so the shortage never reaches other
// tests. (The directory walk's case stands with its other tests.)
#include "KN_Tool.h"
#include "support/process.h"
#include "support/descriptors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    EXPECT_EQ(kn_test::RunInChild([&]() -> std::string {
                  if (!kn_test::TakeAllDescriptorsBut(5))
                      return "cannot run short of descriptors";
                  const int before = kn_test::OpenDescriptors();
                  if (KNFileStreamOpen(pointers.data(), 12, "rb") != nullptr)
                      return "opened more segments than descriptors are free";
                  if (kn_test::OpenDescriptors() != before)
                      return "descriptors left open";
                  FILES *few = KNFileStreamOpen(pointers.data(), 4, "rb");  // what fits still opens
                  if (few == nullptr || few->totalSize != 4)
                      return "four segments did not open";
                  KNFileStreamClose(few);
                  return kn_test::OpenDescriptors() == before ? ""
                                                              : "descriptors left open after close";
              }),
              "");
}
