#pragma once
// AES in the electronic-codebook arrangement with a Base64 key text (16, 24 or 32 key bytes),
// on buffers, files (1024-byte chunks) and hex text, and a keyless file scrambler that marks its
// output with "[encrypted]". The last block of a buffer and the last chunk of a file are filled
// up with zero bytes; no length is stored, so deciphering returns the fill as well.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

// Enciphers the bytes into the output (resized to the length rounded up to 16) and returns that
// length; 0 for no bytes or a key text that is not 16, 24 or 32 bytes of Base64.
size_t aesEncryptBuffer(std::span<const uint8_t> data, std::vector<uint8_t>& output,
                        std::string_view keyText);
// Deciphers every 16 bytes (a short last block is taken as zero-filled) and returns the length
// rounded up to 16; 0 for an unusable key text.
size_t aesDecryptBuffer(std::span<const uint8_t> data, std::vector<uint8_t>& output,
                        std::string_view keyText);
// True when the key text is usable and both files could be opened.
bool aesEncryptFile(const std::string& source, const std::string& target, std::string_view keyText);
bool aesDecryptFile(const std::string& source, const std::string& target, std::string_view keyText);
// Upper-case hex of the enciphered text; false for an empty text or an unusable key text.
bool aesEncryptToHex(std::string_view text, std::string& output, std::string_view keyText);
// The deciphered text (up to its first zero byte); false for an unusable key text.
bool aesDecryptFromHex(std::string_view hex, std::string& output, std::string_view keyText);
// Every byte as "%02X" / the hex digits back to bytes in pairs (other characters and a single
// last digit are skipped). True when both files could be opened.
bool fileToHexFile(const std::string& source, const std::string& target);
bool hexFileToFile(const std::string& source, const std::string& target);

// Mode 1 scrambles, mode 2 unscrambles (a leading "[encrypted]" of the source, in any letter
// case, is skipped). The prefix, when not empty, is written first. With an output name the
// result goes to a new file in the private temporary folder whose name is stored there;
// without one it replaces the source.
bool scrambleFile(const std::string& source, std::string* outputName, std::string_view prefix,
                  int mode);

// Setting that holds the key text of protected recordings (".aes" files) and parameter files.
constexpr const char* FILE_KEY_SETTING_KEY = "Software\\Velotra Quillmar\\Protection";
constexpr const char* FILE_KEY_SETTING_NAME = "FileKey";
// The key text from that setting (current user). When the setting is empty, 16 random bytes are
// made, stored there and used from then on. Empty when no key can be had.
std::string aesFileKeyText();

} // namespace vq
