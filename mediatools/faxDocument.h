// Fax documents: pages written into a G3/G4 fax TIFF file and read back page by page.
#pragma once

#include "mediatools/g3Coder.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace vq {

// Width codes as T.30 negotiates them: 0 A4, 1 A3, 2 B4 (anything else counts as A4).
int faxWidthOfCode(int widthCode);

// Recodes page data between MH (0), MR (1), MMR (2) and BIT (3); returns the lines converted.
long recodeFaxPage(const uint8_t* data, size_t length, int inCoding, std::vector<uint8_t>& out, int outCoding,
                   int widthCode);

// Draws the header band of a sent page: the text, ten blanks and the local date and time at
// `when`, in the default face 32 pixels high, over 39 lines, then one black line. The band is
// coded in `coding` (0 MH, 1 MR, 2 MMR) at the width of `widthCode`; MH loses the six EOLs the
// coder closes the page with, so that the page's own lines can follow. Returns 40.
int drawFaxPageHeader(const std::string& text, std::vector<uint8_t>& out, int widthCode, int coding, time_t when);

// Progress of a worker conversion: percent, the caller's value.
using FaxProgress = void (*)(int percent, void* user);

// Converts a fax TIFF into PDF with the system's tiff2pdf, run without a shell on a worker thread
// while the caller reports progress; one conversion at a time in the process. On success the
// TIFF is deleted. False when the tool cannot be started or fails.
bool tiffToPdf(const std::string& tiffPath, const std::string& pdfPath, FaxProgress progress = nullptr,
               void* user = nullptr);

class FaxDocument {
public:
    FaxDocument() = default;
    ~FaxDocument();
    FaxDocument(const FaxDocument&) = delete;
    FaxDocument& operator=(const FaxDocument&) = delete;

    // Writing: the path's extension becomes ".tif"; the pages go to a temporary file beside it
    // that replaces the document at Close.
    bool OpenForWrite(const std::string& path);
    // coding 0 MH, 1 MR, 2 MMR; the page is stored as MH when it is MH or storeAsMh is set.
    bool WritePage(const uint8_t* data, size_t length, int coding, int widthCode, bool storeAsMh, bool fine);
    // With the to-PDF flag set, closing a written ".tif" document turns it into ".pdf".
    bool Close();
    void setToPdf(bool toPdf) { toPdf_ = toPdf; }

    // Reading a fax TIFF from outside: offsets and counts are checked against the file.
    bool OpenForRead(const std::string& path);
    // The same for a document already in memory. A document whose directories loop back is
    // refused.
    bool OpenForReadBytes(std::vector<uint8_t> contents);
    // Why the last open for reading failed (empty when it did not or the file was not read).
    const std::string& error() const { return error_; }
    // The next page's data recoded to MH (0 when there is none or its coding is not a fax
    // coding), with its coding (always MH), width code, lines and width.
    size_t ReadPage(std::vector<uint8_t>& data, int& coding, int& widthCode, long& lines, int& width);
    bool HasMorePages() const;

    const std::string& path() const { return path_; }
    int pageCount() const { return pages_; }

    static constexpr int kMaxDirectories = 10000;
    static constexpr size_t kMaxFileSize = 256u << 20;

private:
    bool writeBytes(const void* p, size_t n);

    std::string path_, tempPath_;
    FILE* file_ = nullptr;
    bool writing_ = false;
    bool toPdf_ = false;
    uint32_t offset_ = 0;
    int pages_ = 0;
    std::vector<uint8_t> contents_;  // the document being read
    std::string error_;
    uint32_t nextDirectory_ = 0;
    int directoriesRead_ = 0;
};

}  // namespace vq
