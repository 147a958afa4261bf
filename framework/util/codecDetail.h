#pragma once
// Small helpers shared by the archive, cipher and settings-file code of the utility library:
// Base64, the time values used in generated names, line and field reading, file-name parts and
// a file that replaces its target atomically.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq::codec_detail {

// RFC 4648 Base64, standard alphabet, always padded.
std::string base64Encode(std::span<const uint8_t> bytes);
// Decodes up to the first character outside the alphabet; n alphabet characters give n*3/4 bytes.
std::vector<uint8_t> base64Decode(std::string_view text);

// Seconds since the epoch (64 bits) and milliseconds since the process started.
int64_t currentTime();
int32_t processClock();

// One line of at most 1023 characters, cut at its first CR or LF; false at the end of the file.
bool readTextLine(FILE* f, std::string& line);

// ASCII letters folded, no locale.
bool equalNoCase(std::string_view a, std::string_view b);

// Text after the last '/' or '\'.
std::string fileNamePart(std::string_view path);
// Folder part before the last '/' or '\' ("." when there is none).
std::string folderPart(std::string_view path);
// The text after the last '.' replaced by the extension (a leading '.' of it dropped); '.' and the
// extension appended when there is no '.'.
std::string withExtension(std::string_view path, std::string_view extension);

// A new file in the folder of its target, written through file() and moved over the target by
// commit(); dropped (and removed) when commit() is not reached. An existing target's permission
// bits are kept.
class ReplacementFile
{
public:
    explicit ReplacementFile(const std::string& target);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    FILE* file() const { return file_; }
    bool commit();

private:
    std::string target_;
    std::string temp_;
    FILE* file_ = nullptr;
};

} // namespace vq::codec_detail
