#include "framework/util/fileHelpers.h"

#include "common/tempFolder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

using vq::test::readFile;
using vq::test::tempDir;
using vq::test::writeFile;

} // namespace

TEST(fileHelpers, nameHelpers)
{
    struct {
        const char* in;
        const char* dir;
        const char* ext;
    } cases[] = {
        {"tool.exe", ".", "exe"},
        {"\\tool.exe", ".", "exe"},
        {"c:\\a\\b\\f.txt", "c:\\a\\b", "txt"},
        {"/usr/lib/x.so", "/usr/lib", "so"},
        {"\"c:\\a\\f.txt\" -x", ".", "txt\" -x"},
        {"page.php?id=1", ".", "php"},
        {"noext", ".", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vq::getDirectory(c.in), c.dir) << c.in;
        EXPECT_EQ(vq::extractExtension(c.in), c.ext) << c.in;
    }
    EXPECT_EQ(vq::getFileName("a\\b/c.txt"), "c.txt");
    EXPECT_EQ(vq::stripDirectory("C:\\A\\b.txt\" "), "b.txt");
    EXPECT_EQ(vq::stripExtension("a.tar.gz"), "a");

    std::string p = "dir.v2\\file";
    vq::setFileExtension(p, ".txt");
    EXPECT_EQ(p, "dir.txt");
    p = "file";
    vq::setFileExtension(p, "wav");
    EXPECT_EQ(p, "file.wav");

    std::string out = "untouched";
    EXPECT_FALSE(vq::insertBeforeExtension("name", "_1", out));
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(vq::insertBeforeExtension("a.b.wav", "_1", out));
    EXPECT_EQ(out, "a.b_1.wav");

    EXPECT_EQ(vq::fileNameWithSuffixChar("/opt/q/tool.exe", '2', 1), "/opt/q/tool2.exe");
    EXPECT_EQ(vq::fileNameWithSuffixChar("/opt/q/tool.exe", 0, 1), "/opt/q/tool.exe");
    EXPECT_EQ(vq::fileNameWithSuffixChar("/opt/q/tool.exe", '2', 0), "/opt/q/too.exe");
    EXPECT_EQ(vq::fileNameWithSuffixChar("\"/opt/q/run", '2', 1), "/opt/q/run2.exe");

    EXPECT_EQ(vq::makeStampedFileName("logs\\cap.a.pcap", 0, 7), "logs\\cap0007.a0007.pcap");
    EXPECT_EQ(vq::makeStampedFileName("/x/cap", 0, 12), "/x/cap0012");
    std::string stamped = vq::makeStampedFileName("cap.pcap", 1, 0);
    EXPECT_EQ(stamped.size(), std::string("cap.pcap").size() + 17);
    EXPECT_EQ(stamped[9], '-');
    EXPECT_EQ(stamped[16], 's');

    EXPECT_EQ(vq::joinPath("a", "b"), "a/b");
    EXPECT_EQ(vq::joinPath("a/", "b"), "a/b");
    EXPECT_EQ(vq::joinPath("", "b"), "b");
}

