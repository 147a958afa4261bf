#include "codecTestUtil.h"
#include "framework/util/fileArchive.h"
#include "framework/util/fileCipher.h"
#include "framework/util/registry.h"
#include "framework/util/zpipe.h"

#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

using namespace codec_test;

namespace {
std::string le32(uint32_t v)
{
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

std::string record(const std::string& name, const std::string& content)
{
    return le32(uint32_t(name.size())) + name + le32(uint32_t(content.size())) + content;
}

// Changes the current folder for the life of the object.
struct InFolder
{
    std::filesystem::path old = std::filesystem::current_path();
    explicit InFolder(const std::filesystem::path& p) { std::filesystem::current_path(p); }
    ~InFolder() { std::filesystem::current_path(old); }
};

std::string mixedContent()
{
    std::string s;
    uint32_t x = 12345;
    for (int i = 0; i < 100000; ++i) {
        x = x * 1103515245u + 12345u;
        s += (i / 5000) % 2 ? char(x >> 24) : char('a' + i % 7);
    }
    return s;
}
} // namespace

TEST(fileArchive, uniqueNamesHaveTheirShape)
{
    std::string out;
    EXPECT_TRUE(std::regex_match(vq::makeUniqueFileName("dump", ".dz", out, false), std::regex("dump-?[0-9]+\\.dz")));
    EXPECT_TRUE(std::regex_match(vq::makeUniqueFileName("dump", "dz", out, false), std::regex("dump-?[0-9]+\\.dz")));
    std::string temp;
    vq::getTempPath(temp);
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.back(), '/');
    vq::makeUniqueFileName("dump", "dz", out, true);
    EXPECT_EQ(out.rfind(temp, 0), 0u);
    EXPECT_TRUE(vq::sameFileName("/a/b/Rec.WAV", "c\\rec.wav"));
    EXPECT_FALSE(vq::sameFileName("/a/rec.wav", "/a/rec.wa"));
}

TEST(fileArchive, checksumCountsSignedBytesOverWholeBlocks)
{
    ScratchFolder dir;
    writeBytes(dir / "small", std::string("\x01\x02\xff", 3));
    for (uint32_t minimum : {0u, 1u, 3u, 1000000u})
        EXPECT_EQ(vq::fileByteChecksum(dir / "small", minimum), 2);
    writeBytes(dir / "big", std::string(40000, '\x01'));
    EXPECT_EQ(vq::fileByteChecksum(dir / "big", 10), 32768);
    EXPECT_EQ(vq::fileByteChecksum(dir / "big", 32769), 40000);
    writeBytes(dir / "neg", std::string(40000, '\x80'));
    EXPECT_EQ(vq::fileByteChecksum(dir / "neg", 0), -128 * 32768);
    EXPECT_EQ(vq::fileByteChecksum(dir / "missing", 0), 0);
}

TEST(fileArchive, hexFileTest)
{
    ScratchFolder dir;
    const std::pair<const char*, bool> cases[] = {
        {"0A 1b\r\n", true}, {"0x1A", false}, {"", true}, {"G", false}, {"ff{}~", true}, {"12-3", false}};
    for (const auto& [text, expect] : cases) {
        writeBytes(dir / "h", text);
        EXPECT_EQ(vq::isHexFile(dir / "h"), expect) << text;
    }
    EXPECT_FALSE(vq::isHexFile(dir / "missing"));
}

