// The G3 fax image coder: one fax page image converted between the T.4 one- and two-dimensional
// codings (MH, MR), T.6 (MMR), a plain bitmap (BIT) and one-bit PCX. Every conversion keeps its
// working state in the call, so conversions may overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vq {

class loggingIf;

enum class FaxForm { MH = 0, MR = 1, MMR = 2, BIT = 3, PCX = 4 };

// Page widths in pixels.
constexpr int kFaxWidthA4 = 1728;
constexpr int kFaxWidthB4 = 2048;
constexpr int kFaxWidthA3 = 2432;

struct FaxCodingOptions {
    int width = kFaxWidthA4;
    bool lsbFirst = false;   // bit order of input and output bytes
    bool fine = false;       // fine resolution input: MR output uses K = 4, PCX output writes each line once
};

struct FaxConversion {
    long lines = 0;            // lines converted, error lines included
    long errorLines = 0;       // lines replaced by the line before them
    long firstErrorLine = 0;   // 1-based; 0 when no line was in error
    std::vector<std::string> messages;  // what the conversion reported, in order
};

// Parses a form name ("MH", "mr", ...); false when it is none of the five.
bool parseFaxForm(const std::string& name, FaxForm& form);

// Converts the page in `input` from one form to another, appending the result to `output`.
FaxConversion convertFaxPage(FaxForm inForm, const uint8_t* input, size_t size, FaxForm outForm,
                             std::vector<uint8_t>& output, const FaxCodingOptions& options);

// The command-line shape: argv[0] ignored; input form, input file, output form, output file, then
// the options "-w<A4|B4|A3>", "-b<M|L>", "-f" and "-h". `result` is the number of lines converted,
// or -1 for bad arguments or a file error; `exitStatus` is what the tool program ends with then
// (0 after the usage text, 1 for the PCX rules and file errors). `message` holds the usage text,
// the error or the conversion's reports.
struct G3cvtOutcome {
    long result = -1;
    int exitStatus = 0;
    bool showUsage = false;
    std::string message;
};
G3cvtOutcome g3cvtRun(int argc, const char* const* argv);

// The same inside the program: never ends the process; what it reports goes to the logger's log.
long g3cvt(int argc, const char* const* argv, loggingIf* logger = nullptr);

extern const char* const kG3cvtUsage;

}  // namespace vq
