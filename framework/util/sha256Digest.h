#pragma once
// SHA-256 of a byte stream or a file, as lower-case hexadecimal text. File transfers use it to
// tell whether the file at the far end is the same file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vq {

class sha256Digest {
public:
    sha256Digest();
    ~sha256Digest();
    sha256Digest(const sha256Digest&) = delete;
    sha256Digest& operator=(const sha256Digest&) = delete;

    void update(const void* data, size_t count);
    // The digest of everything given so far (64 hexadecimal digits); the digest then starts anew.
    std::string finish();

private:
    struct state;
    std::unique_ptr<state> s;
};

// The digest of a whole file and its size; false when the file cannot be read.
bool fileSha256(const std::string& path, std::string& digest, uint64_t& size);

// What an upload announces of a file, from one reading of it: its SHA-256, its size, the
// checksum count (two thirds of the size) and the byte checksum over that count, equal to
// fileByteChecksum(path, count). False when the file cannot be read.
bool fileUploadDigest(const std::string& path, std::string& digest, uint64_t& size, uint32_t& count,
                      uint32_t& checksum);

// True when the text is 64 hexadecimal digits.
bool isSha256Text(const std::string& text);

} // namespace vq
