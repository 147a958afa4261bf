#pragma once
// A scratch folder under /tmp that is removed with everything in it, and whole-file helpers,
// for the file tests of several test programs. Header only: tests/common holds no test program.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// While it lives, this process's private temporary folder is a fresh one inside a scratch folder
// ($TMPDIR set there, $XDG_RUNTIME_DIR unset), so a test sees exactly the files made meanwhile;
// the variables are put back afterwards.
struct privateTempScope {
    tempDir root;
    privateTempScope()
    {
        for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"})
            if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
            else unset.push_back(name);
        ::setenv("TMPDIR", root.path.c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    ~privateTempScope()
    {
        for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
        for (const std::string& name : unset) ::unsetenv(name.c_str());
    }
    // The names of the files in the private temporary folder (none while nothing made it).
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path, error))
            if (!entry.is_directory()) names.push_back(entry.path().filename().string());
        return names;
    }
    privateTempScope(const privateTempScope&) = delete;
    privateTempScope& operator=(const privateTempScope&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> saved;
    std::vector<std::string> unset;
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
