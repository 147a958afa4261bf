#include "framework/util/deviceTransfer.h"

#include "common/tempFolder.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using vq::test::readFile;
using vq::test::tempDir;
using vq::test::writeFile;

// An in-memory device behind a table of entry points.
struct fakeDevice {
    bool eventFires = true;
    int32_t startResult = 0;  // of CeRapiInitEx
    int32_t recordResult = 0; // left in the record for when the event fires
    int connects = 0, disconnects = 0;
    int failReadAfter = -1; // reads that succeed before one fails
    std::map<std::u16string, std::string> files;
    std::vector<std::u16string> folders, deleted, removedFolders, patterns;
    std::map<intptr_t, std::pair<std::u16string, size_t>> open; // handle -> file, read position
    intptr_t nextHandle = 100;
    std::vector<int> events;
    ~fakeDevice()
    {
        for (int e : events)
            ::close(e);
    }
};
fakeDevice* device = nullptr;

vq::rapiEntryPoints fakeTable()
{
    vq::rapiEntryPoints t;
    t.CeRapiInitEx = [](vq::rapiInitRecord* init) -> int32_t {
        if (device->startResult < 0)
            return device->startResult;
        ++device->connects;
        init->event = ::eventfd(device->eventFires ? 1 : 0, EFD_CLOEXEC);
        device->events.push_back(init->event);
        init->result = device->recordResult;
        return 0;
    };
    t.CeRapiUninit = []() -> int32_t {
        ++device->disconnects;
        return 0;
    };
    t.CeGetSystemInfo = [](vq::rapiSystemInfo* info) { info->pageSize = 4096; };
    t.CeGetDesktopDeviceCaps = [](int32_t index) -> int32_t { return index * 10; };
    t.CeFindAllFiles = [](const char16_t* pattern, uint32_t flags, uint32_t* count, vq::rapiFindData**) -> int32_t {
        EXPECT_EQ(flags, vq::RAPI_FIND_NAMES_ONLY);
        device->patterns.push_back(pattern);
        *count = 0;
        return 1;
    };
    t.CeCreateFile = [](const char16_t* path, uint32_t access, uint32_t, void*, uint32_t creation, uint32_t,
                        intptr_t) -> intptr_t {
        if (creation == vq::RAPI_OPEN_EXISTING && !device->files.count(path))
            return vq::RAPI_INVALID_HANDLE;
        if (access == vq::RAPI_GENERIC_WRITE)
            device->files[path].clear();
        const intptr_t h = device->nextHandle++;
        device->open[h] = {path, 0};
        return h;
    };
    t.CeCreateDirectory = [](const char16_t* path, void*) -> int32_t {
        device->folders.push_back(path);
        return 1;
    };
    t.CeCloseHandle = [](intptr_t h) -> int32_t { return int32_t(device->open.erase(h)); };
    t.CeWriteFile = [](intptr_t h, const void* data, uint32_t count, uint32_t* written, void*) -> int32_t {
        device->files[device->open.at(h).first].append(static_cast<const char*>(data), count);
        *written = count;
        return 1;
    };
    t.CeReadFile = [](intptr_t h, void* buffer, uint32_t count, uint32_t* read, void*) -> int32_t {
        if (device->failReadAfter == 0)
            return 0;
        if (device->failReadAfter > 0)
            --device->failReadAfter;
        auto& [path, position] = device->open.at(h);
        const std::string& content = device->files[path];
        const size_t n = std::min<size_t>(count, content.size() - position);
        std::memcpy(buffer, content.data() + position, n);
        position += n;
        *read = uint32_t(n);
        return 1;
    };
    t.CeDeleteFile = [](const char16_t* path) -> int32_t {
        device->deleted.push_back(path);
        return 1;
    };
    t.CeGetFileSize = [](intptr_t h, uint32_t* high) -> uint32_t {
        *high = 0;
        return uint32_t(device->files[device->open.at(h).first].size());
    };
    t.CeRemoveDirectory = [](const char16_t* path) -> int32_t {
        device->removedFolders.push_back(path);
        return 1;
    };
    return t;
}

class deviceTransfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = getenv("XDG_RUNTIME_DIR");
        hadRuntime = old != nullptr;
        oldRuntime = old ? old : "";
        setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
        device = &fake;
        table = fakeTable();
    }
    void TearDown() override
    {
        vq::setRapiEntryPoints(nullptr);
        device = nullptr;
        if (hadRuntime)
            setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    tempDir dir;
    fakeDevice fake;
    vq::rapiEntryPoints table;
    bool hadRuntime = false;
    std::string oldRuntime;
};

