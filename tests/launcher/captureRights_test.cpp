// The elevated copy's work on the fixed names: capture rights given with setcap (checked with
// getcap as the peer) only to a main program that no other user can replace.
#include "launcher/captureRights.h"
#include "launcher/launcher.h"
#include "common/commandTools.h"
#include "launcherTestUtil.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace vq;
using namespace vq::test;

namespace {

// A copy of a program as "vqm" in a root-owned folder; ip is a stand-in that lists "VQM", setcap
// the real one.
struct elevatedCopy {
    fakeTools tools;
    tempDir install;
    launcherOptions options;
    elevatedCopy()
    {
        // VQM is already listed as up, so a set-up run finds its adapter and can go on to the
        // capture rights.
        tools.links("VQM@VQM-agent UP aa:bb:cc:dd:ee:01 <BROADCAST,UP>\n");
        std::filesystem::remove(tools.dir / "setcap");
        std::filesystem::create_symlink("/usr/sbin/setcap", tools.dir / "setcap");
        std::filesystem::copy_file("/bin/true", install / "vqm");
        ::chmod((install / "vqm").c_str(), 0755);
        ::chmod(install.path.c_str(), 0755);
        // No file of this name is made. The path only tells the elevated code which folder to work
        // in, and "vqm" is found beside it.
        options.selfPath = install / "vqm-launcher";
        options.runner = commandRunner({tools.folder()});
    }
    std::string main() const { return install / "vqm"; }
};

} // namespace

TEST(captureRights, theElevatedCopyGivesThemToARootOwnedMainProgram)
{
    // Giving file capabilities takes root, and the copied program is owned by root only when root
    // runs the test.
    if (::geteuid() != 0 || !haveTool("getcap")) GTEST_SKIP() << "needs root and getcap (libcap2-bin)";
    elevatedCopy copy;
    EXPECT_FALSE(hasCaptureCapabilities(copy.main()));
    std::string report;
    EXPECT_EQ(runElevated(ELEVATED_SET_UP, copy.options, report), 0);
    // getcap prints nothing for a file without capabilities. An empty answer skips the test only
    // if the report says that the file system lacks support; otherwise the check below fails.
    const std::string listed = commandOutput("getcap '" + copy.main() + "'");
    if (listed.empty() && report.find("Operation not supported") != std::string::npos)
        GTEST_SKIP() << "the file system here keeps no file capabilities: " << report;
    EXPECT_NE(listed.find("cap_net_admin,cap_net_raw=eip"), std::string::npos) << listed << report;
    EXPECT_TRUE(hasCaptureCapabilities(copy.main()));
    EXPECT_NE(report.find("\nFound VQM keyword"), std::string::npos) << report;

    // Once given, nothing is set again.
    std::filesystem::remove(copy.tools.dir / "calls");
    report.clear();
    EXPECT_EQ(runElevated(ELEVATED_SET_UP, copy.options, report), 0);
    EXPECT_EQ(report.find("setcap"), std::string::npos) << report;
}

TEST(captureRights, theElevatedCopyRefusesAMainProgramOthersCanReplace)
{
    if (::geteuid() != 0 || !haveTool("getcap")) GTEST_SKIP() << "needs root and getcap (libcap2-bin)";
    // Each case departs from a root-owned 0755 program in a 0755 folder in one respect. The folder
    // counts as much as the file, since whoever may write to it can put another file in the
    // program's place.
    struct {
        const char* name;
        mode_t file, folder;
        uid_t owner;
        const char* reason;
    } cases[] = {
        {"writable by others", 0757, 0755, 0, "may be written by other users"},
        {"writable by its group", 0775, 0755, 0, "may be written by other users"},
        {"in a folder writable by others", 0755, 0777, 0, "may be written by other users"},
        {"owned by a user", 0755, 0755, 65534, "not owned by root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        elevatedCopy copy;
        ::chmod(copy.main().c_str(), c.file);
        ::chmod(copy.install.path.c_str(), c.folder);
        ASSERT_EQ(::chown(copy.main().c_str(), c.owner, 0), 0);
        std::string report;
        // Refused rights do not make the run fail: it still returns 0, and only the report tells.
        EXPECT_EQ(runElevated(ELEVATED_SET_UP, copy.options, report), 0);
        EXPECT_NE(report.find(std::string("Packet capture rights not given: ")), std::string::npos) << report;
        EXPECT_NE(report.find(c.reason), std::string::npos) << report;
        EXPECT_EQ(commandOutput("getcap '" + copy.main() + "'"), "");
        ::chmod(copy.install.path.c_str(), 0755);
    }
    // A link in the main program's place is refused as well.
    elevatedCopy copy;
    std::filesystem::remove(copy.main());
    // The link leads to a system program owned by root, so checking only the target would let it
    // pass. The link itself has to be noticed.
    std::filesystem::create_symlink("/bin/true", copy.main());
    std::string reason;
    EXPECT_FALSE(capabilitiesSafe(copy.main(), reason));
    EXPECT_NE(reason.find("not a plain file"), std::string::npos);
}

TEST(captureRights, theElevatedCopyMakesTheAdapterOnlyWhenMissingAndRemovesItByItsName)
{
    elevatedCopy copy;
    std::string report;
    EXPECT_EQ(runElevated(ELEVATED_REMOVE, copy.options, report), 0);
    // One command is enough, as deleting one end of a veth pair removes its peer too.
    EXPECT_EQ(copy.tools.calls(), std::vector<std::string>{"ip|link|del|VQM"});
    std::filesystem::remove(copy.tools.dir / "calls");
    // Without VQM in the listing, the set-up run has to create the pair.
    copy.tools.links("lo UNKNOWN\n");
    ::chmod(copy.main().c_str(), 0757);   // no capability step
    EXPECT_EQ(runElevated(ELEVATED_SET_UP, copy.options, report), 0);
    const std::vector<std::string> calls = copy.tools.calls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[1], "ip|link|add|VQM|type|veth|peer|name|VQM-agent");
    EXPECT_EQ(calls[6], "ethtool|-K|VQM|tx|off");
    // An unknown argument gives 1, unlike refused capture rights, which leave the result at 0.
    EXPECT_EQ(runElevated("--anything-else", copy.options, report), 1);
}

TEST(captureRights, theCaptureLibraryLoadsFromTheSystemPathOnly)
{
    EXPECT_TRUE(captureLibraryLoads());
    // A name that no system has shows that the check can fail, so the line above means something.
    EXPECT_FALSE(captureLibraryLoads("libvq-no-such-capture-library.so.0"));
}
