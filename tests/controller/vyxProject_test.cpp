// The project model: its file written and read back whole, restricted saves, pending
// configurations, the hooks, and the bundle of a project that the agent's unbundler reads back.
#include "common/tempFolder.h"

#include "controller/vyxProject.h"
#include "core/util/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace vq::test {
namespace {

// Records every hook call; scripts named "refused.lua" are refused.
class recordingProject : public vyxProject {
public:
    bool scriptAdded(const std::string& file, const std::string& entry, const std::string& configuration,
                     int32_t priority, uint8_t enabled, uint8_t open) override {
        calls.push_back("script " + file + " " + entry + " " + configuration + " " + std::to_string(priority) + " " +
                        std::to_string(enabled) + " " + std::to_string(open));
        return file != "refused.lua";
    }
    bool configurationAdded(const std::string& name, const std::string& file, const std::string& address,
                            uint8_t open) override {
        calls.push_back("config " + name + " " + file + " " + address + " " + std::to_string(open));
        return true;
    }
    void scriptRemoved(const std::string& file) override { calls.push_back("-script " + file); }
    void configurationRemoved(const std::string& name, const std::string& file, const std::string&) override {
        calls.push_back("-config " + name + " " + file);
    }
    std::vector<std::string> calls;
};

void fill(vyxProject& p) {
    p.newConfiguration("first", "one.cfg", "10.0.0.1:2106", 1);
    p.newConfiguration("second", "two.cfg", "agent#", 0);
    p.newScript("a.lua", "main", "", 1, 1, 0);
    p.newScript("b.lua", "start", "first", 3, 0, 1);
    p.newScript("c.lua", "main", "second", 2, 1, 0);
    p.setInformation("A project\\with two lines");
}

TEST(projectFile, twoConfigurationsAndThreeScriptsComeBackAsTheyWere) {
    tempDir dir;
    vyxProject p;
    fill(p);
    ASSERT_TRUE(p.save(dir / "p.prj"));
    EXPECT_EQ(readFile(dir / "p.prj"), "2105\n2\n"
                                       "one.cfg\nfirst\n10.0.0.1:2106\n1\n"
                                       "two.cfg\nsecond\n0.0.0.0:0\n0\n"
                                       "3\n"
                                       "a.lua\nmain\n0\n1\n1\n"
                                       "b.lua\nstart/first\n1\n3\n0\n"
                                       "c.lua\nmain/second\n0\n2\n1\n"
                                       "A project\\with two lines\n");
    struct stat st{};
    ASSERT_EQ(stat((dir / "p.prj").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    recordingProject back;
    ASSERT_TRUE(back.load(dir / "p.prj"));
    EXPECT_EQ(back.getProjectFile(), dir / "p.prj");
    // Only the first configuration is added; the next waits for its turn, and a save meanwhile
    // keeps it.
    ASSERT_EQ(back.getConfigurations().size(), 1u);
    ASSERT_TRUE(back.save(dir / "waiting.prj"));
    EXPECT_EQ(readFile(dir / "waiting.prj"), readFile(dir / "p.prj"));
    EXPECT_TRUE(back.addNextPendingConfiguration());
    EXPECT_FALSE(back.addNextPendingConfiguration());
    ASSERT_EQ(back.getConfigurations().size(), 2u);
    EXPECT_EQ(back.getConfigurations()[0].getName(), "first");
    EXPECT_EQ(back.getConfigurations()[0].getAgentAddress(), "10.0.0.1:2106");
    EXPECT_EQ(back.getConfigurations()[1].getAgentAddress(), "0.0.0.0:0");
    EXPECT_EQ(back.getScripts(), p.getScripts());
    EXPECT_EQ(back.getInformation(), p.getInformation());
    EXPECT_EQ(back.calls, (std::vector<std::string>{"config first one.cfg 10.0.0.1:2106 1", "script a.lua main  1 1 0",
                                                    "script b.lua start first 3 0 1", "script c.lua main second 2 1 0",
                                                    "config second two.cfg 0.0.0.0:0 0"}));
    // Saved again, the file is the same.
    ASSERT_TRUE(back.save(dir / "again.prj"));
    EXPECT_EQ(readFile(dir / "again.prj"), readFile(dir / "p.prj"));
}

TEST(projectFile, aRestrictedSaveKeepsOneConfigurationAndItsScripts) {
    tempDir dir;
    vyxProject p;
    fill(p);
    ASSERT_TRUE(p.save(dir / "r.prj", "first"));
    EXPECT_EQ(readFile(dir / "r.prj"), "2105\n1\none.cfg\nfirst\n10.0.0.1:2106\n1\n2\n"
                                       "a.lua\nmain\n0\n1\n1\nb.lua\nstart/first\n1\n3\n0\n"
                                       "A project\\with two lines\n");
}

TEST(projectFile, badFilesAndRefusedScriptsStopTheLoad) {
    tempDir dir;
    recordingProject p;
    fill(p);
    writeFile(dir / "bad.prj", "2106\n0\n0\n");
    EXPECT_FALSE(p.load(dir / "bad.prj"));
    EXPECT_EQ(p.getScripts().size(), 3u);   // unchanged
    EXPECT_FALSE(p.load(dir / "missing.prj"));
    // A short information line is not taken; lines may end in CR LF; an empty address stays empty.
    writeFile(dir / "short.prj", "2105\r\n1\r\nx.cfg\r\nx\r\n\r\n1\r\n1\r\ns.lua\r\nmain\r\n0\r\n5\r\n1\r\nabcde\r\n");
    ASSERT_TRUE(p.load(dir / "short.prj"));
    EXPECT_EQ(p.getInformation(), "A project\\with two lines");
    ASSERT_EQ(p.getScripts().size(), 1u);
    EXPECT_EQ(p.getScripts()[0].getPriority(), 5);
    EXPECT_EQ(p.getConfigurations()[0].getAgentAddress(), "");
    writeFile(dir / "refused.prj", "2105\n0\n2\nrefused.lua\nmain\n0\n1\n1\nlater.lua\nmain\n0\n1\n1\n");
    EXPECT_FALSE(p.load(dir / "refused.prj"));
    EXPECT_FALSE(p.hasScript("later.lua"));
}

// A project file cut anywhere before its last entry is whole is refused, and so is one whose
// fields are not what their place asks for: the reason names the field, nothing changes and no
// hook runs. Cut inside the information line, it still loads.
TEST(projectFile, aTruncatedOrMalformedFileIsRefusedWithItsReasonAndChangesNothing) {
    tempDir dir;
    vyxProject source;
    fill(source);
    ASSERT_TRUE(source.save(dir / "whole.prj"));
    const std::string whole = readFile(dir / "whole.prj");
    const size_t info = whole.find("A project");
    for (size_t length = 0; length < whole.size(); ++length) {
        recordingProject p;
        p.newScript("kept.lua", "main", "", 1, 1, 0);
        p.calls.clear();
        std::string error;
        EXPECT_EQ(p.loadText("cut.prj", whole.substr(0, length), &error), length + 1 >= info) << length;
        if (length + 1 >= info) continue;
        EXPECT_FALSE(error.empty()) << length;
        EXPECT_TRUE(p.calls.empty()) << length;
        ASSERT_EQ(p.getScripts().size(), 1u) << length;
        EXPECT_EQ(p.getScripts()[0].getFile(), "kept.lua");
    }

    const struct {
        std::string text, error;
    } cases[] = {
        {"2106\n0\n0\n", "it is not a project file (its first line is not 2105)"},
        {"2105x\n0\n0\n", "it is not a project file (its first line is not 2105)"},
        {"2105\n1\nlab.cfg\nlab\n", "the file ends before the agent address of configuration 1"},
        {"2105\n1\nlab.cfg\nlab\n127.0.0.1:2105\n1\n", "the file ends before the number of scripts"},
        {"2105\nmany\n", "the number of configurations is not a whole number from 0 to 2147483647 (\"many\")"},
        {"2105\n-1\n0\n", "the number of configurations is not a whole number from 0 to 2147483647 (\"-1\")"},
        {"2105\n0\n1\ns.lua\nmain\n0\n8080x\n1\n",
         "the priority of script 1 is not a whole number from -2147483648 to 2147483647 (\"8080x\")"},
        {"2105\n0\n1\ns.lua\nmain\n0\n99999999999\n1\n",
         "the priority of script 1 is not a whole number from -2147483648 to 2147483647 (\"99999999999\")"},
        {"2105\n1\n../../../../etc/passwd\nlab\n127.0.0.1:2105\n1\n0\n",
         "the file name of configuration 1 \"../../../../etc/passwd\" does not name a file in the project's folder"},
        {"2105\n0\n1\n/etc/passwd\nmain\n0\n1\n1\n",
         "the file name of script 1 \"/etc/passwd\" does not name a file in the project's folder"},
        {"2105\n0\n1\n\nmain\n0\n1\n1\n", "the file name of script 1 \"\" does not name a file in the project's folder"},
    };
    for (const auto& c : cases) {
        recordingProject p;
        std::string error;
        EXPECT_FALSE(p.loadText("bad.prj", c.text, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_TRUE(p.calls.empty()) << c.text;
    }
    // Negative priorities, an agent-only configuration and a line of control bytes quoted tamely.
    recordingProject p;
    std::string error;
    EXPECT_TRUE(p.loadText("ok.prj", "2105\n1\n\nbare\n10.0.0.2:2106\n0\n1\ns.lua\nmain\n0\n-3\n1\n", &error)) << error;
    EXPECT_EQ(p.getScripts()[0].getPriority(), -3);
    EXPECT_FALSE(p.loadText("bad.prj", std::string("2105\n0\n\x01\x1b[2J\n"), &error));
    EXPECT_EQ(error, "the number of scripts is not a whole number from 0 to 2147483647 (\"..[2J\")");
}

TEST(projectFile, entriesAreRemovedByTheirNames) {
    recordingProject p;
    fill(p);
    EXPECT_FALSE(p.removeConfiguration("first", "two.cfg", ""));   // name and file must both match
    EXPECT_TRUE(p.hasConfiguration("first", "one.cfg"));
    EXPECT_TRUE(p.removeConfiguration("first", "one.cfg", "x"));
    EXPECT_FALSE(p.hasConfiguration("first", "one.cfg"));
    EXPECT_TRUE(p.removeScript("b.lua"));
    EXPECT_FALSE(p.removeScript("b.lua"));
    EXPECT_FALSE(p.findScript("b.lua").has_value());
    EXPECT_EQ(p.findScript("c.lua")->getConfiguration(), "second");
    EXPECT_EQ(std::vector<std::string>(p.calls.end() - 2, p.calls.end()),
              (std::vector<std::string>{"-config first one.cfg", "-script b.lua"}));
}

TEST(projectBundle, packedProjectsUnpackWithResourcesAndWithoutExportsOrCaptures) {
    tempDir dir;
    const std::string folder = dir / "proj";
    for (const char* name : {"one.cfg", "two.cfg", "a.lua", "b.lua", "c.lua", "notes.txt", "old.vqm", "trace.pcap",
                             "crash.dmp", "x.cap", "other.prj", "resources/tone.wav", "resources/img.png"})
        writeFile(folder + "/" + name, std::string("content of ") + name);
    vyxProject p;
    fill(p);
    ASSERT_TRUE(p.save(folder + "/p.prj"));
    ASSERT_TRUE(p.load(folder + "/p.prj"));
    // "second" still waits for its turn: it is packed all the same.

    std::string bundle = dir / "export.vqm";
    ASSERT_TRUE(p.pack(bundle, "", true, true));
    EXPECT_EQ(bundle, dir / "export.vqm");
    std::vector<std::string> names;
    std::filesystem::create_directories(dir / "out");
    std::filesystem::create_directories(dir / "dep");
    ASSERT_TRUE(unbundleFiles(bundle, dir / "out", names, "", ""));
    EXPECT_EQ(names, (std::vector<std::string>{"p.prj", "a.lua", "b.lua", "c.lua", "one.cfg", "two.cfg",
                                               "resources\\img.png", "resources\\tone.wav", "notes.txt"}));
    EXPECT_EQ(readFile(dir / "out/resources/tone.wav"), "content of resources/tone.wav");
    EXPECT_EQ(readFile(dir / "out/p.prj"), readFile(folder + "/p.prj"));
    ASSERT_TRUE(p.addNextPendingConfiguration());

    // For a deployment: one configuration, a project file of a fresh name, a temporary bundle.
    std::string deployed;
    ASSERT_TRUE(p.pack(deployed, "second", false, false));
    EXPECT_EQ(deployed.compare(0, getTempFolder().size(), getTempFolder()), 0);
    names.clear();
    ASSERT_TRUE(unbundleFiles(deployed, dir / "dep", names, "", ""));
    ASSERT_FALSE(names.empty());
    EXPECT_NE(names[0], "p.prj");
    EXPECT_NE(names[0].find(".prj"), std::string::npos);
    EXPECT_EQ(readFile(dir / ("dep/" + names[0])), "2105\n1\ntwo.cfg\nsecond\n0.0.0.0:0\n0\n2\na.lua\nmain\n0\n1\n1\n"
                                                   "c.lua\nmain/second\n0\n2\n1\nA project\\with two lines\n");
    EXPECT_EQ(std::count(names.begin(), names.end(), "two.cfg"), 1);
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + names[0]));   // the project folder keeps no copy
    std::filesystem::remove(deployed);

    // A file name that leads out of the project folder is not packed.
    p.newScript("../escape.lua", "main", "", 1, 1, 0);
    std::string refused;
    EXPECT_FALSE(p.pack(refused, "", false, false));
}

} // namespace
} // namespace vq::test
