// Feeds arbitrary text as a project file to the project model, then saves what it read and
// reads that back: the second reading must give the same entries.
#include "controller/vyxProject.h"
#include "core/util/files.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vq::vyxProject project;
    if (!project.loadText("fuzz.prj", text)) return 0;
    while (project.addNextPendingConfiguration()) {
    }
    static const std::string path = [] {
        std::string p = vq::makeTempFileName();
        return p.empty() ? std::string("/tmp/vq-fuzz-project.prj") : p;
    }();
    // The file goes when the fuzzer ends (registered after the name, so it runs before the name's
    // destructor).
    static const bool removedAtExit = std::atexit([] { ::unlink(path.c_str()); }) == 0;
    (void)removedAtExit;
    if (!project.save(path)) return 0;
    vq::vyxProject back;
    if (!back.load(path)) abort();
    while (back.addNextPendingConfiguration()) {
    }
    if (back.getScripts().size() != project.getScripts().size()) abort();
    if (back.getConfigurations().size() != project.getConfigurations().size()) abort();
    return 0;
}
