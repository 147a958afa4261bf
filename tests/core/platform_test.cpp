#include "core/util/platform.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

TEST(platform, rand15RepeatsAfterSeedAndStaysInRange)
{
    vq::srand15(7);
    int a[50];
    for (int& v : a) {
        v = vq::rand15();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, vq::RAND15_MAX);
    }
    vq::srand15(7);
    for (int v : a)
        EXPECT_EQ(v, vq::rand15());
    // A run of values taken in one step is the same stretch of the sequence.
    vq::srand15(7);
    int run[20];
    vq::rand15Run(run, 20);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(run[i], a[i]);
    EXPECT_EQ(vq::rand15(), a[20]);
}

TEST(platform, privateTempFolderIsOwnedAndClosed)
{
    auto dir = std::filesystem::temp_directory_path() / "vq-platform-test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string keep = xdg ? xdg : "";
    ::unsetenv("XDG_RUNTIME_DIR");

    // A folder opened to everybody beforehand is closed again.
    std::string expect = dir.string() + "/velotra-quillmar-" + std::to_string(getuid());
    mkdir(expect.c_str(), 0777);
    chmod(expect.c_str(), 0777);
    EXPECT_EQ(vq::privateTempFolder(), expect);
    struct stat st{};
    ASSERT_EQ(stat(expect.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A symbolic link in its place is refused.
    std::filesystem::remove_all(expect);
    std::filesystem::create_directory_symlink(dir, expect);
    EXPECT_EQ(vq::privateTempFolder(), "");

    if (!keep.empty())
        ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    ::unsetenv("TMPDIR");
    std::filesystem::remove_all(dir);
}