std::vector<int> progressSeen;
int cancelAt = -1;
int recordProgress(int percent)
{
    progressSeen.push_back(percent);
    return percent >= cancelAt && cancelAt >= 0 ? 1 : 0;
}

TEST_F(deviceTransfer, withoutTheLibraryEverythingFails)
{
    vq::rapiInitRecord init;
    EXPECT_EQ(vq::rapiInitEx(&init), vq::RAPI_MISSING);
    EXPECT_EQ(vq::rapiUninit(), vq::RAPI_MISSING);
    EXPECT_EQ(vq::rapiGetDesktopDeviceCaps(1), vq::RAPI_MISSING);
    EXPECT_EQ(vq::rapiFindAllFiles(u"*", 0, nullptr, nullptr), vq::RAPI_MISSING);
    EXPECT_EQ(vq::rapiCreateFile(u"\\a", 0, 0, nullptr, 0, 0, 0), vq::RAPI_MISSING);
    EXPECT_EQ(vq::rapiCreateDirectory(u"\\a", nullptr), vq::RAPI_MISSING);
    EXPECT_EQ(vq::rapiCloseHandle(5), vq::RAPI_MISSING);
    EXPECT_EQ(vq::rapiWriteFile(5, "x", 1, nullptr, nullptr), vq::RAPI_MISSING);
    EXPECT_EQ(vq::rapiReadFile(5, nullptr, 1, nullptr, nullptr), vq::RAPI_MISSING);
    EXPECT_EQ(vq::rapiDeleteFile(u"\\a"), vq::RAPI_MISSING);
    EXPECT_EQ(vq::rapiGetFileSize(5, nullptr), uint32_t(vq::RAPI_MISSING));
    EXPECT_EQ(vq::rapiRemoveDirectory(u"\\a"), vq::RAPI_MISSING);
    vq::rapiSystemInfo info;
    info.pageSize = 77;
    vq::rapiGetSystemInfo(&info);
    EXPECT_EQ(info.pageSize, 77u);

    EXPECT_EQ(vq::rapiConnect(5000), vq::RAPI_MISSING);
    writeFile(dir / "local.txt", "data");
    EXPECT_FALSE(vq::rapiCopyToDevice(dir / "local.txt", "\\x.txt", nullptr));
    EXPECT_FALSE(vq::rapiCopyFromDevice("\\x.txt", dir / "back.txt", nullptr));
    EXPECT_FALSE(vq::rapiWriteTextFile("\\x.txt", "abc"));
    EXPECT_FALSE(vq::rapiCreateDirectory(std::string("\\d")));
    EXPECT_FALSE(vq::rapiRemoveDirectory(std::string("\\d")));
    EXPECT_FALSE(vq::rapiDeleteFile(std::string("\\x.txt")));
    EXPECT_FALSE(vq::rapiFindAllFiles(std::string("\\*")));
    EXPECT_FALSE(vq::rapiGetSystemInfo(info));
    EXPECT_EQ(info.pageSize, 77u);
    EXPECT_EQ(vq::rapiGetDeviceCaps(3), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "back.txt"));
}

TEST_F(deviceTransfer, connectionResults)
{
    vq::setRapiEntryPoints(&table);
    EXPECT_EQ(vq::rapiConnect(1000), 0);
    EXPECT_EQ(fake.disconnects, 0);

    // An event that never fires: the time-out result after the time, and a disconnect.
    fake.eventFires = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vq::rapiConnect(60), int32_t(0x800705B4u));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    EXPECT_EQ(fake.disconnects, 1);

    // The record's result once the event fires; a failed start is returned as it is.
    fake.eventFires = true;
    fake.recordResult = int32_t(0x80004005u);
    EXPECT_EQ(vq::rapiConnect(1000), int32_t(0x80004005u));
    EXPECT_EQ(fake.disconnects, 2);
    fake.startResult = -7;
    EXPECT_EQ(vq::rapiConnect(1000), -7);
    EXPECT_EQ(fake.disconnects, 2);
}

