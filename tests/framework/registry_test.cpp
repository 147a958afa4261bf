#include "codecTestUtil.h"
#include "framework/util/registry.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace codec_test;

namespace {
struct RegistryFile : ::testing::Test
{
    ScratchFolder dir;
    void SetUp() override { vq::setRegistryFilePath(dir / "reg/registry.conf"); }
    void TearDown() override { vq::setRegistryFilePath(""); }

    bool put(const std::string& key, const std::string& name, uint32_t type, const std::string& data,
             vq::RegistryRoot root = vq::REGISTRY_CURRENT_USER, bool create = true)
    {
        return vq::writeRegistryValue(key, name, type, data.data(), data.size(), root, create);
    }
    std::string get(const std::string& key, const std::string& name, uint32_t* type = nullptr,
                    vq::RegistryRoot root = vq::REGISTRY_CURRENT_USER)
    {
        char buf[vq::REGISTRY_DATA_MAX];
        uint32_t length = 0;
        if (!vq::readRegistryValue(key, name, buf, sizeof buf, root, &length, type))
            return "<missing>";
        return std::string(buf, length);
    }
};
} // namespace

TEST_F(RegistryFile, valuesRoundTripThroughTheFile)
{
    const std::string awkward("tab\there\nline %41 \"q\" \\ end\0", 28);
    const std::string binary("\x00\x01\t\n\r%\xff", 7);
    const std::string dword("\x78\x56\x34\x12", 4);
    ASSERT_TRUE(put("Software\\Vq\\One", "Text", vq::REGISTRY_TEXT, awkward));
    ASSERT_TRUE(put("Software\\Vq\\One", "name\twith=odd%chars", vq::REGISTRY_BINARY, binary));
    ASSERT_TRUE(put("Software\\Vq\\One", "", vq::REGISTRY_DWORD, dword));
    ASSERT_TRUE(put("Software\\Vq\\One", "Empty", vq::REGISTRY_BINARY, ""));
    ASSERT_TRUE(put("Software\\Vq\\One", "Mid zero", vq::REGISTRY_TEXT, std::string("a\0b\0", 4)));
    ASSERT_TRUE(put("Software\\Vq\\One", "same", vq::REGISTRY_TEXT, "x", vq::REGISTRY_LOCAL_MACHINE));

    // Another process view: a copy of the file read as the store.
    std::filesystem::copy_file(dir / "reg/registry.conf", dir / "copy.conf");
    vq::setRegistryFilePath(dir / "copy.conf");
    uint32_t type = 0;
    EXPECT_EQ(get("software\\VQ\\one", "TEXT", &type), awkward);
    EXPECT_EQ(type, vq::REGISTRY_TEXT);
    EXPECT_EQ(get("Software\\Vq\\One", "name\twith=odd%chars", &type), binary);
    EXPECT_EQ(type, vq::REGISTRY_BINARY);
    EXPECT_EQ(get("\\Software\\Vq\\One\\", "", &type), dword);
    EXPECT_EQ(type, vq::REGISTRY_DWORD);
    EXPECT_EQ(get("Software\\Vq\\One", "Empty"), "");
    EXPECT_EQ(get("Software\\Vq\\One", "Mid zero"), std::string("a\0b\0", 4));
    EXPECT_EQ(get("Software\\Vq\\One", "same"), "<missing>");
    EXPECT_EQ(get("Software\\Vq\\One", "same", nullptr, vq::REGISTRY_LOCAL_MACHINE), "x");

    // Text values stay readable in the file.
    EXPECT_NE(readBytes(dir / "copy.conf").find("text:tab%09here%0Aline %2541"), std::string::npos);
}

