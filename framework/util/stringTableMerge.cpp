/*
 * Copies one string table line by line and adds to its entries a matching line looked up in a
 * second table. The result goes to a temporary file that is renamed over the output path only when
 * every write, the flush, the sync and the close succeeded. If the second table cannot be opened,
 * the base table is copied without insertions.
 */
#include "framework/util/stringTableMerge.h"

#include "framework/util/textFields.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vq {

namespace {

bool beginsWithNoCase(const std::string& line, const char* prefix)
{
    return strCompareNoCaseN(line.c_str(), prefix, std::char_traits<char>::length(prefix)) == 0;
}

// The line to insert after the entry's opening line, or empty.
std::string findInsertion(FILE* second, const std::string& opening, const std::string& text)
{
    // Each lookup starts from the top, so the two tables may list their entries in different
    // orders, at the price of a scan per entry.
    std::rewind(second);
    std::string line;
    while (readLine(second, line, false, true, true)) {
        if (!beginsWithNoCase(line, "<string id=") || strCompareNoCase(line.c_str(), opening.c_str()) != 0)
            continue;
        // Only the first entry with this opening line is searched. Its closing line ends the
        // search, so a match in a later entry is not taken.
        while (readLine(second, line, false, true, true)) {
            if (beginsWithNoCase(line, "</string"))
                return std::string();
            if (strFindNoCase(line.c_str(), text.c_str(), false))
                return line;
        }
        return std::string();
    }
    return std::string();
}

} // namespace

bool mergeStringTable(const std::string& basePath, const std::string& secondPath, const std::string& outputPath,
                      const std::string& text)
{
    FILE* base = std::fopen(basePath.c_str(), "rb");
    if (!base)
        return false;
    // The temporary file sits beside the output, on the same file system, which rename needs.
    // mkstemp replaces the X characters in place with the name it chose.
    std::string temporary = outputPath + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    // mkstemp creates the file for its owner alone; this lets other users read the result.
    if (fd >= 0)
        fchmod(fd, 0644);
    FILE* output = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!output) {
        // Once fdopen succeeds, the stream owns the descriptor and fclose closes it. It is closed
        // by hand only when no stream was made.
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
        }
        std::fclose(base);
        return false;
    }
    FILE* second = std::fopen(secondPath.c_str(), "rb");
    std::string line;
    bool written = true;
    while (readLine(base, line, false, true, true)) {
        written = written && std::fprintf(output, "%s\r\n", line.c_str()) >= 0;
        if (second && beginsWithNoCase(line, "<string id=")) {
            const std::string insertion = findInsertion(second, line, text);
            if (!insertion.empty())
                written = written && std::fprintf(output, "%s\r\n", insertion.c_str()) >= 0;
        }
    }
    if (second)
        std::fclose(second);
    std::fclose(base);
    // In these steps the call stands before "&& written", so the flush, sync and close run even
    // after an earlier failure and the stream is not leaked.
    written = std::fflush(output) == 0 && written;
    written = ::fsync(fileno(output)) == 0 && written;
    written = std::fclose(output) == 0 && written;
    if (!written || std::rename(temporary.c_str(), outputPath.c_str()) != 0)
        ::unlink(temporary.c_str());
    return false;
}

} // namespace vq
