#include "media/DTMFEngine.h"
#include "media/RTPStack.h"

#include "core/util/platform.h"

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace vq {

namespace {

constexpr int digitSamples = 2400;   // 300 ms at 8000 Hz
constexpr int pauseSamples = 800;    // 100 ms

bool writeAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

bool appendUlaw(int fd, const int16_t* samples, int count)
{
    std::vector<uint8_t> coded(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        coded[size_t(i)] = linearToUlaw(samples[i]);
    return writeAll(fd, coded.data(), coded.size());
}

} // namespace

bool writeDigitPrefix(const char* path, long long number, int digits)
{
    if (!path)
        return false;
    FILE* in = std::fopen(path, "rb");
    if (!in)
        return false;
    std::vector<uint8_t> original;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        original.insert(original.end(), chunk, chunk + n);
    const bool readFailed = std::ferror(in) != 0;
    std::fclose(in);
    if (readFailed)
        return false;

    const std::string folder = privateTempFolder();
    if (folder.empty())
        return false;
    std::string name = folder + "/auxXXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0)
        return false;

    DTMFEngine generator(256, 8000);
    std::vector<int16_t> samples(digitSamples);
    const std::vector<int16_t> silence(pauseSamples, 0);
    bool ok = true;
    for (int position = digits; ok && position >= 1; --position) {
        long long power = 1;
        for (int i = 1; i < position; ++i)
            power *= 10;
        const long long digit = number / power;
        number -= digit * power;
        const char key = digit >= 0 && digit <= 9 ? char('0' + digit) : '\0';
        generator.GenerateDigit(key, samples.data(), digitSamples, 1, true);
        ok = appendUlaw(fd, samples.data(), digitSamples) && appendUlaw(fd, silence.data(), pauseSamples);
    }
    ok = ok && writeAll(fd, original.data(), original.size());

    // The result goes over the file only once it stands whole; a copy that fails on the way puts
    // the file's own bytes back.
    if (ok) {
        FILE* out = std::fopen(path, "wb");
        bool copied = out != nullptr && lseek(fd, 0, SEEK_SET) == 0;
        while (copied) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0) {
                copied = got == 0;
                break;
            }
            copied = std::fwrite(chunk, 1, size_t(got), out) == size_t(got);
        }
        if (out)
            copied = (std::fclose(out) == 0) && copied;
        if (!copied && out) {
            if (FILE* back = std::fopen(path, "wb")) {
                std::fwrite(original.data(), 1, original.size(), back);
                std::fclose(back);
            }
        }
        ok = copied;
    }
    ::close(fd);
    ::unlink(name.c_str());
    return ok;
}

} // namespace vq
