#pragma once
// File helpers of the utility library: unique names, the user's folders, whole-file checks and
// conversions, text files as sets of lines, a simple archive of named files, whole-file zlib
// compression, a byte-shifting scrambler and the protection of finished recordings as ".aes"
// files.
//
// Archive record (no header, no trailer): name length (4 bytes little-endian, at most 1023),
// the name, content length (4 bytes little-endian, 0 for a file that could not be opened), the
// content.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vq {

// Base, a number (time plus process clock) and the extension ("%s%d%s" when the extension starts
// with '.', else "%s%d.%s"); with the flag the name is placed in the private temporary folder.
std::string& makeUniqueFileName(const std::string& base, const std::string& extension,
                                std::string& output, bool inTempFolder);
// The private temporary folder, ending with '/'.
std::string& getTempPath(std::string& output);
std::string& getProfileFolder(std::string& output, bool trailingSeparator);
// The user's application-data folder (~/.config); false when it does not exist.
bool appDataFolder(std::string& output);
// The folder that holds the users' home folders; stores the length with its terminator.
int getProfilesDirectory(std::string& output, uint32_t* size);
// File-name parts equal without regard to letter case.
bool sameFileName(const std::string& a, const std::string& b);

bool appendFile(const std::string& path, const void* data, size_t count);
bool fileExists(const std::string& path);
bool fileReadable(const std::string& path);
// False when the file cannot be opened or holds a byte from 33-47, 58-64, 71-96 or 103-122.
bool isHexFile(const std::string& path);
// Sum of the bytes as signed 8-bit values over whole 32 KB blocks until at least minimum bytes
// were summed or the file ended; 0 when the file cannot be opened.
int32_t fileByteChecksum(const std::string& path, uint32_t minimum);
bool base64FromFile(const std::string& path, std::string& output);
bool base64ToFile(const std::string& text, const std::string& path);
void compressFile(const std::string& source, const std::string& target);
int decompressFile(const std::string& source, const std::string& target);
// Adds the shift value (mod 256) to every byte; the file is replaced only when the whole new
// content was written.
bool byteShiftFile(const std::string& path, int shift);
// Replaces a finished recording by "<name>.aes" (hex text of its AES form under the file key of
// aesFileKeyText()); the recording stays when that file cannot be made.
void encryptFileToAes(const std::string& path);

// Lines compared without regard to letter case.
bool fileHasLine(const std::string& path, const std::string& line);
bool fileRemoveLine(const std::string& path, const std::string& line);
bool fileSetLine(const std::string& path, const std::string& line);

// One record per blank-separated name of every line of the list; the file read is the prefix
// followed directly by the name.
bool bundleFromList(const std::string& folderPrefix, const std::string& listPath,
                    const std::string& archivePath);
bool appendFileRecord(const std::string& archivePath, const std::string& filePath);
// Writes the records' files below the current folder. Names that are absolute, carry a drive
// letter or a ".." part, are longer than 1023 bytes, or lead through a symbolic link are skipped
// with their content; folders are not created. True when at least one file was written.
bool extractFileRecords(const std::string& archivePath);

} // namespace vq
