#pragma once
// File names, file content and file-system wrappers, resources and process start of the
// utility library. Paths may use '\' or '/' as separator; paths this code builds use '/'.
#include "core/util/systemLibrary.h"

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vq {

// --- file names ---
// The text after the last '\' or '/' (the whole text when there is none).
std::string getFileName(const std::string& path);
std::string getBaseName(const std::string& path);
// Cut at the first '"', then at the last '\' or '/'; "." when nothing is left.
std::string getDirectory(const std::string& path);
// The path without its folder (and the one separator after it); trailing blanks and '"' removed.
std::string stripDirectory(const std::string& path);
// Cut at the first '.'.
std::string stripExtension(const std::string& name);
std::string getFileExtension(const std::string& path);
// The text after the last '.', cut at the first '?', ';', '=' or '/'; empty without a '.'.
std::string extractExtension(const std::string& path);
// Replaces the text after the last '.' (a leading '.' of extension is dropped), or appends one.
void setFileExtension(std::string& path, const std::string& extension);
// Inserts text before the last '.'; false (output untouched) when there is no '.'.
bool insertBeforeExtension(const std::string& name, const std::string& text, std::string& output);
// Mode 1: folder/base + character + "." + extension (no character when it is 0); other modes:
// folder/base without its last character + "." + extension. The extension defaults to "exe".
std::string fileNameWithSuffixChar(const std::string& path, char character, int mode);
// Inserts before every '.' of the file name the local time stamp "%m%d%y-%H%M%Ss%03d"
// (stampFlag 1) or the number as "%04d"; appends it when the name has no '.'.
std::string makeStampedFileName(const std::string& path, int stampFlag, int number);
// The folder, one '/' unless it is empty or ends with a separator, then the name.
std::string joinPath(const std::string& folder, const std::string& name);

// --- file content and file-system wrappers ---
// Size in bytes (at most 0xffffffff); 0 when the file cannot be opened for reading.
uint32_t getFileSize(const std::string& path);
bool isNonEmptyFile(const std::string& path);
uint16_t readLe16(FILE* file);
uint32_t readLe32(FILE* file);
uint32_t readLe64Low(FILE* file);
void writeLe16(FILE* file, uint16_t value);
void writeLe32(FILE* file, uint32_t value);
void writeLe64(FILE* file, uint32_t value);
// Reads up to count bytes into buffer (which holds count + 1) and ends them with a zero byte.
bool readBytesText(FILE* file, char* buffer, size_t count);
bool writeBytes(FILE* file, const void* data, size_t count);
// Copies, replacing the target. The copy goes through a temporary file beside the target, so a
// failed copy leaves the target untouched. 1 when copied, 0 on failure.
int copyFileOverwrite(const std::string& source, const std::string& target);
// As above; with failIfExists an existing target makes it fail. Nonzero when copied.
int copyFileChecked(const std::string& source, const std::string& target, bool failIfExists);
// Byte-exact copy; true only when every byte was copied.
bool copyFileBytes(const std::string& source, const std::string& target);
// Nonzero when the deletion FAILED, 0 when it succeeded.
int deleteFile(const std::string& path);
// Nonzero when the folder was created (one level only; an existing folder gives 0).
int createDirectory(const std::string& path);
bool removeDirectory(const std::string& path);
// Searches folder/name (name may hold wildcards), then every sub-folder depth first; output
// gets folder/<found name>.
bool findFileInTree(const std::string& folder, const std::string& name, std::string& output);

// --- resources of the program ---
// The program's embedded data files are registered under a numeric id and a type text
// ("BINARY" ...) by the code that embeds them; the module argument names the program itself.
void registerResource(int id, const std::string& type, std::span<const uint8_t> data);
uint32_t getResourceSize(moduleHandle module, int id, const std::string& type);
// Copies the resource into buffer (resized to hold it) and stores its size; false when missing.
bool loadResourceData(moduleHandle module, int id, const std::string& type,
                      std::vector<uint8_t>& buffer, uint32_t& size);
// Writes the resource to path (its folder is created, one level). With overwrite clear an
// existing file is kept (false), unless replaceWhenSizeDiffers is set and its size differs.
// The file is replaced atomically; false when the resource is missing or cannot be written.
bool extractResourceFile(moduleHandle module, int id, const std::string& type,
                         const std::string& path, std::vector<uint8_t>& buffer, bool overwrite,
                         bool replaceWhenSizeDiffers);

// --- processes ---
// Opens a file: an executable file runs with the parameters (split into words, no shell) in the
// given folder; anything else is handed to the desktop's opener (xdg-open). Returns the process
// id, which the caller closes with closeProcessHandle, or 0 when nothing was started. The owner
// window and the show mode have no meaning here.
pid_t shellExecute(void* ownerWindow, const std::string& verb, const std::string& file,
                   const std::string& parameters, const std::string& folder, int showMode);
// Lets go of a started process; it is reaped in the background once it ends.
void closeProcessHandle(pid_t process);

} // namespace vq