TEST_F(deviceTransfer, writeTextFileAndFolderOperations)
{
    vq::setRapiEntryPoints(&table);
    ASSERT_TRUE(vq::rapiWriteTextFile("\\My Documents\\a.txt", "abc"));
    EXPECT_EQ(fake.files[u"\\My Documents\\a.txt"], "5#\"abc\"");
    // The temporary file is gone again.
    size_t left = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.path))
        left += e.is_regular_file();
    EXPECT_EQ(left, 0u);

    EXPECT_TRUE(vq::rapiCreateDirectory(std::string("\\Data \xC3\xA4")));
    EXPECT_TRUE(vq::rapiRemoveDirectory(std::string("\\Old")));
    EXPECT_TRUE(vq::rapiDeleteFile(std::string("\\x.txt")));
    EXPECT_TRUE(vq::rapiFindAllFiles(std::string("\\*.txt")));
    vq::rapiSystemInfo info;
    EXPECT_TRUE(vq::rapiGetSystemInfo(info));
    EXPECT_EQ(info.pageSize, 4096u);
    EXPECT_EQ(vq::rapiGetDeviceCaps(3), 30);
    EXPECT_EQ(fake.folders, std::vector<std::u16string>{u"\\Data \u00E4"});
    EXPECT_EQ(fake.removedFolders, std::vector<std::u16string>{u"\\Old"});
    EXPECT_EQ(fake.deleted, std::vector<std::u16string>{u"\\x.txt"});
    EXPECT_EQ(fake.patterns, std::vector<std::u16string>{u"\\*.txt"});
    // Every operation disconnects when done; no handle is left open.
    EXPECT_EQ(fake.connects, fake.disconnects);
    EXPECT_TRUE(fake.open.empty());
}

TEST_F(deviceTransfer, copyToDeviceReportsWholePercentagesAndCanBeCancelled)
{
    vq::setRapiEntryPoints(&table);
    std::string content(1000000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 31 % 251);
    writeFile(dir / "big.bin", content);

    progressSeen.clear();
    cancelAt = -1;
    ASSERT_TRUE(vq::rapiCopyToDevice(dir / "big.bin", "\\big.bin", recordProgress));
    EXPECT_EQ(fake.files[u"\\big.bin"], content);
    // Blocks of 327,680 bytes: 32 %, 65 %, 98 %, 100 %.
    EXPECT_EQ(progressSeen, (std::vector<int>{32, 65, 98, 100}));

    // Cancelled after the first block: a partial device file, and still true.
    progressSeen.clear();
    cancelAt = 0;
    ASSERT_TRUE(vq::rapiCopyToDevice(dir / "big.bin", "\\part.bin", recordProgress));
    EXPECT_EQ(progressSeen, std::vector<int>{32});
    EXPECT_EQ(fake.files[u"\\part.bin"], content.substr(0, 327680));

    // An empty file makes an empty device file and reports nothing; a missing one is false.
    progressSeen.clear();
    writeFile(dir / "empty.bin", "");
    ASSERT_TRUE(vq::rapiCopyToDevice(dir / "empty.bin", "\\empty.bin", recordProgress));
    EXPECT_TRUE(fake.files.count(u"\\empty.bin"));
    EXPECT_TRUE(fake.files[u"\\empty.bin"].empty());
    EXPECT_TRUE(progressSeen.empty());
    EXPECT_FALSE(vq::rapiCopyToDevice(dir / "missing.bin", "\\missing.bin", recordProgress));
    EXPECT_EQ(fake.connects, fake.disconnects);
    EXPECT_TRUE(fake.open.empty());
}

TEST_F(deviceTransfer, copyFromDeviceReplacesTheLocalFileOnlyWhenComplete)
{
    vq::setRapiEntryPoints(&table);
    std::string content(2500, 'x');
    content[0] = 'A';
    content[2499] = 'Z';
    fake.files[u"\\log.txt"] = content;
    progressSeen.clear();
    ASSERT_TRUE(vq::rapiCopyFromDevice("\\log.txt", dir / "log.txt", recordProgress));
    EXPECT_EQ(readFile(dir / "log.txt"), content);
    EXPECT_EQ(progressSeen, (std::vector<int>{40, 81, 100})); // blocks of 1024 bytes

    // A read failing half-way leaves the earlier local file as it was.
    writeFile(dir / "keep.txt", "earlier");
    fake.failReadAfter = 1;
    EXPECT_FALSE(vq::rapiCopyFromDevice("\\log.txt", dir / "keep.txt", nullptr));
    EXPECT_EQ(readFile(dir / "keep.txt"), "earlier");
    // A device file that is not there.
    EXPECT_FALSE(vq::rapiCopyFromDevice("\\none.txt", dir / "none.txt", nullptr));
    EXPECT_FALSE(std::filesystem::exists(dir / "none.txt"));
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path))
        files += e.is_regular_file();
    EXPECT_EQ(files, 2u); // no temporary file is left behind
    EXPECT_EQ(fake.connects, fake.disconnects);
}

} // namespace