TEST_F(RegistryFile, fileIsPrivateAndReplacedWhole)
{
    const char* home = std::getenv("HOME");
    std::string keepHome = home ? home : "";
    ::setenv("HOME", dir.path.c_str(), 1);
    vq::setRegistryFilePath("");
    EXPECT_EQ(vq::registryFilePath(), dir / ".config/Velotra Quillmar/registry.conf");
    ASSERT_TRUE(put("Software\\Vq", "a", vq::REGISTRY_TEXT, std::string("1\0", 2)));
    ASSERT_TRUE(put("Software\\Vq", "a", vq::REGISTRY_TEXT, std::string("2\0", 2)));
    struct stat st{};
    ASSERT_EQ(stat((dir / ".config/Velotra Quillmar/registry.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / ".config/Velotra Quillmar").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / ".config/Velotra Quillmar"), {}), 1);
    EXPECT_EQ(get("Software\\Vq", "a"), std::string("2\0", 2));
    if (home)
        ::setenv("HOME", keepHome.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST_F(RegistryFile, damagedLinesAreSkippedAndTheRestRead)
{
    std::filesystem::create_directory(dir / "reg");
    writeBytes(dir / "reg/registry.conf",
               "value\tHKCU\tK\ta\t1\ttext:ok\n"
               "value\tHKXX\tK\tb\t1\ttext:bad root\n"
               "value\tHKCU\tK\tc\t1\thex:ABC\n"
               "value\tHKCU\tK\td\tx\ttext:bad type\n"
               "value\tHKCU\tK\te\t1\ttext:bad escape %4\n"
               "value\tHKCU\tK\n"
               "garbage\r\n"
               "value\tHKCU\tK\tf\t3\thex:00ff\r\n");
    EXPECT_EQ(get("K", "a"), std::string("ok\0", 3));
    for (const char* name : {"b", "c", "d", "e"})
        EXPECT_EQ(get("K", name), "<missing>") << name;
    EXPECT_EQ(get("K", "f"), std::string("\x00\xff", 2));
}

TEST_F(RegistryFile, readsOfMissingValuesClearTheOutput)
{
    char buf[8] = "xxxxxxx";
    EXPECT_FALSE(vq::readRegistryValue("Nope", "v", buf, sizeof buf, vq::REGISTRY_CURRENT_USER));
    EXPECT_EQ(buf[0], 0);
    ASSERT_TRUE(put("K", "long", vq::REGISTRY_BINARY, std::string(9, 'a')));
    std::memcpy(buf, "xxxxxxx", 8);
    EXPECT_FALSE(vq::readRegistryValue("K", "long", buf, sizeof buf, vq::REGISTRY_CURRENT_USER));
    EXPECT_EQ(buf[0], 0);
    EXPECT_FALSE(vq::readRegistryValue("K", "long", buf, sizeof buf, 0x1234));
}

TEST_F(RegistryFile, writeWithoutCreateOnlyReplacesExistingValues)
{
    EXPECT_FALSE(put("K", "v", vq::REGISTRY_TEXT, "a", vq::REGISTRY_CURRENT_USER, false));
    EXPECT_EQ(get("K", "v"), "<missing>");
    ASSERT_TRUE(put("K", "v", vq::REGISTRY_TEXT, "a"));
    EXPECT_TRUE(put("K", "v", vq::REGISTRY_BINARY, "bb", vq::REGISTRY_CURRENT_USER, false));
    uint32_t type = 0;
    EXPECT_EQ(get("K", "v", &type), "bb");
    EXPECT_EQ(type, vq::REGISTRY_BINARY);
    EXPECT_FALSE(put("K", "big", vq::REGISTRY_BINARY, std::string(1025, 'x')));
    EXPECT_TRUE(put("K", "max", vq::REGISTRY_BINARY, std::string(1024, 'x')));
}

TEST_F(RegistryFile, dwordUpdateTouchesOnlyNumbers)
{
    ASSERT_TRUE(put("K", "text", vq::REGISTRY_TEXT, std::string("7\0", 2)));
    ASSERT_TRUE(put("K", "num", vq::REGISTRY_DWORD, std::string(4, '\0')));
    EXPECT_FALSE(vq::updateRegistryDword("K", "text", 9, vq::REGISTRY_CURRENT_USER));
    EXPECT_FALSE(vq::updateRegistryDword("K", "none", 9, vq::REGISTRY_CURRENT_USER));
    EXPECT_TRUE(vq::updateRegistryDword("K", "num", 0x01020304, vq::REGISTRY_CURRENT_USER));
    EXPECT_EQ(get("K", "text"), std::string("7\0", 2));
    EXPECT_EQ(get("K", "num"), "\x04\x03\x02\x01");
    EXPECT_EQ(get("K", "none"), "<missing>");
}

TEST_F(RegistryFile, enumerationAndKeyDeletion)
{
    ASSERT_TRUE(put("A\\B", "first", vq::REGISTRY_TEXT, "1"));
    ASSERT_TRUE(put("A\\B", "second", vq::REGISTRY_TEXT, "2"));
    std::string name;
    EXPECT_TRUE(vq::enumRegistryValueName(0, vq::REGISTRY_CURRENT_USER, "A\\B", name));
    EXPECT_EQ(name, "first");
    EXPECT_TRUE(vq::enumRegistryValueName(1, vq::REGISTRY_CURRENT_USER, "a\\b", name));
    EXPECT_EQ(name, "second");
    EXPECT_FALSE(vq::enumRegistryValueName(2, vq::REGISTRY_CURRENT_USER, "A\\B", name));
    EXPECT_FALSE(vq::enumRegistryValueName(0, vq::REGISTRY_CURRENT_USER, "A\\C", name));

    // The parent was made with its child and cannot go while the child is there.
    EXPECT_FALSE(vq::deleteRegistryKey("A", vq::REGISTRY_CURRENT_USER));
    EXPECT_TRUE(vq::deleteRegistryKey("A\\B", vq::REGISTRY_CURRENT_USER));
    EXPECT_EQ(get("A\\B", "first"), "<missing>");
    EXPECT_TRUE(vq::deleteRegistryKey("A", vq::REGISTRY_CURRENT_USER));
    EXPECT_FALSE(vq::deleteRegistryKey("A", vq::REGISTRY_CURRENT_USER));
}

TEST_F(RegistryFile, mozillaExtensionValuesAreFoundInProductOrder)
{
    std::string out;
    EXPECT_FALSE(vq::findMozillaExtensionValue(out, 0, "Components"));
    auto text = [](const char* s) { return std::string(s) + '\0'; };
    ASSERT_TRUE(put("SOFTWARE\\Mozilla\\Thunder\\Extensions", "Components", 1, text("t-ext"), vq::REGISTRY_LOCAL_MACHINE));
    ASSERT_TRUE(put("SOFTWARE\\Mozilla\\browser\\Extensions", "Components", 1, text("b-ext"), vq::REGISTRY_LOCAL_MACHINE));
    ASSERT_TRUE(put("SOFTWARE\\Mozilla\\Middle\\Other", "x", 1, text("x"), vq::REGISTRY_LOCAL_MACHINE));
    EXPECT_TRUE(vq::findMozillaExtensionValue(out, 0, "Components"));
    EXPECT_EQ(out, "b-ext");
    EXPECT_TRUE(vq::findMozillaExtensionValue(out, 1, "Components"));
    EXPECT_EQ(out, "t-ext");
    EXPECT_FALSE(vq::findMozillaExtensionValue(out, 2, "Components"));
    EXPECT_EQ(out, "t-ext");
}

TEST_F(RegistryFile, mailClientGetsTheAddressAsOneArgument)
{
    std::filesystem::create_directory(dir / "bin dir");
    std::string script = dir / "bin dir/mail tool";
    std::string out = dir / "args";
    writeBytes(script, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out +
                           ".tmp'\nmv '" + out + ".tmp' '" + out + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms(0700));

    EXPECT_FALSE(vq::openMailClient("a@example.com"));
    std::string command = "\"" + script + "\" -compose  \"to=%1\" x%y";
    ASSERT_TRUE(put("mailto\\shell\\open\\command", "", vq::REGISTRY_TEXT, command + '\0', vq::REGISTRY_CLASSES_ROOT));
    ASSERT_TRUE(vq::openMailClient("me and you@example.com; rm -rf /"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readBytes(out), script + "\n-compose\nto=me and you@example.com; rm -rf /\nx%y\n");

    ASSERT_TRUE(put("mailto\\shell\\open\\command", "", vq::REGISTRY_TEXT, std::string("\"") + (dir / "none") + "\" %1",
                    vq::REGISTRY_CLASSES_ROOT));
    EXPECT_FALSE(vq::openMailClient("a@example.com"));
}

TEST(registryHelpers, lastErrorText)
{
    errno = ENOENT;
    std::string text;
    EXPECT_EQ(vq::formatLastError(text), "Error [2]: No such file or directory");
}
