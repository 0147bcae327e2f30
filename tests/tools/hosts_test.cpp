// What every host does alike, host by host as they are built: --help writes the usage on
// standard output and exits 0; --version names the host's version and the library's, both the
// one it was built with and the one it loaded; an unknown option is a usage error with the
// hint to --help.
#include "support/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kn_test::ProcessResult;
using kn_test::RunProcess;

namespace {

std::vector<std::string> Hosts() {
    std::vector<std::string> hosts = {KNVIEW_FILE};
#ifdef KNMOUNT_FILE
    hosts.push_back(KNMOUNT_FILE);
#endif
#ifdef KNVERIFY_FILE
    hosts.push_back(KNVERIFY_FILE);
#endif
#ifdef KNACQUIRE_FILE
    hosts.push_back(KNACQUIRE_FILE);
#endif
    return hosts;
}

std::string NameOf(const std::string &path) {
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

TEST(Hosts, HelpVersionAndAnUnknownOptionAlike) {
    const std::string version = KN_TOOL_VERSION_FOR_TEST;
    for (const std::string &host : Hosts()) {
        const std::string name = NameOf(host);
        SCOPED_TRACE(name);
        const ProcessResult help = RunProcess({host, "--help"});
        EXPECT_EQ(help.status, 0) << help.err;
        EXPECT_EQ(help.out.rfind("Usage: " + name + " ", 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");

        const ProcessResult shown = RunProcess({host, "--version"});
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.out.rfind(name + " " + version + "\nKN_Tool library " + version +
                                      " (built with " + version + ")\n",
                                  0),
                  0u)
            << shown.out;

        const ProcessResult unknown = RunProcess({host, "--no-such-option"});
        EXPECT_EQ(unknown.status, 2);
        EXPECT_EQ(unknown.out, "");
        EXPECT_EQ(unknown.err,
                  name + ": unknown option: --no-such-option\nTry '" + name + " --help'.\n");
    }
}