TEST(fileArchive, linesAreSetWithoutRegardToCase)
{
    ScratchFolder dir;
    writeBytes(dir / "l", "a\nB\nc\n");
    EXPECT_TRUE(vq::fileHasLine(dir / "l", "b"));
    EXPECT_TRUE(vq::fileSetLine(dir / "l", "b"));
    EXPECT_EQ(readBytes(dir / "l"), "a\nc\nb\n");
    EXPECT_FALSE(vq::fileRemoveLine(dir / "l", "zz"));
    EXPECT_EQ(readBytes(dir / "l"), "a\nc\nb\n");
    EXPECT_TRUE(vq::fileRemoveLine(dir / "l", "A"));
    EXPECT_EQ(readBytes(dir / "l"), "c\nb\n");
    EXPECT_FALSE(vq::fileRemoveLine(dir / "missing", "a"));
    EXPECT_FALSE(vq::fileHasLine(dir / "missing", "a"));
    // Nothing but the file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

TEST(fileArchive, byteShiftWrapsAndIsUndone)
{
    ScratchFolder dir;
    writeBytes(dir / "s", std::string("\x00\xff", 2));
    std::filesystem::permissions(dir / "s", std::filesystem::perms(0604));
    ASSERT_TRUE(vq::byteShiftFile(dir / "s", 1));
    EXPECT_EQ(readBytes(dir / "s"), std::string("\x01\x00", 2));
    ASSERT_TRUE(vq::byteShiftFile(dir / "s", -1));
    EXPECT_EQ(readBytes(dir / "s"), std::string("\x00\xff", 2));
    EXPECT_EQ(std::filesystem::status(dir / "s").permissions(), std::filesystem::perms(0604));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
    EXPECT_FALSE(vq::byteShiftFile(dir / "missing", 1));
}

TEST(fileArchive, base64Files)
{
    ScratchFolder dir;
    writeBytes(dir / "abc", "abc");
    std::string text;
    ASSERT_TRUE(vq::base64FromFile(dir / "abc", text));
    EXPECT_EQ(text, "YWJj");
    EXPECT_TRUE(vq::base64ToFile("YWI", dir / "ab"));
    EXPECT_EQ(readBytes(dir / "ab"), "ab");
    writeBytes(dir / "empty", "");
    ASSERT_TRUE(vq::base64FromFile(dir / "empty", text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(vq::base64FromFile(dir / "missing", text));
}

TEST(zpipe, oursInflateWithPigzAndZlibFlateAndTheirsWithOurs)
{
    ScratchFolder dir;
    std::string plain = mixedContent();
    writeBytes(dir / "plain", plain);
    vq::compressFile(dir / "plain", dir / "ours.z");
    ASSERT_TRUE(run("pigz -dz < " + quoted(dir / "ours.z") + " > " + quoted(dir / "pigz.out")));
    EXPECT_EQ(readBytes(dir / "pigz.out"), plain);
    ASSERT_TRUE(run("zlib-flate -uncompress < " + quoted(dir / "ours.z") + " > " + quoted(dir / "flate.out")));
    EXPECT_EQ(readBytes(dir / "flate.out"), plain);

    ASSERT_TRUE(run("pigz -z < " + quoted(dir / "plain") + " > " + quoted(dir / "pigz.z")));
    ASSERT_TRUE(run("zlib-flate -compress < " + quoted(dir / "plain") + " > " + quoted(dir / "flate.z")));
    for (const char* name : {"pigz.z", "flate.z", "ours.z"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(vq::decompressFile(dir / name, dir / "back"), 0);
        EXPECT_EQ(readBytes(dir / "back"), plain);
    }
    writeBytes(dir / "empty", "");
    EXPECT_EQ(vq::zpipeFile(0, dir / "empty", dir / "empty.z"), 0);
    EXPECT_EQ(vq::decompressFile(dir / "empty.z", dir / "empty.back"), 0);
    EXPECT_EQ(readBytes(dir / "empty.back"), "");
}

TEST(zpipe, damagedStreamsAndMissingFilesFail)
{
    ScratchFolder dir;
    writeBytes(dir / "plain", mixedContent());
    vq::compressFile(dir / "plain", dir / "z");
    std::string z = readBytes(dir / "z");
    writeBytes(dir / "cut", z.substr(0, z.size() / 2));
    EXPECT_LT(vq::decompressFile(dir / "cut", dir / "out"), 0);
    writeBytes(dir / "junk", "this is not a zlib stream");
    EXPECT_LT(vq::decompressFile(dir / "junk", dir / "out"), 0);
    EXPECT_EQ(vq::decompressFile(dir / "missing", dir / "out"), -1);
    EXPECT_EQ(vq::zpipeFile(0, dir / "plain", dir / "no/such/folder"), -1);
}

TEST(fileArchive, bundleWritesOneRecordPerListedNameAndExtractsThem)
{
    ScratchFolder dir;
    std::filesystem::create_directory(dir / "src");
    writeBytes(dir / "src/x.txt", "hello");
    writeBytes(dir / "list", "x.txt y.txt\n\n  x.txt\n");
    ASSERT_TRUE(vq::bundleFromList(dir / "src/", dir / "list", dir / "bundle"));
    EXPECT_EQ(readBytes(dir / "bundle"),
              record("x.txt", "hello") + record("y.txt", "") + record("x.txt", "hello"));
    EXPECT_FALSE(vq::bundleFromList(dir / "src/", dir / "missing", dir / "bundle2"));

    std::filesystem::create_directory(dir / "dst");
    InFolder in(dir / "dst");
    ASSERT_TRUE(vq::extractFileRecords(dir / "bundle"));
    EXPECT_EQ(readBytes(dir / "dst/x.txt"), "hello");
    EXPECT_EQ(readBytes(dir / "dst/y.txt"), "");
}

TEST(fileArchive, appendedRecordsKeepTheirPathAndSkipEmptyFiles)
{
    ScratchFolder dir;
    std::filesystem::create_directory(dir / "sub");
    writeBytes(dir / "sub/a.bin", std::string(70000, '\x5a'));
    writeBytes(dir / "sub/empty", "");
    InFolder in(dir.path);
    EXPECT_TRUE(vq::appendFileRecord("arch", "sub/a.bin"));
    EXPECT_FALSE(vq::appendFileRecord("arch", "sub/empty"));
    EXPECT_FALSE(vq::appendFileRecord("arch", "sub/missing"));
    EXPECT_EQ(readBytes("arch"), record("sub/a.bin", std::string(70000, '\x5a')));
    std::filesystem::remove("sub/a.bin");
    ASSERT_TRUE(vq::extractFileRecords("arch"));
    EXPECT_EQ(readBytes("sub/a.bin"), std::string(70000, '\x5a'));
}

TEST(fileArchive, extractionWritesNothingOutsideTheCurrentFolder)
{
    ScratchFolder dir;
    std::filesystem::create_directories(dir / "work/inner");
    std::filesystem::create_directory(dir / "outside");
    std::filesystem::create_directory_symlink(dir / "outside", dir / "work/link");
    writeBytes(dir / "outside/victim", "keep");
    std::filesystem::create_symlink(dir / "outside/victim", dir / "work/victimlink");
    const std::string refused[] = {
        "../escape",
        dir / "outside/abs",
        "\\escape",
        "C:escape",
        "c:\\escape",
        "inner/../../escape",
        "inner\\..\\..\\escape",
        "link/through",
        "victimlink",
        "inner/",
        std::string(1024, 'n'),
        std::string("nul\0byte", 8),
        "",
    };
    std::string archive;
    for (const auto& name : refused)
        archive += record(name, "bad");
    archive += record("inner\\ok.txt", "fine") + record("./also.txt", "fine too");
    writeBytes(dir / "arch", archive);

    InFolder in(dir / "work");
    ASSERT_TRUE(vq::extractFileRecords(dir / "arch"));
    EXPECT_EQ(readBytes(dir / "work/inner/ok.txt"), "fine");
    EXPECT_EQ(readBytes(dir / "work/also.txt"), "fine too");
    EXPECT_EQ(readBytes(dir / "outside/victim"), "keep");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "outside"), {}), 1);
    // Top level of the scratch folder: work, outside, arch only.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 3);
    // Nothing new in the work folder but the two good files.
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(dir / "work"), {}), 5);

    // Only refused records: nothing written.
    writeBytes(dir / "bad", record("../x", "x") + record("/etc/x", "x"));
    EXPECT_FALSE(vq::extractFileRecords(dir / "bad"));
}

