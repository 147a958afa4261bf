// Uploads ("xfer"), downloads ("dl", also of the agent's log) and shell commands ("execute"),
// over real loopback connections and through socat.
#include "agentTestUtil.h"
#include "agent/layerTypes.h"
#include "tempHome.h"

#include "core/protocol.h"
#include "core/util/files.h"
#include "framework/util/fileArchive.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

namespace vq::test {
namespace {

std::string checksumText(const std::string& path, size_t size) {
    char text[16];
    snprintf(text, sizeof text, "%x", unsigned(fileByteChecksum(path, uint32_t(size))));
    return text;
}

// Bytes of every value, line ends included, so nothing in the transfer may treat them as text.
std::string binaryContent(size_t size) {
    std::string content(size, '\0');
    uint32_t x = 12345;
    for (auto& c : content) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return content;
}

class agentFiles : public tempHome {};

TEST_F(agentFiles, theLogGoesOnWhenItsDownloadIsNeverTaken) {
    runningAgent agent([&](server& a) {
        a.setLogLevel(7);
        ASSERT_TRUE(a.openLogFile(root + "/agent.log"));
    });
    ASSERT_EQ(agent.state, 1);
    {
        tcpClient c(agent.port());
        ASSERT_TRUE(c.send("dl [log]\n"));
        ASSERT_EQ(c.read(3), "ok ");
    }
    // The controller went away before "dl": the log is written again.
    EXPECT_TRUE(eventually([&] {
        agent->log(3, "%s: after the broken download", "test");
        return readFile(root + "/agent.log").find("after the broken download") != std::string::npos;
    }));
}

// The layers write into the agent's log file; once the log has been sent they write into it
// again, not elsewhere.
TEST_F(agentFiles, layersLogIntoTheAgentsLogAgainOnceItHasBeenSent) {
    runningAgent agent([&](server& a) {
        a.setLogLevel(3);
        ASSERT_TRUE(a.openLogFile(root + "/agent.log"));
    });
    ASSERT_EQ(agent.state, 1);
    protocol layer("logged", true);
    layer.setLogLevel(3);
    layer.setLogFile(agent->getLogFile());
    layer.log(3, "%s: before the download", "layer");
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("dl [log]\n"));
    std::string line = c.readUntil("\n");
    ASSERT_EQ(line.compare(0, 3, "ok "), 0) << line;
    ASSERT_TRUE(c.send("dl\n"));
    std::string bytes = c.read(size_t(std::stoul(line.substr(3))));
    EXPECT_NE(bytes.find("before the download"), std::string::npos);
    EXPECT_TRUE(eventually([&] {
        layer.log(3, "%s: after the download", "layer");
        return readFile(root + "/agent.log").find("after the download") != std::string::npos;
    }));
}

TEST_F(agentFiles, socatUploadArrivesWholeRepeatIsStoppedAndDownloadsAnnounceTheirSize) {
    if (!haveTool("socat")) GTEST_SKIP() << "socat is not installed";
    runningAgent agent([&](server& a) {
        a.setLogLevel(7);
        ASSERT_TRUE(a.openLogFile(root + "/agent.log"));
    });
    ASSERT_EQ(agent.state, 1);
    const std::string source = root + "/source.bin";
    const std::string content = binaryContent(200000);
    ASSERT_TRUE(writeFile(source, content));
    const std::string sum = checksumText(source, content.size());
    const std::string socat = " | timeout 20 socat -t 2 - TCP:127.0.0.1:" + std::to_string(agent.port()) + ",shut-none";
    const std::string xfer = "xfer res/a.bin " + sum + " " + std::to_string(content.size()) + " 0";

    EXPECT_EQ(commandOutput("(printf '" + xfer + "\\n'; cat '" + source + "'; printf doneenod)" + socat),
              "ok\n" + okLine + "done\n");
    EXPECT_EQ(readFile(temp() + "a.bin"), content);

    // The same file again: already there, the connection ends.
    EXPECT_EQ(commandOutput("printf '" + xfer + "\\n'" + socat), "stop\n" + okLine);

    // The download announces the size, then the bytes follow and nothing else.
    std::string file = commandOutput("printf 'dl a.bin\\ndl\\n'" + socat);
    const std::string announced = "ok " + std::to_string(content.size()) + "\n";
    EXPECT_EQ(file.size(), announced.size() + content.size());
    EXPECT_TRUE(file == announced + content) << file.substr(0, 20);

    std::string log = commandOutput("printf 'dl [log]\\ndl\\n'" + socat);
    size_t lineEnd = log.find('\n');
    ASSERT_NE(lineEnd, std::string::npos);
    ASSERT_EQ(log.compare(0, 3, "ok "), 0) << log.substr(0, 200);
    std::string bytes = log.substr(lineEnd + 1);
    EXPECT_EQ(std::to_string(bytes.size()), log.substr(3, lineEnd - 3));
    EXPECT_NE(bytes.find("processing xfer request"), std::string::npos);
    // The log is written again once it has been sent.
    EXPECT_TRUE(eventually([&] {
        agent->log(3, "%s: after the download", "test");
        return readFile(root + "/agent.log").find("after the download") != std::string::npos;
    }));
}

// The sized form: exactly the announced bytes are read and kept only when they carry the
// announced SHA-256; the old end marker inside the data is data.
TEST_F(agentFiles, sizedUploadsKeepExactlyTheBytesThatCarryTheirDigest) {
    if (!haveTool("socat") || !haveTool("sha256sum")) GTEST_SKIP() << "socat or sha256sum is not installed";
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    const std::string source = root + "/sized.bin";
    std::string content = binaryContent(150000);
    content.replace(5000, 8, "doneenod");
    ASSERT_TRUE(writeFile(source, content));
    const std::string digest = commandOutput("sha256sum '" + source + "'").substr(0, 64);
    const std::string socat = " | timeout 20 socat -t 2 - TCP:127.0.0.1:" + std::to_string(agent.port()) + ",shut-none";
    auto xfer = [&](const std::string& size, const std::string& sha) {
        return "xfer \"s.bin\" 0 0 0 " + size + " " + sha;
    };
    const std::string size = std::to_string(content.size());
    EXPECT_EQ(commandOutput("(printf '" + xfer(size, digest) + "\\n'; cat '" + source + "'; printf trailing)" + socat),
              "ok\n" + okLine + "done\n");
    EXPECT_EQ(readFile(temp() + "s.bin"), content);
    // Held already: the same size and digest answer "stop".
    EXPECT_EQ(commandOutput("printf '" + xfer(size, digest) + "\\n'" + socat), "stop\n" + okLine);
    // Bytes that do not carry the digest are not kept; the old file stays.
    const std::string other(64, 'a');
    EXPECT_EQ(commandOutput("(printf '" + xfer(size, other) + "\\n'; cat '" + source + "')" + socat),
              "ok\n" + okLine + "upload failed\n");
    EXPECT_EQ(readFile(temp() + "s.bin"), content);
    // An empty file is complete at once.
    const std::string none = commandOutput("printf '' | sha256sum").substr(0, 64);
    EXPECT_EQ(commandOutput("printf '" + xfer("0", none) + "\\n'" + socat), "ok\n" + okLine + "done\n");
    EXPECT_EQ(readFile(temp() + "s.bin"), "");
    // A size or digest that is no number or no digest is refused.
    EXPECT_EQ(commandOutput("printf '" + xfer("12x", digest) + "\\n'" + socat).compare(0, 34,
                                                                                   "cannot store the file: bad size or"),
              0);
}

TEST_F(agentFiles, uploadNamesEndInTheTemporaryFolderAndUnsafeNamesAreRefused) {
    runningAgent agent([](server& a) { a.setMultipleAccess(true); });
    ASSERT_EQ(agent.state, 1);
    struct row {
        std::string line;
        std::string reply;   // the start of the reply
        std::string stored;  // the file in the temporary folder, empty for none
    };
    const row rows[] = {
        // 18a: the checksum of "abcd"
        {"xfer res/a.wav 18a 4 0", "ok\n", "a.wav"},
        {"xfer \"res\\\\b.wav\" 18a 4 0", "ok\n", "b.wav"},
        {"xfer res/.. 1f2e 4 0", "cannot store 'res/..'", ""},
        {"xfer \"\" 1f2e 4 0", "cannot store ''", ""},
    };
    for (const row& r : rows) {
        tcpClient c(agent.port());
        ASSERT_TRUE(c.send(r.line + "\n"));
        if (r.stored.empty()) {
            std::string reply = c.readUntil(errorLine);
            EXPECT_EQ(reply.compare(0, r.reply.size(), r.reply), 0) << r.line << ": " << reply;
            continue;
        }
        EXPECT_EQ(c.readUntil(okLine), r.reply + okLine) << r.line;
        ASSERT_TRUE(c.send("abcddoneenod"));
        EXPECT_EQ(c.readUntil("done\n"), "done\n") << r.line;
        EXPECT_EQ(readFile(temp() + r.stored), "abcd") << r.line;
    }
}

// A layer's file argument: a bare name that an upload stored in the temporary folder is that
// file (a configuration ships its files before it makes the layers that name them); other names
// resolve inside the home folder, and names leading elsewhere are refused.
TEST_F(agentFiles, aLayerFileNamedBareIsTheUploadedOneBeforeTheHomeFolders) {
    const std::string shipped = getTempFolder();   // made on first use
    ASSERT_EQ(shipped, temp());
    ::mkdir(home().c_str(), 0700);
    ASSERT_TRUE(writeFile(shipped + "shipped.pem", "t"));
    ASSERT_TRUE(writeFile(home() + "shipped.pem", "h"));
    ASSERT_TRUE(writeFile(home() + "own.pem", "h"));
    ASSERT_EQ(::mkdir((home() + "sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((shipped + "sub").c_str(), 0700), 0);
    ASSERT_TRUE(writeFile(shipped + "x.pem", "t"));
    struct row {
        const char* name;
        bool ok;
        std::string resolved;
    };
    const row rows[] = {
        {"shipped.pem", true, shipped + "shipped.pem"},
        {"own.pem", true, home() + "own.pem"},
        {"sub/x.pem", true, home() + "sub/x.pem"},
        {"sub", true, home() + "sub"},   // a folder of the temporary folder is no shipped file
        {"../x.pem", false, ""},
        {"/etc/passwd", false, ""},
    };
    for (const row& r : rows) {
        std::string resolved, error;
        EXPECT_EQ(resolveLayerFile(r.name, resolved, error), r.ok) << r.name << ": " << error;
        if (r.ok) {
            EXPECT_EQ(resolved, r.resolved) << r.name;
        }
    }
}

TEST_F(agentFiles, secondXferDuringAnUploadGetsOnlyTheErrorLine) {
    runningAgent agent;
    tcpClient c(agent.port());
    // Both lines in one segment: the second one is the upload's content, not a command.
    ASSERT_TRUE(c.send("xfer x.bin 16b 3 0\n"));   // 16b: the checksum of "xyz"
    EXPECT_EQ(c.readUntil(okLine), "ok\n" + okLine);
    auto s = agent.firstTcpSession();
    ASSERT_TRUE(s);
    EXPECT_FALSE(agent->newInDataParsedAux(*s, {"xfer", "y.bin", "0", "3", "0"}));
    ASSERT_TRUE(c.send("xyzdoneenod"));
    EXPECT_EQ(c.readUntil("done\n"), "done\n");
    EXPECT_EQ(readFile(temp() + "x.bin"), "xyz");
    EXPECT_FALSE(exists(temp() + "y.bin"));
}

TEST_F(agentFiles, brokenUploadLeavesTheOldFileAsItWas) {
    runningAgent agent;
    std::string folder = getTempFolder();
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(writeFile(folder + "keep.txt", "old content"));
    {
        tcpClient c(agent.port());
        ASSERT_TRUE(c.send("xfer keep.txt 0 3 0\n"));
        EXPECT_EQ(c.readUntil(okLine), "ok\n" + okLine);
        ASSERT_TRUE(c.send("new"));
        c.readUntil("x", 100);
    }   // the connection breaks before the end marker
    EXPECT_TRUE(eventually([&] { return agent->tcpSessionList().empty(); }));
    EXPECT_EQ(readFile(folder + "keep.txt"), "old content");
}

TEST_F(agentFiles, downloadsOutsideTheFoldersOrOfMissingFilesAreStopped) {
    runningAgent agent([](server& a) { a.setMultipleAccess(true); });
    const std::string folder = getTempFolder();
    struct row {
        std::string name;
        std::string reply;
    };
    const row rows[] = {
        {"missing.txt", "stop\nbad request [dl missing.txt]\n"},
        {"../x.txt", "stop\ncannot download '../x.txt'"},
        {"/etc/passwd", "stop\ncannot download '/etc/passwd'"},
    };
    for (const row& r : rows) {
        tcpClient c(agent.port());
        ASSERT_TRUE(c.send("dl " + r.name + "\n"));
        std::string reply = c.readUntil(errorLine);
        EXPECT_EQ(reply.compare(0, r.reply.size(), r.reply), 0) << reply;
        EXPECT_TRUE(reply.ends_with(errorLine)) << reply;
    }
    // An absolute name inside the temporary folder is taken as it is.
    ASSERT_TRUE(writeFile(folder + "inside.txt", "12345"));
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("dl \"" + folder + "inside.txt\"\ndl\n"));
    EXPECT_EQ(c.read(10), "ok 5\n12345");
    // Once the file has gone the session answers again.
    EXPECT_TRUE(eventually([&] {
        auto s = agent->tcpSessionList();
        return !s.empty() && !s.front()->isMuted();
    }));
    ASSERT_TRUE(c.send("ping 3\n"));
    EXPECT_EQ(c.readUntil(okLine), "pong 3 " + agent.id() + " 1 0\n" + okLine);
}

TEST_F(agentFiles, executeRunsOnlyWhenEnabledAndItsOutputCannotEndTheReply) {
    runningAgent enabled([](server& a) { a.setExecuteEnabled(true); });
    {
        tcpClient c(enabled.port());
        ASSERT_TRUE(c.send("execute \"printf 'a b\\n-!-!-!-!-ok-!-!-!-!-\\n'\"\n"));
        EXPECT_EQ(c.readUntil(okLine), "a b\n-*-*-*-*-ok-*-*-*-*-\n" + okLine);
        ASSERT_TRUE(c.send("execute true\n"));
        EXPECT_EQ(c.readUntil(errorLine), "bad request [execute true]\n" + errorLine);
    }
    runningAgent disabled;
    tcpClient c(disabled.port());
    ASSERT_TRUE(c.send("execute \"echo hi\"\n"));
    EXPECT_EQ(c.readUntil(errorLine), "execute is not enabled\n" + errorLine);
}

} // namespace
} // namespace vq::test

namespace vq::test {
namespace {

// A FIFO, a folder: neither is sent nor replaced, and the agent goes on at once.
TEST_F(agentFiles, onlyRegularFilesAreSentOrReplaced) {
    runningAgent agent([](server& a) { a.setMultipleAccess(true); });
    const std::string folder = getTempFolder();
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(mkfifo((folder + "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((folder + "sub").c_str(), 0700), 0);
    struct row {
        std::string line;
        std::string reply;
    };
    const row rows[] = {
        {"dl pipe", "stop\ncannot download 'pipe': not a regular file\n" + errorLine},
        {"dl sub", "stop\ncannot download 'sub': not a regular file\n" + errorLine},
        {"xfer pipe 0 1 0", "cannot store 'pipe': not a regular file there\n" + errorLine},
        {"xfer sub 0 1 0", "cannot store 'sub': not a regular file there\n" + errorLine},
        {"xfer \"a\\nb\" 0 1 0", "cannot store the file: its name holds a line end\n" + errorLine},
    };
    for (const row& r : rows) {
        tcpClient c(agent.port());
        ASSERT_TRUE(c.send(r.line + "\n"));
        EXPECT_EQ(c.readUntil(errorLine), r.reply) << r.line;
        ASSERT_TRUE(c.send("ping 1\n"));
        EXPECT_NE(c.readUntil(okLine).find("pong 1"), std::string::npos) << r.line;
    }
    EXPECT_FALSE(exists(folder + "a\nb"));
    EXPECT_FALSE(exists(folder + "b"));
}

// A download announced and never asked for ends with the next command, which is answered.
TEST_F(agentFiles, aPreparedDownloadGivesWayToTheNextCommand) {
    runningAgent agent;
    ASSERT_TRUE(writeFile(getTempFolder() + "five.txt", "12345"));
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("dl five.txt\n"));
    EXPECT_EQ(c.read(5), "ok 5\n");
    ASSERT_TRUE(c.send("ping 2\n"));
    EXPECT_EQ(c.readUntil(okLine), "pong 2 " + agent.id() + " 1 0\n" + okLine);
    // Nothing is left to stream.
    ASSERT_TRUE(c.send("dl\n"));
    EXPECT_EQ(c.readUntil(okLine), okLine);
    // Inside a block the announcement is one of the lines' answers, and the block still ends
    // with its ok line.
    ASSERT_TRUE(c.send("block:0000011dl five.txt\n\nping 3\n"));
    EXPECT_EQ(c.readUntil(okLine), okLine);
    EXPECT_EQ(c.readUntil(okLine), "pong 3 " + agent.id() + " 1 0\n" + okLine);
}

// A second "xfer" line sent without waiting for the answer to the first would become part of
// the file: the file does not carry its announced checksum, so it is not stored.
TEST_F(agentFiles, aPipelinedSecondXferNeverEndsUpInTheFile) {
    runningAgent agent;
    const std::string folder = getTempFolder();
    ASSERT_TRUE(writeFile(folder + "x.bin", "old"));
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("xfer x.bin 16b 3 0\nxfer y.bin 0 3 0\n"));   // 16b: the checksum of "xyz"
    EXPECT_EQ(c.readUntil(okLine), "ok\n" + okLine);
    ASSERT_TRUE(c.send("xyzdoneenod"));
    EXPECT_EQ(c.readUntil("\n"), "upload failed\n");
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_EQ(readFile(folder + "x.bin"), "old");
    EXPECT_FALSE(exists(folder + "y.bin"));
}

} // namespace
} // namespace vq::test
