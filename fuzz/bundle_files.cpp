// Bundle files (unbundleFiles) and file archives (extractFileRecords) of any content are
// unpacked into a fresh folder below the fuzzer's own temporary folder. Every file written must
// lie inside that folder, and nothing may appear beside it; the folder is removed after each run.
// The first byte chooses the reader (bit 0) and, for bundles, whether a name is replaced (bit 1).
#include "core/util/files.h"
#include "framework/util/fileArchive.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string base;   // the fuzzer's own temporary folder, resolved

int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

void removeTree(const std::string& path)
{
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Every regular file below the folder; symbolic links and other special entries are faults.
void checkTree(const std::string& folder)
{
    DIR* d = opendir(folder.c_str());
    if (!d) std::abort();
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string path = folder + "/" + n;
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0) std::abort();
        if (S_ISDIR(st.st_mode))
            checkTree(path);
        else if (!S_ISREG(st.st_mode))
            std::abort();
    }
    closedir(d);
}

// The folder holds exactly the named entries.
void checkOnly(const std::string& folder, const std::vector<std::string>& expected)
{
    DIR* d = opendir(folder.c_str());
    if (!d) std::abort();
    size_t count = 0;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        bool known = false;
        for (const auto& x : expected) known = known || x == n;
        if (!known) {
            std::fprintf(stderr, "unexpected entry %s/%s\n", folder.c_str(), n.c_str());
            std::abort();
        }
        ++count;
    }
    closedir(d);
    if (count > expected.size()) std::abort();
}

// A name reported as written resolves inside the target folder.
void checkInside(const std::string& target, const std::string& name)
{
    std::string disk = target + "/" + vq::toDiskPath(name);
    char resolved[PATH_MAX];
    if (!realpath(disk.c_str(), resolved)) return;   // a later record may have made it a folder's part
    std::string r = resolved;
    if (r.compare(0, target.size() + 1, target + "/") != 0) {
        std::fprintf(stderr, "%s resolves outside %s\n", name.c_str(), target.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vq-fuzz-bundle-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) std::abort();
    char resolved[PATH_MAX];
    if (!realpath(name.data(), resolved)) std::abort();
    base = resolved;
    // The folder goes when the fuzzer ends.
    std::atexit([] { removeTree(base); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const std::string work = base + "/run";
    const std::string target = work + "/target";
    const std::string input = work + "/input.bin";
    if (mkdir(work.c_str(), 0700) != 0 || mkdir(target.c_str(), 0700) != 0) std::abort();
    FILE* f = std::fopen(input.c_str(), "wb");
    if (!f) std::abort();
    if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1) std::abort();
    std::fclose(f);

    if (data[0] & 1) {
        // Archives are written below the current folder.
        int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (back < 0 || chdir(target.c_str()) != 0) std::abort();
        vq::extractFileRecords(input);
        if (fchdir(back) != 0) std::abort();
        close(back);
    } else {
        std::vector<std::string> names;
        const bool replace = data[0] & 2;
        vq::unbundleFiles(input, target, names, replace ? "a" : "", replace ? "sub/b.txt" : "");
        for (const auto& n : names) checkInside(target, n);
    }
    checkTree(target);
    checkOnly(work, {"target", "input.bin"});
    checkOnly(base, {"run"});
    removeTree(work);
    return 0;
}
