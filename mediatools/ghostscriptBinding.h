// Ghostscript, loaded by name while the program runs: renders a document with the arguments a
// command line would take.
#pragma once

#include <string>
#include <vector>

namespace vq {

// Runs one Ghostscript instance with the argument vector (the first argument is the program's
// name and is ignored by the interpreter). What the interpreter prints is dropped. True when the
// run ended without an error; false when the library is missing or the run failed.
bool ghostscriptRun(const std::vector<std::string>& arguments);

// Process-wide progress of a worker conversion: (percent, the caller's value).
using FaxProgress = void (*)(int percent, void* user);
using FaxCallback = void (*)();

// Renders a document (PostScript or PDF) into a G3 fax TIFF of A4 pages at the resolution on a
// worker thread, one rendering at a time in the process, while the caller reports a moving
// progress value every 100 ms. start runs before, end after the rendering. True once the worker
// has ended; a failed rendering shows up as a missing or empty TIFF.
bool ghostscriptToFaxTiff(const std::string& document, const std::string& tiffPath, int dotsPerInch,
                          FaxProgress progress = nullptr, void* user = nullptr, FaxCallback start = nullptr,
                          FaxCallback end = nullptr);

} // namespace vq
