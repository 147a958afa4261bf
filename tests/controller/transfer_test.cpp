// File transfers between a link and the real agent: uploads that arrive byte for byte (checked
// with sha256sum), a file the agent holds already, a changed file with the same byte sum,
// empty and one-byte files, the "resources" folder, names that leave the project folder, and
// downloads that keep an existing file.
#include "controllerTestUtil.h"

#include "agent/tempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace vq::test {
namespace {

// A link that counts what its transfer hooks are told.
class transferClient : public recordingClient {
public:
    transferClient() : recordingClient(nullptr, 3) {}
    ~transferClient() override { shutdownAndWait(); }
    void onProgress(int percent) override { progress.push_back(percent); }
    void onTransferStarted(const std::string& path) override { started.push_back(path); }
    void onTransferFailed(const std::string& path) override { failed.push_back(path); }
    std::vector<int> progress;
    std::vector<std::string> started, failed;
};

std::string sha256sum(const std::string& path) {
    return commandOutput("sha256sum '" + path + "'").substr(0, 64);
}

class transfers : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        project = root + "/project/";
        std::filesystem::create_directories(project + "resources");
        link.setProjectFolder(project);
        link.setAddress("127.0.0.1:" + std::to_string(agent->port()));
        link.launch();
        link.connect();
        ASSERT_TRUE(link.waitState(clientConnected));
    }
    void TearDown() override {
        link.shutdownAndWait();
        agent.reset();
        tempHome::TearDown();
    }

    std::unique_ptr<runningAgent> agent;
    transferClient link;
    std::string project;
};

TEST_F(transfers, uploadsArriveWholeAndAreSentAgainOnlyWhenChanged) {
    if (!haveTool("sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
    std::string data(300000, '\0');
    std::mt19937 random(7);
    for (char& c : data) c = char(random());
    data.replace(1000, 8, "doneenod");   // the old end marker inside the data changes nothing
    if (data[10] == data[20]) data[20] = char(data[10] + 1);
    ASSERT_TRUE(writeFile(project + "data.bin", data));

    ASSERT_TRUE(link.xfer("data.bin", false));
    EXPECT_EQ(sha256sum(temp() + "data.bin"), sha256sum(project + "data.bin"));
    ASSERT_FALSE(link.progress.empty());
    EXPECT_EQ(link.progress.back(), 100);
    EXPECT_EQ(link.started, (std::vector<std::string>{"data.bin"}));

    std::string target = project + "back.bin";
    ASSERT_TRUE(link.download("data.bin", target, false, true));
    EXPECT_EQ(target, project + "back.bin");
    EXPECT_EQ(sha256sum(target), sha256sum(project + "data.bin"));

    // The same file again: the agent answers "stop" and no byte is sent.
    const size_t progressBefore = link.progress.size();
    ASSERT_TRUE(link.xfer("data.bin", false));
    EXPECT_EQ(link.progress.size(), progressBefore);

    // Two bytes swapped keep the byte sum but not the digest: the file is sent again.
    std::swap(data[10], data[20]);
    ASSERT_TRUE(writeFile(project + "data.bin", data));
    ASSERT_TRUE(link.xfer("data.bin", false));
    EXPECT_GT(link.progress.size(), progressBefore);
    EXPECT_EQ(readFile(temp() + "data.bin"), data);

    // Downloads keep an existing file: ".dat" is appended until the name is free.
    std::string again = project + "back.bin";
    ASSERT_TRUE(link.download("data.bin", again, false, false));
    EXPECT_EQ(again, project + "back.bin.dat");
    std::string third = project + "back.bin";
    ASSERT_TRUE(link.download("data.bin", third, false, false));
    EXPECT_EQ(third, project + "back.bin.dat.dat");
    EXPECT_EQ(readFile(third), data);

    std::string missing = project + "none.bin";
    EXPECT_FALSE(link.download("no-such-file.bin", missing, false, true));
    EXPECT_FALSE(exists(missing));
    EXPECT_TRUE(link.failed.empty());
    // The agent's multiple-access setting is back as it was.
    EXPECT_FALSE(link.getMultipleAccess());
}

TEST_F(transfers, emptyAndOneByteFilesUploadAndResourcesAreFoundByName) {
    ASSERT_TRUE(writeFile(project + "empty.txt", ""));
    ASSERT_TRUE(writeFile(project + "one.txt", "x"));
    ASSERT_TRUE(writeFile(project + "resources/tone.wav", "RIFF...."));
    ASSERT_TRUE(link.xfer("empty.txt", false));
    EXPECT_TRUE(exists(temp() + "empty.txt"));
    EXPECT_EQ(readFile(temp() + "empty.txt"), "");
    ASSERT_TRUE(link.xfer("one.txt", false));
    EXPECT_EQ(readFile(temp() + "one.txt"), "x");
    ASSERT_TRUE(link.xfer("tone.wav", false));
    EXPECT_EQ(readFile(temp() + "tone.wav"), "RIFF....");
    EXPECT_EQ(link.started.back(), "resources\\tone.wav");
    EXPECT_TRUE(link.failed.empty());
}

TEST_F(transfers, namesOutsideTheProjectFolderAreRefused) {
    ASSERT_TRUE(writeFile(root + "/outside.txt", "secret"));
    for (const std::string& name : {std::string("../outside.txt"), root + "/outside.txt", std::string("missing.txt")})
        EXPECT_FALSE(link.xfer(name, false)) << name;
    EXPECT_EQ(link.failed.size(), 3u);
    EXPECT_FALSE(exists(temp() + "outside.txt"));
}

} // namespace
} // namespace vq::test