TEST(fileArchive, truncatedArchiveYieldsTheFilesBeforeAndAShortenedLast)
{
    ScratchFolder dir;
    std::string archive = record("one", "11111") + record("two", "2222222222");
    writeBytes(dir / "arch", archive.substr(0, archive.size() - 4));
    InFolder in(dir.path);
    ASSERT_TRUE(vq::extractFileRecords("arch"));
    EXPECT_EQ(readBytes("one"), "11111");
    EXPECT_EQ(readBytes("two"), "222222");
    EXPECT_FALSE(vq::extractFileRecords("missing"));
}

TEST(fileArchive, recordingBecomesHexOfOpensslCipherWithTheConfiguredKey)
{
    ScratchFolder dir;
    vq::setRegistryFilePath(dir / "registry.conf");
    const char key[] = "AAECAwQFBgcICQoLDA0ODw==";
    ASSERT_TRUE(vq::writeRegistryValue(vq::FILE_KEY_SETTING_KEY, vq::FILE_KEY_SETTING_NAME, vq::REGISTRY_TEXT, key,
                                       sizeof key, vq::REGISTRY_CURRENT_USER, true));
    std::filesystem::create_directory(dir / "rec");
    std::string plain = "twenty bytes of wav.";
    ASSERT_EQ(plain.size(), 20u);
    writeBytes(dir / "rec/call.wav", plain);
    writeBytes(dir / "padded", plain + std::string(12, '\0'));

    vq::encryptFileToAes(dir / "rec/call.wav");
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(dir / "rec"), {}), 1);
    std::string hex = readBytes(dir / "rec/call.aes");
    EXPECT_EQ(hex.size(), 64u);
    ASSERT_TRUE(run("openssl enc -aes-128-ecb -nopad -K 000102030405060708090a0b0c0d0e0f -in " +
                    quoted(dir / "padded") + " -out " + quoted(dir / "theirs")));
    EXPECT_EQ(hex, hexOf(readBytes(dir / "theirs")));

    // A recording whose protected form cannot be written stays in place.
    std::filesystem::create_directory(dir / "ro");
    writeBytes(dir / "ro/a.wav", plain);
    std::filesystem::permissions(dir / "ro", std::filesystem::perms(0500));
    if (access((dir / "ro").c_str(), W_OK) != 0) {
        vq::encryptFileToAes(dir / "ro/a.wav");
        EXPECT_EQ(readBytes(dir / "ro/a.wav"), plain);
        EXPECT_FALSE(std::filesystem::exists(dir / "ro/a.aes"));
    }
    std::filesystem::permissions(dir / "ro", std::filesystem::perms(0700));
    vq::setRegistryFilePath("");
}

TEST(fileArchive, missingFileKeyIsMadeOnceFromRandomBytesAndKept)
{
    ScratchFolder dir;
    vq::setRegistryFilePath(dir / "registry.conf");
    std::string first = vq::aesFileKeyText();
    ASSERT_EQ(first.size(), 24u);
    EXPECT_EQ(vq::aesFileKeyText(), first);
    char stored[64] = {};
    ASSERT_TRUE(vq::readRegistryValue(vq::FILE_KEY_SETTING_KEY, vq::FILE_KEY_SETTING_NAME, stored, sizeof stored,
                                      vq::REGISTRY_CURRENT_USER));
    EXPECT_EQ(first, stored);
    vq::setRegistryFilePath(dir / "other.conf");
    EXPECT_NE(vq::aesFileKeyText(), first);
    vq::setRegistryFilePath("");
}
