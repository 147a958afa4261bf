#include "codecTestUtil.h"
#include "framework/util/aesBlock.h"
#include "framework/util/fileCipher.h"

#include <gtest/gtest.h>

using namespace codec_test;

namespace {
// Base64 of the bytes 00 01 02 ... n-1, with the matching hex key for openssl.
struct Key
{
    const char* base64;
    const char* hex;
    const char* opensslCipher;
};
const Key kKeys[] = {
    {"AAECAwQFBgcICQoLDA0ODw==", "000102030405060708090a0b0c0d0e0f", "aes-128-ecb"},
    {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX", "000102030405060708090a0b0c0d0e0f1011121314151617", "aes-192-ecb"},
    {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "aes-256-ecb"},
};

std::string sample(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += char((i * 37 + i / 7) & 0xff);
    return s;
}
} // namespace

TEST(aesBlock, matchesTheStandardsExampleForEveryKeyLength)
{
    // FIPS-197 appendix C: plain text 00112233...ff under the keys 000102...
    const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const char* expect[] = {"69C4E0D86A7B0430D8CDB78070B4C55A", "DDA97CA4864CDFE06EAF70A0EC0D7191",
                            "8EA2B7CA516745BFEAFC49904B496089"};
    uint8_t key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = uint8_t(i);
    for (int k = 0; k < 3; ++k) {
        vq::aesKeySchedule ks;
        ASSERT_EQ(vq::aesSetKey(ks, key, 128 + 64 * k), 0);
        uint8_t cipher[16], back[16];
        vq::aesEncryptBlock(ks, plain, cipher);
        EXPECT_EQ(hexOf(std::string(reinterpret_cast<char*>(cipher), 16)), expect[k]);
        vq::aesDecryptBlock(ks, cipher, back);
        EXPECT_EQ(0, memcmp(back, plain, 16));
    }
    vq::aesKeySchedule bad;
    EXPECT_EQ(vq::aesSetKey(bad, key, 64), 1);
    EXPECT_FALSE(bad.prepared());
}

TEST(fileCipher, bufferIsZeroFilledToWholeBlocks)
{
    std::string plain = sample(17);
    std::vector<uint8_t> cipher, back;
    ASSERT_EQ(vq::aesEncryptBuffer({reinterpret_cast<const uint8_t*>(plain.data()), 17}, cipher, kKeys[0].base64), 32u);
    ASSERT_EQ(vq::aesDecryptBuffer(cipher, back, kKeys[0].base64), 32u);
    EXPECT_EQ(std::string(back.begin(), back.end()), plain + std::string(15, '\0'));
    EXPECT_EQ(vq::aesEncryptBuffer({}, cipher, kKeys[0].base64), 0u);
}

TEST(fileCipher, unusableKeyTextsAreRefusedAndWriteNothing)
{
    ScratchFolder dir;
    writeBytes(dir / "plain", "hello");
    std::vector<uint8_t> out;
    const uint8_t data[4] = {1, 2, 3, 4};
    for (const char* key : {"", "AAECAwQFBgcICQoLDA0O", "not a key", "AAECAwQFBgcICQoLDA0ODxAR"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(vq::aesEncryptBuffer(data, out, key), 0u);
        EXPECT_FALSE(vq::aesEncryptFile(dir / "plain", dir / "cipher", key));
        EXPECT_FALSE(std::filesystem::exists(dir / "cipher"));
        std::string hex;
        EXPECT_FALSE(vq::aesEncryptToHex("x", hex, key));
    }
}

TEST(fileCipher, fileCipherEqualsOpensslOnTheZeroFilledFileAndComesBack)
{
    ScratchFolder dir;
    std::string plain = sample(1030);
    writeBytes(dir / "plain", plain);
    writeBytes(dir / "padded", plain + std::string(10, '\0'));
    for (const auto& key : kKeys) {
        SCOPED_TRACE(key.opensslCipher);
        ASSERT_TRUE(vq::aesEncryptFile(dir / "plain", dir / "ours", key.base64));
        EXPECT_EQ(std::filesystem::file_size(dir / "ours"), 1040u);
        ASSERT_TRUE(run(std::string("openssl enc -") + key.opensslCipher + " -nopad -K " + key.hex + " -in " +
                        quoted(dir / "padded") + " -out " + quoted(dir / "theirs")));
        EXPECT_EQ(readBytes(dir / "ours"), readBytes(dir / "theirs"));
        ASSERT_TRUE(vq::aesDecryptFile(dir / "ours", dir / "back", key.base64));
        EXPECT_EQ(readBytes(dir / "back"), plain + std::string(10, '\0'));
    }
    EXPECT_FALSE(vq::aesEncryptFile(dir / "missing", dir / "x", kKeys[0].base64));
    EXPECT_FALSE(vq::aesEncryptFile(dir / "plain", dir / "no/such/folder", kKeys[0].base64));
}

TEST(fileCipher, hexTextRoundTrip)
{
    std::string hex, back;
    ASSERT_TRUE(vq::aesEncryptToHex("Q", hex, kKeys[0].base64));
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // Readers skip what is not a digit and accept lower case.
    std::string lower;
    for (char c : hex)
        lower += char(std::tolower(c));
    ASSERT_TRUE(vq::aesDecryptFromHex(lower.substr(0, 10) + "\r\n" + lower.substr(10), back, kKeys[0].base64));
    EXPECT_EQ(back, "Q");
    EXPECT_FALSE(vq::aesEncryptToHex("", hex, kKeys[0].base64));
}

TEST(fileCipher, hexFilesSkipBreaksAndAnOddLastDigit)
{
    ScratchFolder dir;
    writeBytes(dir / "bytes", std::string("\x00\x7f\x80\xff", 4));
    ASSERT_TRUE(vq::fileToHexFile(dir / "bytes", dir / "hex"));
    EXPECT_EQ(readBytes(dir / "hex"), "007F80FF");
    writeBytes(dir / "text", "0a1\r\nB ff\n7");
    ASSERT_TRUE(vq::hexFileToFile(dir / "text", dir / "out"));
    EXPECT_EQ(readBytes(dir / "out"), std::string("\x0a\x1b\xff", 3));
    EXPECT_FALSE(vq::hexFileToFile(dir / "missing", dir / "out2"));
}

TEST(scrambleFile, scrambledFileComesBackByteForByte)
{
    ScratchFolder dir;
    std::string plain = sample(3000) + std::string(50, '\0');
    writeBytes(dir / "f", plain);
    std::filesystem::permissions(dir / "f", std::filesystem::perms(0640));

    ASSERT_TRUE(vq::scrambleFile(dir / "f", nullptr, "[encrypted]", 1));
    std::string scrambled = readBytes(dir / "f");
    ASSERT_EQ(scrambled.size(), plain.size() + 11);
    EXPECT_EQ(scrambled.substr(0, 11), "[encrypted]");
    EXPECT_NE(scrambled.substr(11), plain);
    EXPECT_EQ(std::filesystem::status(dir / "f").permissions(), std::filesystem::perms(0640));

    ASSERT_TRUE(vq::scrambleFile(dir / "f", nullptr, "", 2));
    EXPECT_EQ(readBytes(dir / "f"), plain);
    // Only the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

TEST(scrambleFile, unmarkedFileUnscramblesFromItsFirstByteAndOutputNameKeepsTheSource)
{
    ScratchFolder dir;
    std::string plain = sample(100);
    writeBytes(dir / "f", plain);
    std::string scrambledName, plainName;
    ASSERT_TRUE(vq::scrambleFile(dir / "f", &scrambledName, "", 1));
    EXPECT_EQ(readBytes(dir / "f"), plain);
    ASSERT_FALSE(scrambledName.empty());
    EXPECT_EQ(readBytes(scrambledName).size(), plain.size());
    // The marker is matched without regard to case.
    writeBytes(scrambledName, "[ENCRYPTED]" + readBytes(scrambledName));
    ASSERT_TRUE(vq::scrambleFile(scrambledName, &plainName, "", 2));
    EXPECT_NE(plainName, scrambledName);
    EXPECT_EQ(readBytes(plainName), plain);
    std::filesystem::remove(scrambledName);
    std::filesystem::remove(plainName);
}

TEST(scrambleFile, emptyFileScramblesToTheMarkerAlone)
{
    ScratchFolder dir;
    writeBytes(dir / "e", "");
    ASSERT_TRUE(vq::scrambleFile(dir / "e", nullptr, "[encrypted]", 1));
    EXPECT_EQ(readBytes(dir / "e"), "[encrypted]");
    EXPECT_FALSE(vq::scrambleFile(dir / "missing", nullptr, "[encrypted]", 1));
}
