// The process-wide AES-128 service: FIPS-197's example, the openssl command line on the same
// block, key changes, and computations on two threads that each keep their key.
#include "media/aes128Service.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace vq {
namespace {

using Block = std::array<uint8_t, 16>;

Block encrypt(const Block& key, const Block& in)
{
    aes128StaticSession session;
    aes128SetStaticKey(key.data());
    Block out{};
    aes128EncryptStatic(in.data(), out.data());
    return out;
}

const Block fipsKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const Block fipsPlain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const Block fipsCipher = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

TEST(aes128Service, fipsExampleAndTheOpensslCommandAgree)
{
    EXPECT_EQ(encrypt(fipsKey, fipsPlain), fipsCipher);

    FILE* p = popen("printf '\\000\\021\\042\\063\\104\\125\\146\\167\\210\\231\\252\\273\\314\\335\\356\\377' | "
                    "openssl enc -aes-128-ecb -nopad -K 000102030405060708090a0b0c0d0e0f 2>/dev/null | od -An -tx1",
                    "r");
    if (!p)
        GTEST_SKIP() << "no shell";
    std::string text;
    char buf[256];
    while (fgets(buf, sizeof(buf), p))
        text += buf;
    if (pclose(p) != 0 || text.empty())
        GTEST_SKIP() << "openssl command not available";
    Block fromCommand{};
    unsigned v = 0;
    int n = 0, used = 0;
    for (const char* s = text.c_str(); n < 16 && sscanf(s, "%x%n", &v, &used) == 1; s += used)
        fromCommand[size_t(n++)] = static_cast<uint8_t>(v);
    ASSERT_EQ(n, 16);
    EXPECT_EQ(fromCommand, fipsCipher);
}

TEST(aes128Service, aNewKeyChangesTheResultAndTheSameKeyRepeatsIt)
{
    Block other = fipsKey;
    other[0] ^= 1;
    const Block a = encrypt(fipsKey, fipsPlain);
    const Block b = encrypt(other, fipsPlain);
    EXPECT_NE(a, b);
    Block again{};
    aes128EncryptStatic(fipsPlain.data(), again.data());
    EXPECT_EQ(again, b);
    EXPECT_EQ(encrypt(fipsKey, fipsPlain), a);
}

TEST(aes128Service, computationsOnTwoThreadsEachKeepTheirKey)
{
    Block keyA = fipsKey, keyB = fipsKey;
    keyB[15] = 0xEE;
    const Block expectA = encrypt(keyA, fipsPlain), expectB = encrypt(keyB, fipsPlain);
    std::vector<int> wrong(2, 0);
    auto run = [&](int who, const Block& key, const Block& expect) {
        for (int i = 0; i < 2000; ++i) {
            aes128StaticSession session;
            aes128SetStaticKey(key.data());
            for (int k = 0; k < 3; ++k) {
                Block out{};
                aes128EncryptStatic(fipsPlain.data(), out.data());
                wrong[size_t(who)] += out != expect;
            }
        }
    };
    std::thread a(run, 0, keyA, expectA), b(run, 1, keyB, expectB);
    a.join();
    b.join();
    EXPECT_EQ(wrong, (std::vector<int>{0, 0}));
}

} // namespace
} // namespace vq
