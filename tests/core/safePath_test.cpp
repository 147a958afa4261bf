#include "core/util/platform.h"
#include "core/util/safePath.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(safePath, relativeNameCheck)
{
    struct {
        std::string name;
        bool safe;
    } cases[] = {
        {"a.prj", true},       {"sub\\b.txt", true}, {"sub/./b", true},
        {"", false},           {"../x", false},      {"a\\..\\..\\x", false},
        {"/etc/x", false},     {"\\x", false},       {"C:x", false},
        {"d:\\x", false},      {"..", false},        {std::string("a\0b", 3), false},
        {std::string(1023, 'n'), true},              {std::string(1024, 'n'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vq::isSafeRelativeName(c.name), c.safe) << c.name.substr(0, 20);
}

TEST(safePath, outsideNamesResolveOnlyIntoHomeOrTemp)
{
    char tmpl[] = "/tmp/vq-home-XXXXXX";
    std::string home = ::mkdtemp(tmpl);
    std::string keep = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.c_str(), 1);
    std::string vqHome = home + "/Velotra Quillmar";
    fs::create_directories(vqHome + "/projects");
    fs::create_directory_symlink("/etc", vqHome + "/escape");

    std::string out, err;
    EXPECT_TRUE(vq::resolveSafePath("projects\\a.prj", out, err));
    EXPECT_EQ(out, vqHome + "/projects/a.prj");
    EXPECT_TRUE(vq::resolveSafePath("a.prj", out, err, vqHome + "/projects"));
    EXPECT_EQ(out, vqHome + "/projects/a.prj");
    EXPECT_TRUE(vq::resolveSafePath(vqHome + "/new/deeper/f", out, err));
    std::string temp = vq::privateTempFolder();
    ASSERT_FALSE(temp.empty());
    EXPECT_TRUE(vq::resolveSafePath(temp + "/x.bin", out, err));
    EXPECT_EQ(out, temp + "/x.bin");

    const char* refused[] = {"../x", "projects/../../x", "/etc/passwd", "C:\\x", "escape/passwd",
                             "/tmp/x"};
    for (const char* name : refused) {
        EXPECT_FALSE(vq::resolveSafePath(name, out, err)) << name;
        EXPECT_FALSE(err.empty());
        EXPECT_TRUE(out.empty());
    }
    // A base folder outside the allowed folders does not widen them.
    EXPECT_FALSE(vq::resolveSafePath("passwd", out, err, "/etc"));

    ::setenv("HOME", keep.c_str(), 1);
    fs::remove_all(home);
}
