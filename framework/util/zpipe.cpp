#include "framework/util/zpipe.h"

#include <cstdio>
#include <memory>
#include <zlib.h>

namespace vq {

namespace {
constexpr size_t kChunk = 16384;

struct FileCloser
{
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

int deflateStream(FILE* source, FILE* dest)
{
    z_stream strm{};
    if (int ret = deflateInit(&strm, Z_DEFAULT_COMPRESSION); ret != Z_OK)
        return ret;
    unsigned char in[kChunk];
    unsigned char out[kChunk];
    int flush = Z_NO_FLUSH;
    do {
        strm.avail_in = uInt(std::fread(in, 1, kChunk, source));
        if (std::ferror(source)) {
            deflateEnd(&strm);
            return Z_ERRNO;
        }
        flush = std::feof(source) ? Z_FINISH : Z_NO_FLUSH;
        strm.next_in = in;
        do {
            strm.avail_out = kChunk;
            strm.next_out = out;
            deflate(&strm, flush);
            size_t have = kChunk - strm.avail_out;
            if (std::fwrite(out, 1, have, dest) != have || std::ferror(dest)) {
                deflateEnd(&strm);
                return Z_ERRNO;
            }
        } while (strm.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&strm);
    return Z_OK;
}

int inflateStream(FILE* source, FILE* dest)
{
    z_stream strm{};
    if (int ret = inflateInit(&strm); ret != Z_OK)
        return ret;
    unsigned char in[kChunk];
    unsigned char out[kChunk];
    int ret = Z_OK;
    do {
        strm.avail_in = uInt(std::fread(in, 1, kChunk, source));
        if (std::ferror(source)) {
            inflateEnd(&strm);
            return Z_ERRNO;
        }
        if (strm.avail_in == 0)
            break;
        strm.next_in = in;
        do {
            strm.avail_out = kChunk;
            strm.next_out = out;
            ret = inflate(&strm, Z_NO_FLUSH);
            if (ret == Z_NEED_DICT)
                ret = Z_DATA_ERROR;
            if (ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR) {
                inflateEnd(&strm);
                return ret;
            }
            size_t have = kChunk - strm.avail_out;
            if (std::fwrite(out, 1, have, dest) != have || std::ferror(dest)) {
                inflateEnd(&strm);
                return Z_ERRNO;
            }
        } while (strm.avail_out == 0);
    } while (ret != Z_STREAM_END);
    inflateEnd(&strm);
    return ret == Z_STREAM_END ? Z_OK : Z_DATA_ERROR;
}
} // namespace

int zpipeFile(int mode, const std::string& input, const std::string& output)
{
    File in(std::fopen(input.c_str(), "rb"));
    if (!in)
        return -1;
    File out(std::fopen(output.c_str(), "wb"));
    if (!out)
        return -1;
    int ret = Z_STREAM_ERROR;
    if (mode == 0)
        ret = deflateStream(in.get(), out.get());
    else if (mode == 1)
        ret = inflateStream(in.get(), out.get());
    if (std::fclose(out.release()) != 0 && ret == Z_OK)
        ret = Z_ERRNO;
    return ret;
}

} // namespace vq
