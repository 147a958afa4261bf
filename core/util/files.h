#pragma once
// File helpers shared by the controller and the agent: temporary names, copies, sizes,
// whole-file reading, folder listing, creating a file with its folders, and bundle files.
//
// Paths may use '\' or '/' as separator; on disk '/' is used. Names inside a bundle keep
// the separator they were listed with.
//
// Bundle file: records with no header or trailer, each
//   name length (4 bytes LE, 1..1023), name, content length (4 bytes LE), content;
// it ends at the end of the file or at a record with an empty name.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vq {

// The path with every '\' turned into '/'.
std::string toDiskPath(std::string path);

// The private temporary folder with a trailing '/'; empty when there is none.
std::string getTempFolder();
// A fresh name "<temp folder>/temp<number>.tmp". The name is reserved by creating the empty
// file exclusively, so two callers never get the same name. Empty on failure.
std::string makeTempFileName();
// Opens the path; when that fails, the same name inside the temporary folder.
FILE* openFileOrTemp(const char* path, const char* mode);
// The path when it can be opened for reading, otherwise the same name in the temporary folder.
std::string resolveFileOrTemp(const std::string& path);

// The folder part of a path: the text before the last '/' or '\' ("." when there is none, "/"
// for a name right below the root).
std::string parentFolder(std::string_view path);

// Replaces target by a copy of source: the copy goes to a temporary file beside the target
// and is renamed over it only when every byte was written, so a failed copy leaves the old
// target as it was. With noReplace an existing target is left alone and the copy fails.
// True only when the copy is complete.
bool replaceFileWithCopy(const std::string& source, const std::string& target,
                         bool noReplace = false);
// Creates an empty file beside target (same folder, exclusive, the mode less the umask) for
// a rewrite that ends with rename(); its path goes to tempPath. -1 on failure.
int createSiblingTempFile(const std::string& target, std::string& tempPath, mode_t mode = 0666);

// The one way files are replaced atomically: a new file beside the target (see
// createSiblingTempFile), written through file() and moved over the target by commit(); dropped
// (and removed) when no commit is reached. An existing target's permission bits are kept; a new
// target gets newFileMode less the umask. A '\' in the target is taken as a separator.
class ReplacementFile
{
public:
    explicit ReplacementFile(const std::string& target, mode_t newFileMode = 0600);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    FILE* file() const { return file_; }
    // The file being written, beside the target, until commit.
    const std::string& temporaryPath() const { return temp_; }
    // Flushes, syncs and renames over the target; false (target untouched) on any failure.
    bool commit();
    // As commit, but fails (errno EEXIST) instead of replacing a target that exists by then.
    bool commitNoReplace();

private:
    bool finish(bool replace);

    std::string target_;
    std::string temp_;
    FILE* file_ = nullptr;
};

// Byte-exact copy; true only when the whole source was copied (see replaceFileWithCopy).
bool copyFile(const std::string& source, const std::string& target);
// Size in bytes; 0 when the file cannot be opened.
uint64_t fileSize(const char* path);
// The file read in 1024-byte blocks, each appended up to its first zero byte (text files);
// empty when the file cannot be opened.
std::string readWholeFile(const std::string& path);
// Appends the bare name of every entry that matches the pattern (a path whose last part may
// hold wildcards), except "." and "..". False when nothing at all matches.
bool listDirectory(const std::string& pattern, std::vector<std::string>& names);
// Creates the folders of the path one by one, then opens it for binary writing (null on failure).
FILE* createFileWithFolders(const std::string& path);

// Writes the listed files of sourceFolder into a bundle. Without useGivenPath the bundle goes
// to a fresh temporary name, which is returned in bundlePath. A missing file is recorded with
// length 0. False when the bundle cannot be written or a name is empty or longer than 1023
// bytes, or a file does not fit the 32-bit length.
bool bundleFiles(std::string& bundlePath, const std::string& sourceFolder,
                 const std::vector<std::string>& names, bool useGivenPath);
// Unpacks a bundle into targetFolder and appends the name of every file written. The first
// name that contains match (when match is not empty) is replaced by replacement. A bundle in
// which any name is absolute, has a drive letter or a ".." part, or is longer than 1023 bytes
// is refused as a whole: nothing is written and the result is false. False also when the
// bundle cannot be opened; a bundle cut short yields the records read so far and true.
bool unbundleFiles(const std::string& bundlePath, const std::string& targetFolder,
                   std::vector<std::string>& names, const std::string& match,
                   const std::string& replacement);

} // namespace vq
