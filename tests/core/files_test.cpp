#include "core/util/files.h"

#include "common/tempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using vq::test::readFile;
using vq::test::tempDir;
using vq::test::writeFile;

std::string le32(uint32_t v)
{
    return std::string{char(v & 255), char((v >> 8) & 255), char((v >> 16) & 255), char(v >> 24)};
}

std::string record(const std::string& name, const std::string& content)
{
    return le32(uint32_t(name.size())) + name + le32(uint32_t(content.size())) + content;
}

} // namespace

TEST(files, bundleBytesFollowTheRecordLayout)
{
    tempDir src;
    writeFile(src / "a.prj", "project text");
    writeFile(src / "sub/b.txt", "xyz");
    std::string bundle = src / "out.bin";
    ASSERT_TRUE(vq::bundleFiles(bundle, src.path.string(), {"a.prj", "sub\\b.txt", "gone.txt"}, true));
    EXPECT_EQ(readFile(bundle), record("a.prj", "project text") + record("sub\\b.txt", "xyz") +
                                    record("gone.txt", ""));
}

TEST(files, bundleWithoutGivenPathGoesToAFreshTemporaryName)
{
    tempDir src;
    writeFile(src / "a.txt", "1");
    std::string bundle = "ignored";
    ASSERT_TRUE(vq::bundleFiles(bundle, src.path.string(), {"a.txt"}, false));
    EXPECT_EQ(bundle.rfind(vq::getTempFolder(), 0), 0u);
    EXPECT_EQ(readFile(bundle), record("a.txt", "1"));
    fs::remove(bundle);
}

TEST(files, aBundleThatCannotBeWrittenLeavesNothingUnderAFreshName)
{
    tempDir src;
    // A sparse file past the 32-bit record length: the bundle is refused part way through.
    {
        std::ofstream big(src / "big.bin", std::ios::binary);
        big.seekp(std::streamoff(0x100000000LL));
        big.put('x');
    }
    writeFile(src / "a.txt", "1");
    vq::test::privateTempScope temp;
    std::string bundle;
    EXPECT_FALSE(vq::bundleFiles(bundle, src.path.string(), {"a.txt", "big.bin"}, false));
    EXPECT_EQ(temp.entries(), std::vector<std::string>{});
}

TEST(files, unbundleRecreatesFilesAndReplacesTheFirstMatchingName)
{
    tempDir dir;
    std::string bundle = dir / "in.bin";
    writeFile(bundle, record("a.prj", "P") + record("sub\\b.txt", "xyz") + record("c.prj", "Q"));
    fs::create_directory(dir / "plain");
    std::vector<std::string> names;
    ASSERT_TRUE(vq::unbundleFiles(bundle, dir / "plain", names, "", ""));
    EXPECT_EQ(names, (std::vector<std::string>{"a.prj", "sub\\b.txt", "c.prj"}));
    EXPECT_EQ(readFile(dir / "plain/sub/b.txt"), "xyz");
    EXPECT_EQ(readFile(dir / "plain/a.prj"), "P");

    fs::create_directory(dir / "renamed");
    names.clear();
    ASSERT_TRUE(vq::unbundleFiles(bundle, dir / "renamed", names, ".prj", "new.prj"));
    EXPECT_EQ(names, (std::vector<std::string>{"new.prj", "sub\\b.txt", "c.prj"}));
    EXPECT_EQ(readFile(dir / "renamed/new.prj"), "P");
    EXPECT_FALSE(fs::exists(dir / "renamed/a.prj"));
}

TEST(files, unbundleOfEmptyOrShortBundles)
{
    tempDir dir;
    writeFile(dir / "empty.bin", "");
    std::vector<std::string> names;
    EXPECT_TRUE(vq::unbundleFiles(dir / "empty.bin", dir.path.string(), names, "", ""));
    EXPECT_TRUE(names.empty());

    // Cut inside the second record's content: the first file whole, the second shortened.
    std::string full = record("one.txt", "11") + record("two.txt", "22222");
    writeFile(dir / "short.bin", full.substr(0, full.size() - 3));
    fs::create_directory(dir / "t");
    ASSERT_TRUE(vq::unbundleFiles(dir / "short.bin", dir / "t", names, "", ""));
    EXPECT_EQ(names, (std::vector<std::string>{"one.txt", "two.txt"}));
    EXPECT_EQ(readFile(dir / "t/two.txt"), "22");

    EXPECT_FALSE(vq::unbundleFiles(dir / "missing.bin", dir / "t", names, "", ""));
}

