#include "mediatools/faxConverter.h"

#include "framework/util/fileArchive.h"
#include "media/fax/faxPageServices.h"
#include "mediatools/faxLines.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace vq {

namespace {

bool namesPdf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (size_t at = 0; at + 4 <= name.size(); ++at)
        if (strncasecmp(name.c_str() + at, ".pdf", 4) == 0)
            return true;
    return false;
}

// An empty file of its own in the private temporary folder for the rendering, made exclusively.
std::string renderingTarget(const std::string& document)
{
    const size_t slash = document.find_last_of('/');
    std::string stem = slash == std::string::npos ? document : document.substr(slash + 1);
    const size_t dot = stem.find_last_of('.');
    if (dot != std::string::npos)
        stem.erase(dot);
    for (char& c : stem)
        if (c == '%' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    std::string folder;
    getTempPath(folder);
    std::string name = folder + stem + "-XXXXXX.tif";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    const int fd = mkstemps(buffer.data(), 4);
    if (fd < 0)
        return {};
    close(fd);
    return std::string(buffer.data());
}

int drawBand(const std::string& text, std::vector<uint8_t>& out, int widthCode, int coding)
{
    // One converter per band, as a page insertion uses it.
    FaxConverter converter;
    return converter.DrawPageHeader(text, out, widthCode, coding);
}

} // namespace

void registerFaxPageServices()
{
    faxPageServices services;
    services.drawPageHeader = drawBand;
    services.padLines = padFaxLines;
    setFaxPageServices(services);
}

FaxConverter::~FaxConverter() = default;

int FaxConverter::DrawPageHeader(const std::string& text, std::vector<uint8_t>& destination, int widthCode,
                                 int coding)
{
    return drawFaxPageHeader(text, destination, widthCode, coding, std::time(nullptr));
}

long FaxConverter::RecodePage(const uint8_t* data, size_t length, int inCoding, std::vector<uint8_t>& out,
                              int outCoding, int widthCode)
{
    return recodeFaxPage(data, length, inCoding, out, outCoding, widthCode);
}

long FaxConverter::RecodePageInPlace(std::vector<uint8_t>& data, int inCoding, int widthCode, bool replace)
{
    std::vector<uint8_t> mh;
    const long lines = recodeFaxPage(data.data(), data.size(), inCoding, mh, 0, widthCode);
    if (replace && inCoding != 0 && lines > 0)
        data = std::move(mh);
    return lines;
}

bool FaxConverter::OpenForWrite(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    document_.setToPdf(toPdf_);
    return document_.OpenForWrite(path);
}

bool FaxConverter::WritePage(const uint8_t* data, size_t length, int coding, int widthCode, bool storeAsMh,
                             bool fine)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return document_.WritePage(data, length, coding, widthCode, storeAsMh, fine);
}

bool FaxConverter::Close()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    document_.setToPdf(toPdf_);
    return document_.Close();
}

bool FaxConverter::OpenForRead(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    opening_ = true;
    bool opened = false;
    if (namesPdf(path)) {
        const std::string tiff = renderingTarget(path);
        if (!tiff.empty()) {
            ghostscriptToFaxTiff(path, tiff, 200, progress_, user_, start_, end_);
            // The document is read whole when it is opened: the rendering can go at once.
            opened = document_.OpenForRead(tiff);
            unlink(tiff.c_str());
        }
    } else {
        opened = document_.OpenForRead(path);
    }
    opening_ = false;
    return opened;
}

size_t FaxConverter::ReadPage(std::vector<uint8_t>& data, int& coding, int& widthCode, long& lines, int& width)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return document_.ReadPage(data, coding, widthCode, lines, width);
}

std::string FaxConverter::openError() const
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return document_.error();
}

bool FaxConverter::HasMorePages() const
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return document_.HasMorePages();
}

int FaxConverter::pageCount() const
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return document_.pageCount();
}

void FaxConverter::setToPdf(bool toPdf)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    toPdf_ = toPdf;
}

void FaxConverter::setProgress(FaxProgress callback, void* user)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    progress_ = callback;
    user_ = user;
}

void FaxConverter::setRenderCallbacks(FaxCallback start, FaxCallback end)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    start_ = start;
    end_ = end;
}

} // namespace vq
