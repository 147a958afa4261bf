#pragma once
// A scratch folder under /tmp that is removed with everything in it, and whole-file helpers,
// for the file tests of several test programs. Header only: tests/common holds no test program.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vq::test {

struct tempDir {
    std::filesystem::path path;
    tempDir()
    {
        char tmpl[] = "/tmp/vq-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~tempDir() { std::filesystem::remove_all(path); }
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Writes the bytes, creating the missing folders of the path first.
inline void writeFile(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace vq::test
