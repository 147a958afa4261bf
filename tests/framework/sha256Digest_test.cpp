// The digest and checksum an upload announces: one reading gives what sha256sum and the byte
// checksum over two thirds of the file give.
#include "common/tempFolder.h"

#include "framework/util/fileArchive.h"
#include "framework/util/sha256Digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace vq::test {
namespace {

std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[256];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
        pclose(p);
    }
    return out;
}

TEST(uploadDigest, matchesSha256sumAndTheByteChecksum) {
    tempDir dir;
    std::mt19937 random(11);
    for (size_t size : {size_t(0), size_t(1), size_t(17), size_t(32767), size_t(32768), size_t(49153), size_t(49154),
                        size_t(100000), size_t(3000000)}) {
        std::string data(size, '\0');
        for (char& c : data) c = char(random());
        const std::string path = dir / ("f" + std::to_string(size));
        writeFile(path, data);
        std::string digest;
        uint64_t read = 0;
        uint32_t count = 0, checksum = 0;
        ASSERT_TRUE(fileUploadDigest(path, digest, read, count, checksum)) << size;
        EXPECT_EQ(read, size);
        EXPECT_EQ(count, uint32_t(size * 2 / 3));
        EXPECT_EQ(checksum, uint32_t(fileByteChecksum(path, count))) << size;
        EXPECT_EQ(digest, commandOutput("sha256sum '" + path + "'").substr(0, 64)) << size;
        EXPECT_TRUE(isSha256Text(digest));
    }
    std::string digest;
    uint64_t read;
    uint32_t count, checksum;
    EXPECT_FALSE(fileUploadDigest(dir / "missing", digest, read, count, checksum));
    EXPECT_FALSE(isSha256Text(std::string(63, 'a')));
    EXPECT_FALSE(isSha256Text(std::string(63, 'a') + "g"));
}

} // namespace
} // namespace vq::test