TEST(fileHelpers, littleEndianFields)
{
    tempDir dir;
    FILE* f = std::fopen((dir / "le").c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    vq::writeLe16(f, 0x1234);
    vq::writeLe32(f, 0x89abcdef);
    vq::writeLe64(f, 0x01020304);
    std::rewind(f);
    EXPECT_EQ(vq::readLe16(f), 0x1234);
    EXPECT_EQ(vq::readLe32(f), 0x89abcdefu);
    EXPECT_EQ(vq::readLe64Low(f), 0x01020304u);
    std::fclose(f);
    EXPECT_EQ(readFile(dir / "le"), std::string("\x34\x12\xef\xcd\xab\x89\x04\x03\x02\x01\0\0\0\0", 14));
    char buf[8];
    f = std::fopen((dir / "le").c_str(), "rb");
    EXPECT_TRUE(vq::readBytesText(f, buf, 2));
    EXPECT_EQ(std::string(buf), "\x34\x12");
    std::fclose(f);
}

TEST(fileHelpers, copiesAndFolders)
{
    tempDir dir;
    writeFile(dir / "src", "data");
    writeFile(dir / "dst", "old");
    writeFile(dir / "empty", "");
    EXPECT_EQ(vq::getFileSize(dir / "src"), 4u);
    EXPECT_FALSE(vq::isNonEmptyFile(dir / "empty"));
    EXPECT_EQ(vq::copyFileChecked(dir / "src", dir / "dst", true), 0);
    EXPECT_EQ(readFile(dir / "dst"), "old");
    EXPECT_NE(vq::copyFileChecked(dir / "src", dir / "dst", false), 0);
    EXPECT_EQ(readFile(dir / "dst"), "data");
    // A failed copy is reported and leaves the target alone.
    writeFile(dir / "dst", "old");
    EXPECT_EQ(vq::copyFileOverwrite(dir / "missing", dir / "dst"), 0);
    EXPECT_EQ(readFile(dir / "dst"), "old");
    EXPECT_TRUE(vq::copyFileBytes(dir / "empty", dir / "empty2"));
    EXPECT_TRUE(fs::exists(dir / "empty2"));

    EXPECT_NE(vq::deleteFile(dir / "missing"), 0);
    EXPECT_EQ(vq::deleteFile(dir / "empty2"), 0);
    EXPECT_NE(vq::createDirectory(dir / "d"), 0);
    EXPECT_EQ(vq::createDirectory(dir / "d"), 0);
    EXPECT_EQ(vq::createDirectory(dir / "x/y"), 0); // one level only
    EXPECT_TRUE(vq::removeDirectory(dir / "d"));
    EXPECT_FALSE(vq::removeDirectory(dir / "d"));
}

TEST(fileHelpers, findFileInTreeSearchesDepthFirst)
{
    tempDir dir;
    writeFile(dir / "a/b/target.cfg", "");
    writeFile(dir / "top.txt", "");
    std::string out;
    EXPECT_TRUE(vq::findFileInTree(dir.path.string(), "top.txt", out));
    EXPECT_EQ(out, dir / "top.txt");
    EXPECT_TRUE(vq::findFileInTree(dir.path.string(), "*.cfg", out));
    EXPECT_EQ(out, dir / "a/b/target.cfg");
    EXPECT_FALSE(vq::findFileInTree(dir.path.string(), "none.*", out));
}

TEST(fileHelpers, resourcesExtractToFiles)
{
    tempDir dir;
    const uint8_t bytes[] = {1, 2, 3, 0, 5};
    vq::registerResource(101, "BINARY", bytes);
    EXPECT_EQ(vq::getResourceSize(nullptr, 101, "BINARY"), 5u);
    EXPECT_EQ(vq::getResourceSize(nullptr, 101, "OTHER"), 0u);
    std::vector<uint8_t> buf;
    std::string path = dir / "res/file.bin";
    EXPECT_TRUE(vq::extractResourceFile(nullptr, 101, "BINARY", path, buf, false, false));
    EXPECT_EQ(readFile(path), std::string("\1\2\3\0\5", 5));
    EXPECT_FALSE(vq::extractResourceFile(nullptr, 101, "BINARY", path, buf, false, true));
    writeFile(path, "other size");
    EXPECT_FALSE(vq::extractResourceFile(nullptr, 101, "BINARY", path, buf, false, false));
    EXPECT_TRUE(vq::extractResourceFile(nullptr, 101, "BINARY", path, buf, false, true));
    EXPECT_EQ(vq::getFileSize(path), 5u);
    EXPECT_FALSE(vq::extractResourceFile(nullptr, 999, "BINARY", dir / "none", buf, true, false));
    // A file that cannot be written is reported.
    EXPECT_FALSE(vq::extractResourceFile(nullptr, 101, "BINARY", dir / "no/such/deep/f", buf, true, false));
}

TEST(fileHelpers, shellExecuteRunsAnExecutableWithParameters)
{
    tempDir dir;
    writeFile(dir / "run.sh", "#!/bin/sh\necho \"$1|$2\" > out.txt\n");
    fs::permissions(dir / "run.sh", fs::perms::owner_all);
    pid_t pid = vq::shellExecute(nullptr, "open", dir / "run.sh", "\"a b\" c", dir.path.string(), 1);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(readFile(dir / "out.txt"), "a b|c\n");
    EXPECT_EQ(vq::shellExecute(nullptr, "open", "", "", "", 1), 0);
}
