// The fax image coder as a command-line tool, for tests, fuzz seeds and benchmarks.
#include "mediatools/g3Coder.h"

#include <cstdio>

int main(int argc, char** argv) {
    const vq::G3cvtOutcome o = vq::g3cvtRun(argc, argv);
    if (o.result < 0) {
        std::fputs(o.message.c_str(), o.showUsage ? stdout : stderr);
        return o.exitStatus;
    }
    if (!o.message.empty()) std::fputs(o.message.c_str(), stdout);
    return 0;
}
