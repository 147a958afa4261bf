#include "ui/softwareUpdate.h"

#include "framework/util/fileArchive.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace vq {

namespace {

// The next run of digits or of other characters.
std::string nextPiece(const std::string& text, size_t& at) {
    const size_t start = at;
    const bool digits = std::isdigit(static_cast<unsigned char>(text[at])) != 0;
    while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) != 0) == digits) ++at;
    return text.substr(start, at - start);
}

int compareNumbers(std::string a, std::string b) {
    a.erase(0, std::min(a.find_first_not_of('0'), a.size()));
    b.erase(0, std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool readBytes(const std::string& path, std::vector<unsigned char>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

int compareVersions(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        const std::string pa = nextPiece(a, i), pb = nextPiece(b, j);
        int c = 0;
        if (da && db)
            c = compareNumbers(pa, pb);
        else if (da != db)
            c = da ? 1 : -1;   // a number orders after text at the same place
        else
            c = pa.compare(pb) < 0 ? -1 : (pa == pb ? 0 : 1);
        if (c) return c;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

bool verifyFileSignature(const std::string& dataPath, const std::string& signaturePath,
                         const std::string& publicKeyPemPath) {
    if (publicKeyPemPath.empty()) return false;
    std::vector<unsigned char> data, signature;
    if (!readBytes(dataPath, data) || !readBytes(signaturePath, signature) || signature.empty()) return false;
    std::unique_ptr<FILE, int (*)(FILE*)> keyFile(std::fopen(publicKeyPemPath.c_str(), "rb"), &std::fclose);
    if (!keyFile) return false;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PUBKEY(keyFile.get(), nullptr, nullptr, nullptr),
                                                      &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

std::string readLauncherPath(const std::string& pathFile) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(pathFile.c_str(), "rb"), &std::fclose);
    if (!f) return std::string();
    char buffer[1024];
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f.get());
    std::string text;
    for (size_t i = 0; i < n; ++i)
        if (buffer[i] != '"' && buffer[i] != '\0') text += buffer[i];
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool installPackage(const std::string& packagePath, const std::string& launcherPath) {
    if (launcherPath.empty()) return false;
    const std::string fresh = launcherPath + ".new";
    ::unlink(fresh.c_str());
    if (decompressFile(packagePath, fresh) != 0) {
        ::unlink(fresh.c_str());
        return false;
    }
    struct stat old {};
    const mode_t mode = ::stat(launcherPath.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
    if (::chmod(fresh.c_str(), mode) != 0 || ::rename(fresh.c_str(), launcherPath.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return false;
    }
    return true;
}

} // namespace vq
