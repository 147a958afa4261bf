// The fax page and document object: header bands of sent pages, recoding between the fax
// codings, and documents written to or read from fax TIFF files (PDF through the system tools).
#pragma once

#include "mediatools/faxDocument.h"
#include "mediatools/ghostscriptBinding.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class FaxConverter {
public:
    FaxConverter() = default;
    ~FaxConverter();
    FaxConverter(const FaxConverter&) = delete;
    FaxConverter& operator=(const FaxConverter&) = delete;

    // Renders the band "text          date time" in the page's coding and width into destination
    // (replacing its contents); 40, the band's lines.
    int DrawPageHeader(const std::string& text, std::vector<uint8_t>& destination, int widthCode, int coding);
    // Codings: 0 MH, 1 MR, 2 MMR, 3 BIT. The lines converted; 0 when nothing could be converted.
    long RecodePage(const uint8_t* data, size_t length, int inCoding, std::vector<uint8_t>& out, int outCoding,
                    int widthCode);
    // Recodes to MH; with replace set and a coding other than MH the data becomes the MH result.
    long RecodePageInPlace(std::vector<uint8_t>& data, int inCoding, int widthCode, bool replace);

    bool OpenForWrite(const std::string& path);
    bool WritePage(const uint8_t* data, size_t length, int coding, int widthCode, bool storeAsMh, bool fine);
    bool Close();

    // A ".pdf" document (any letter case) is first rendered into a fax TIFF by Ghostscript at 200
    // dots per inch; the rendering is read and removed.
    bool OpenForRead(const std::string& path);
    size_t ReadPage(std::vector<uint8_t>& data, int& coding, int& widthCode, long& lines, int& width);
    bool HasMorePages() const;
    // Why the last open for reading failed (a document whose directories loop back, ...).
    std::string openError() const;

    void setToPdf(bool toPdf);
    void setProgress(FaxProgress callback, void* user);
    void setRenderCallbacks(FaxCallback start, FaxCallback end);
    // True while an open for reading is in progress (a document being rendered).
    bool isOpening() const { return opening_; }
    int pageCount() const;
    const std::string& path() const { return document_.path(); }

private:
    mutable std::recursive_mutex lock_;
    std::atomic<bool> opening_{false};
    FaxCallback start_ = nullptr, end_ = nullptr;
    FaxProgress progress_ = nullptr;
    void* user_ = nullptr;
    bool toPdf_ = false;
    FaxDocument document_;
};

// Hands the header band and the line fill to the fax senders of the media engine.
void registerFaxPageServices();

} // namespace vq
