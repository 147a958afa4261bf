#pragma once
// Points HOME and the private temporary folder at a fresh folder for the length of a test, so
// that nothing touches the real home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vq::test {

class tempHome : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vq-agent-home-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        saveEnv("HOME", oldHome, hadHome);
        saveEnv("XDG_RUNTIME_DIR", oldRuntime, hadRuntime);
        ::mkdir((root + "/home").c_str(), 0700);
        ::mkdir((root + "/run").c_str(), 0700);
        setenv("HOME", (root + "/home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    }
    void TearDown() override {
        restoreEnv("HOME", oldHome, hadHome);
        restoreEnv("XDG_RUNTIME_DIR", oldRuntime, hadRuntime);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string home() const { return root + "/home/Velotra Quillmar/"; }
    std::string temp() const { return root + "/run/velotra-quillmar/"; }

public:
    static std::string readFile(const std::string& path) {
        std::string out;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return out;
        char buffer[65536];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, got);
        fclose(f);
        return out;
    }
    static bool writeFile(const std::string& path, const std::string& content) {
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) return false;
        bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
        return fclose(f) == 0 && ok;
    }
    static bool exists(const std::string& path) { return std::filesystem::exists(path); }

protected:
    std::string root;

private:
    static void saveEnv(const char* name, std::string& value, bool& had) {
        const char* v = getenv(name);
        had = v != nullptr;
        value = v ? v : "";
    }
    static void restoreEnv(const char* name, const std::string& value, bool had) {
        if (had) setenv(name, value.c_str(), 1);
        else unsetenv(name);
    }
    std::string oldHome, oldRuntime;
    bool hadHome = false, hadRuntime = false;
};

} // namespace vq::test
