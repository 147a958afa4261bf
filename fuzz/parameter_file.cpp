// Parameter files of any content are loaded (plain, scrambled or hex-AES, with and without kept
// extra lines), saved and loaded again: the numbers must survive the round trip, and every
// temporary file made on the way must be gone once the file object is.
#include "framework/ConfigurationFile.h"
#include "framework/util/registry.h"

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string base;  // the fuzzer's own folder; the private temporary folder lies inside it

struct variables {
    int8_t small = 0;
    uint8_t star = 0;
    int16_t medium = 0;
    int32_t large = 0;
    int32_t other = 0;
    uint8_t flag = 0;
    std::string text;
    int32_t hidden = 0;
    int32_t zero = 0;
};

void describe(vq::ConfigurationFile& c, variables& v)
{
    c.Init(12);
    c.AddParameter("Small", vq::CONFIG_INT8, &v.small, &v.star, false, false, false);
    c.AddParameter("medium", vq::CONFIG_INT16, &v.medium, nullptr, false, false, false);
    c.AddParameter("Large", vq::CONFIG_INT32, &v.large, nullptr, false, false, false);
    c.AddParameter("large_other", vq::CONFIG_INT32B, &v.other, nullptr, false, false, false);
    c.AddParameter("Flag", vq::CONFIG_BOOL, &v.flag, nullptr, false, false, false);
    c.AddParameter("Text", vq::CONFIG_TEXT, &v.text, nullptr, false, false, false);
    c.AddParameter("Hidden", vq::CONFIG_INT32, &v.hidden, nullptr, true, true, false);
    c.AddParameter("Zero", vq::CONFIG_INT32, &v.zero, nullptr, false, false, true);
    // A fixed key, so that the seeds hold a hex-AES file that deciphers.
    c.SetKey("AAECAwQFBgcICQoLDA0ODw==");
}

bool emptyFolder(const std::string& folder)
{
    DIR* d = opendir(folder.c_str());
    if (!d)
        return true;
    bool empty = true;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            empty = false;
    closedir(d);
    return empty;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vq-fuzz-param-XXXXXX";
    if (!mkdtemp(pattern.data()))
        std::abort();
    base = pattern;
    setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    vq::setRegistryFilePath(base + "/registry.conf");
    std::atexit([] { std::string command = "rm -rf '" + base + "'"; if (std::system(command.c_str())) {} });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string input = base + "/input.cfg";
    const std::string saved = base + "/saved.cfg";
    FILE* f = std::fopen(input.c_str(), "wb");
    if (!f)
        std::abort();
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    {
        variables v, w;
        vq::ConfigurationFile c, d;
        describe(c, v);
        describe(d, w);
        c.SetExtraLinesFile(data[0] & 1);
        c.SetDescription((data[0] & 2) ? "Fuzzed settings" : "");
        bool nothing = false;
        c.Load(input, &nothing);
        if (!c.Save(saved, true, data[0] & 4))
            std::abort();
        if (!d.Load(saved, &nothing))
            std::abort();
        if (w.small != v.small || w.medium != v.medium || w.large != v.large || w.other != v.other ||
            w.flag != v.flag || w.hidden != v.hidden || w.zero != v.zero || w.star != v.star) {
            std::fprintf(stderr, "numbers changed in the round trip\n");
            std::abort();
        }
    }
    if (!emptyFolder(base + "/velotra-quillmar")) {
        std::fprintf(stderr, "temporary files left behind\n");
        std::abort();
    }
    std::remove(saved.c_str());
    return 0;
}