TEST(files, unbundleRefusesNamesThatLeaveTheTargetAndWritesNothing)
{
    const std::string cases[] = {"../x", "/etc/x", "\\etc\\x", "C:\\x", "sub\\..\\..\\x", "a/../../x",
                                 std::string(1024, 'n')};
    for (const auto& bad : cases) {
        tempDir dir;
        fs::create_directory(dir / "target");
        std::string bundle = dir / "evil.bin";
        writeFile(bundle, record("first.txt", "ok") + record(bad, "owned"));
        std::vector<std::string> names;
        EXPECT_FALSE(vq::unbundleFiles(bundle, dir / "target", names, "", "")) << bad.substr(0, 20);
        EXPECT_TRUE(names.empty());
        EXPECT_TRUE(fs::is_empty(dir / "target")) << bad.substr(0, 20);
        EXPECT_FALSE(fs::exists(dir / "x"));
    }
    // A replacement name is checked as well.
    tempDir dir;
    writeFile(dir / "b.bin", record("a.prj", "P"));
    std::vector<std::string> names;
    EXPECT_FALSE(vq::unbundleFiles(dir / "b.bin", dir.path.string(), names, ".prj", "../new.prj"));
}

TEST(files, copyReplacesTargetOnlyWhenComplete)
{
    tempDir dir;
    writeFile(dir / "src", std::string(100000, 'q'));
    writeFile(dir / "dst", "old");
    EXPECT_TRUE(vq::copyFile(dir / "src", dir / "dst"));
    EXPECT_EQ(readFile(dir / "dst"), std::string(100000, 'q'));

    writeFile(dir / "empty", "");
    EXPECT_TRUE(vq::copyFile(dir / "empty", dir / "copy"));
    EXPECT_TRUE(fs::exists(dir / "copy"));
    EXPECT_EQ(fs::file_size(dir / "copy"), 0u);

    // Failed copies: missing source, a folder as source, a missing target folder.
    writeFile(dir / "keep", "keep me");
    fs::create_directory(dir / "folder");
    EXPECT_FALSE(vq::copyFile(dir / "nothing", dir / "keep"));
    EXPECT_FALSE(vq::copyFile(dir / "folder", dir / "keep"));
    EXPECT_FALSE(vq::copyFile(dir / "src", dir / "no/such/folder/x"));
    EXPECT_EQ(readFile(dir / "keep"), "keep me");
    // No temporary files are left behind.
    size_t count = 0;
    for (auto& e : fs::directory_iterator(dir.path))
        count += e.path().filename().string()[0] == '.';
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(vq::replaceFileWithCopy(dir / "src", dir / "fresh", true));
    EXPECT_FALSE(vq::replaceFileWithCopy(dir / "src", dir / "keep", true));
    EXPECT_EQ(readFile(dir / "keep"), "keep me");
}

TEST(files, sizesListingAndWholeFileReading)
{
    tempDir dir;
    EXPECT_EQ(vq::fileSize((dir / "missing").c_str()), 0u);
    std::string text(1024, 'a');
    text[10] = '\0';
    text += "tail";
    writeFile(dir / "t.txt", text);
    EXPECT_EQ(vq::fileSize((dir / "t.txt").c_str()), 1028u);
    EXPECT_EQ(vq::readWholeFile(dir / "t.txt"), std::string(10, 'a') + "tail");
    EXPECT_EQ(vq::readWholeFile(dir / "missing"), "");

    std::vector<std::string> names;
    fs::create_directory(dir / "empty");
    EXPECT_TRUE(vq::listDirectory(dir / "empty\\*", names));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(vq::listDirectory(dir / "nofolder/*", names));
    writeFile(dir / "b.txt", "");
    writeFile(dir / "c.dat", "");
    EXPECT_TRUE(vq::listDirectory(dir / "*.txt", names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "t.txt"}));
    names.clear();
    EXPECT_FALSE(vq::listDirectory(dir / "*.none", names));
}

TEST(files, createFileWithFoldersMakesEveryLevel)
{
    tempDir dir;
    FILE* f = vq::createFileWithFolders(dir.path.string() + "\\a\\b\\c\\f.txt");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
    EXPECT_EQ(readFile(dir / "a/b/c/f.txt"), "x");
}

TEST(files, temporaryNamesAreFreshAndInsideThePrivateFolder)
{
    std::string a = vq::makeTempFileName();
    std::string b = vq::makeTempFileName();
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(vq::getTempFolder() + "temp", 0), 0u);
    EXPECT_EQ(a.substr(a.size() - 4), ".tmp");
    fs::remove(a);
    fs::remove(b);

    // openFileOrTemp and resolveFileOrTemp fall back to the temporary folder.
    std::string name = "vq-fallback-" + std::to_string(::getpid()) + ".txt";
    writeFile(vq::getTempFolder() + name, "in temp");
    EXPECT_EQ(vq::resolveFileOrTemp(name), vq::getTempFolder() + name);
    FILE* f = vq::openFileOrTemp(name.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fs::remove(vq::getTempFolder() + name);
}
