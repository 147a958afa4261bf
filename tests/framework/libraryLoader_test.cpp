#include "framework/util/libraryLoader.h"
#include "framework/util/processSettings.h"

#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <link.h>

namespace fs = std::filesystem;

namespace {

std::string loadedFrom(vq::moduleHandle m)
{
    link_map* map = nullptr;
    return ::dlinfo(m, RTLD_DI_LINKMAP, &map) == 0 && map ? map->l_name : "";
}

struct callLog {
    std::vector<std::string> names;
    std::vector<int> flags;
    std::string redirect;
};

bool pathCallback(char* buffer, int loading, uintptr_t registered, uint32_t)
{
    auto* log = reinterpret_cast<callLog*>(registered);
    log->names.push_back(buffer);
    log->flags.push_back(loading);
    if (loading && !log->redirect.empty()) {
        std::snprintf(buffer, vq::LIBRARY_PATH_BUFFER, "%s", log->redirect.c_str());
        return true;
    }
    return false;
}

} // namespace

TEST(libraryLoader, presentLibraryResolvesItsEntries)
{
    vq::moduleHandle z = vq::loadLibrary("C:\\Windows\\System32\\zlib1.dll");
    ASSERT_NE(z, nullptr);
    auto version = reinterpret_cast<const char* (*)()>(vq::getLibraryEntry(z, "zlibVersion"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::string(version()).substr(0, 2), "1.");
    EXPECT_EQ(vq::getLibraryEntry(z, "noSuchEntry"), nullptr);
    EXPECT_EQ(vq::getLibraryEntry(nullptr, "zlibVersion"), nullptr);
    EXPECT_EQ(vq::freeLibrary(z), 1);
}

TEST(libraryLoader, missingLibrariesGiveNull)
{
    const char* missing[] = {"nosuch.dll", "dsound.dll", "libvq-nosuch.so.1", ""};
    for (const char* name : missing)
        EXPECT_EQ(vq::loadLibrary(name), nullptr) << name;
    EXPECT_EQ(vq::freeLibrary(nullptr), 0);
    // A full path is taken only inside a system library folder.
    EXPECT_EQ(vq::openSystemLibrary("/tmp/libz.so.1"), nullptr);
    EXPECT_EQ(vq::openSystemLibrary("/usr/lib/../tmp/libz.so.1"), nullptr);
}

TEST(libraryLoader, callbackCannotRedirectIntoAWritableFolder)
{
    char tmpl[] = "/tmp/vq-lib-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    vq::moduleHandle sys = vq::loadLibrary("zlib1.dll");
    ASSERT_NE(sys, nullptr);
    std::string sysPath = loadedFrom(sys);
    fs::copy_file(sysPath, dir + "/libz.so.1");

    callLog log;
    log.redirect = dir + "/libz.so.1";
    vq::setLibraryPathCallback(pathCallback, reinterpret_cast<uintptr_t>(&log));
    vq::moduleHandle m = vq::loadLibrary("zlib1.dll", 7);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(loadedFrom(m).rfind(dir, 0), std::string::npos);
    // A redirect into a system library folder is followed.
    log.redirect = sysPath;
    EXPECT_EQ(vq::loadLibrary("zlib1.dll"), sys);
    EXPECT_EQ(vq::freeLibrary(m), 1);
    vq::setLibraryPathCallback(nullptr, 0);
    ASSERT_GE(log.names.size(), 3u);
    EXPECT_EQ(log.names[0], "zlib1.dll");
    EXPECT_EQ(log.flags[0], 1);
    EXPECT_EQ(log.flags.back(), 0); // told about the release
    vq::freeLibrary(sys);
    vq::freeLibrary(sys);
    fs::remove_all(dir);
}

TEST(libraryLoader, registeredLibrariesStayLoaded)
{
    ASSERT_TRUE(vq::registerLibrary("zlib1.dll"));
    EXPECT_FALSE(vq::registerLibrary("zlib1.dll"));
    EXPECT_FALSE(vq::registerLibrary("nosuch.dll"));
    vq::moduleHandle r = vq::findRegisteredLibrary("zlib1.dll");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(vq::findRegisteredLibrary("ZLIB1.DLL"), nullptr);
    EXPECT_EQ(vq::loadLibrary("zlib1.dll"), r);
    EXPECT_EQ(vq::freeLibrary(r), 0);
    vq::moduleHandle extra = vq::loadLibrary("zlib1.dll", 0, true);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(vq::freeLibrary(extra, 0, true), 1);
    vq::freeRegisteredLibraries();
    EXPECT_EQ(vq::findRegisteredLibrary("zlib1.dll"), r); // the list stays
}
