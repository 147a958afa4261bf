// Definitions, their expansion by "new", "get define", "save" and the start-up replay of the
// saved session. Root layers (parent "0") and type words the construction does not know are
// built by a small stand-in that keeps their arguments in their definition text.
#include "agentTestUtil.h"
#include "tempHome.h"

#include "core/protocol.h"
#include "core/util/textConversion.h"

#include <gtest/gtest.h>

#include <map>

namespace vq::test {
namespace {

class plainLayer : public protocol {
public:
    explicit plainLayer(const std::string& type) : protocol(type, true) {}
    // The line that makes it again, its arguments each one word.
    std::string getDefinition() override {
        std::string line = newCommandPrefix() + " " + idOf() + " " + commandWord(baseObject::getName());
        for (const std::string& a : arguments) line += " " + commandWord(a);
        return line;
    }
    std::vector<std::string> arguments;
};

// "new[/tag] parent type arguments...": parent "0" makes a root layer.
void addStandInNew(server& agent) {
    agent.addCommandFamily(commandStep::construct, [&agent](session& s, const commandWords& w) -> std::optional<bool> {
        if (w.size() < 3 || w[0].compare(0, 3, "new") != 0) return std::nullopt;
        size_t slash = w[0].find('/');
        std::string tag = slash == std::string::npos ? std::string() : w[0].substr(slash + 1);
        if (!tag.empty() && protocol::findByTag(tag)) {
            s.writeFormat("tag '%s' already found\n", tag.c_str());
            return false;
        }
        protocol* parent = protocol::findByTag(w[1]);
        if (!parent && w[1] != "0") return std::nullopt;
        if (auto r = agent.expandDefinition(s, w)) return *r;
        auto* layer = new plainLayer(w[2]);
        layer->arguments.assign(w.begin() + 3, w.end());
        if (parent) parent->addProtocol(w[2] + std::to_string(layer->getInstanceId()), layer);
        if (!tag.empty()) layer->setTag(tag);
        s.writeFormat("%d%s\n", layer->getInstanceId(), tag.empty() ? "" : ("/" + tag).c_str());
        return true;
    });
}

// The definition text of every tagged layer a session built, by tag. The phy layers of the
// machine's adapters have none and are left out: other tests' veth pairs come and go with them.
std::map<std::string, std::string> taggedLayers() {
    std::map<std::string, std::string> out;
    for (int i = 1; i < protocol::getInstanceCounter(); ++i)
        if (protocol* p = protocol::findByInstance(i); p && !p->getTag().empty() && !p->getDefinition().empty())
            out[p->getTag()] = p->getDefinition();
    return out;
}

class agentDefinitions : public tempHome {};

// The answer to a name, tag or value that holds a line end or a NUL byte.
const std::string lineEndRefusal = "refused: a name or value may not hold a line end or a NUL byte\n";

TEST_F(agentDefinitions, newNamingADefinitionBuildsTheGroupAndSaveRebuildsItAfterARestart) {
    std::map<std::string, std::string> built;
    {
        runningAgent agent(addStandInNew);
        ASSERT_EQ(agent.state, 1);
        tcpClient c(agent.port());
        ASSERT_TRUE(c.send("define stage impair capacity\nnew/root 0 eth\nnew/t1 root stage\nping 1\n"));
        EXPECT_EQ(c.readUntil(okLine), "defined ok\n" + okLine);
        std::string root = c.readUntil(okLine);
        std::string group = c.readUntil(okLine);
        protocol* impair = protocol::findByTag("def:stage:t1:impair");
        protocol* capacity = protocol::findByTag("def:stage:t1:capacity");
        ASSERT_TRUE(impair && capacity) << group;
        EXPECT_EQ(impair->getLower(), protocol::findByTag("root"));
        EXPECT_EQ(capacity->getLower(), impair);
        EXPECT_EQ(group, std::to_string(impair->getInstanceId()) + "/def:stage:t1:impair\n" +
                             std::to_string(capacity->getInstanceId()) + "/def:stage:t1:capacity\ngroup set\n" +
                             okLine);
        // The line after the group still runs.
        EXPECT_EQ(c.readUntil(okLine), "pong 1 " + agent.id() + " 1 0\n" + okLine);

        ASSERT_TRUE(c.send("get define stage\nnew root stage\ndefine stage x\ndefinexyz n a\nread any thing\nsave\n"));
        EXPECT_EQ(c.readUntil(okLine), "define stage impair capacity\n" + okLine);
        EXPECT_EQ(c.readUntil(errorLine), "need tag\n" + errorLine);
        EXPECT_EQ(c.readUntil(errorLine), "failed to set definition\n" + errorLine);
        EXPECT_EQ(c.readUntil(okLine), "defined ok\n" + okLine);
        EXPECT_EQ(c.readUntil(okLine), "ok\n" + okLine);
        EXPECT_EQ(c.readUntil(okLine), "done\n" + okLine);

        std::string saved = readFile(home() + "session.txt");
        EXPECT_NE(saved.find("define n a\ndefine stage impair capacity\n"), std::string::npos) << saved;
        EXPECT_NE(saved.find("\nnew/t1 \"root\" stage * *\n"), std::string::npos) << saved;
        EXPECT_EQ(saved.find("new/def:stage"), std::string::npos) << saved;
        built = taggedLayers();
        agent->removeAllLayers();
    }
    ASSERT_TRUE(taggedLayers().empty());

    // A restarted agent replays the file and has the same graph and definitions again.
    runningAgent restarted(addStandInNew);
    ASSERT_EQ(restarted.state, 1);
    EXPECT_EQ(taggedLayers(), built);
    ASSERT_TRUE(protocol::findByTag("def:stage:t1:capacity"));
    EXPECT_EQ(protocol::findByTag("def:stage:t1:capacity")->getLower(), protocol::findByTag("def:stage:t1:impair"));
    tcpClient c(restarted.port());
    ASSERT_TRUE(c.send("get define stage\n"));
    EXPECT_EQ(c.readUntil(okLine), "define stage impair capacity\n" + okLine);
    restarted->removeAllLayers();
}

TEST_F(agentDefinitions, elementArgumentsEndAtTheWordMarkedWithAStar) {
    runningAgent agent(addStandInNew);
    tcpClient c(agent.port());
    // Types the construction does not know fall to the stand-in, which keeps their arguments.
    ASSERT_TRUE(c.send("define voice xip xudp\nnew/root 0 eth\nnew/t1 root voice 10.0.0.5 10.0.0.1 *255.255.255.0 *5000\n"));
    c.readUntil(okLine);
    c.readUntil(okLine);
    EXPECT_TRUE(c.readUntil(okLine).ends_with("group set\n" + okLine));
    ASSERT_TRUE(protocol::findByTag("def:voice:t1:xudp"));
    EXPECT_EQ(protocol::findByTag("def:voice:t1:xip")->getDefinition(),
              "new/def:voice:t1:xip \"root\" xip 10.0.0.5 10.0.0.1 255.255.255.0");
    EXPECT_EQ(protocol::findByTag("def:voice:t1:xudp")->getDefinition(),
              "new/def:voice:t1:xudp \"def:voice:t1:xip\" xudp 5000");
    ASSERT_TRUE(c.send("save\n"));
    EXPECT_EQ(c.readUntil(okLine), "done\n" + okLine);
    EXPECT_NE(readFile(home() + "session.txt").find("\nnew/t1 \"root\" voice 10.0.0.5 10.0.0.1 *255.255.255.0 *5000\n"),
              std::string::npos);
    agent->removeAllLayers();
}

TEST_F(agentDefinitions, aDefinitionThatContainsItselfIsNotExpandedAgain) {
    runningAgent agent(addStandInNew);
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("define loop a back\ndefine back loop\nnew/root 0 eth\nnew/t1 root loop\nping 1\n"));
    c.readUntil(okLine);
    c.readUntil(okLine);
    c.readUntil(okLine);
    std::string group = c.readUntil(okLine);
    EXPECT_NE(group.find("definition 'loop' contains itself\n"), std::string::npos) << group;
    EXPECT_TRUE(group.ends_with("group set\n" + okLine)) << group;
    EXPECT_EQ(c.readUntil(okLine), "pong 1 " + agent.id() + " 1 0\n" + okLine);
    agent->removeAllLayers();
}

TEST_F(agentDefinitions, replayRunsCompleteLinesAndSkipsCommentsAndOverlongLines) {
    std::vector<std::string> seen;
    auto record = [&seen](server& a) {
        a.addCommandFamily(commandStep::construct, [&seen](session&, const commandWords& w) -> std::optional<bool> {
            if (w[0] != "mark") return std::nullopt;
            seen.push_back(w.size() > 1 ? w[1] : "");
            return true;
        });
    };
    std::filesystem::create_directories(home());
    // A saved value may make a long line; only lines beyond a megabyte are skipped.
    const std::string longWord(5000, 'y');
    ASSERT_TRUE(writeFile(home() + "session.txt", "% mark comment\nmark one\nmark " + std::string(1500000, 'x') +
                                                      "\nmark " + longWord + "\nmark two\nmark last"));
    runningAgent agent(record);
    ASSERT_EQ(agent.state, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"one", longWord, "two"}));
}

// A saved value with a line end would become lines of their own at the next start: such a save is
// refused and the file stays as it was. Keys, tags and values with capitals, blanks and quotes
// are written so that they read back as they are.
TEST_F(agentDefinitions, saveQuotesEveryWordAndRefusesALineEnd) {
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("new/\"Up Link\" phy vq-none\nnew/\"Tm\" \"Up Link\" timer\n"
                       "set \"Tm\" \"Add_Timers/3\" \"periodic 600000 say \\\"hi\\\" there\"\nsave\n"));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.readUntil("-!-!-!-!-\n").ends_with(okLine));
    EXPECT_EQ(c.readUntil(okLine), "done\n" + okLine);
    const std::string saved = readFile(home() + "session.txt");
    EXPECT_NE(saved.find("\nnew/\"Up Link\" phy vq-none\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\nnew/\"Tm\" \"Up Link\" timer\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\nset \"Tm\" \"Add_Timers/3\" \"periodic 600000 say \\\"hi\\\" there\"\n"),
              std::string::npos)
        << saved;

    // A value with a line end is refused when it arrives, so the next save still holds the rest.
    ASSERT_TRUE(c.send("set \"Tm\" \"Add_Timers/4\" \"periodic 600000 first\\nnew 1 impair\"\nsave\n"));
    EXPECT_EQ(c.readUntil(errorLine), lineEndRefusal + errorLine);
    EXPECT_EQ(c.readUntil(okLine), "done\n" + okLine);
    EXPECT_EQ(readFile(home() + "session.txt"), saved);
    agent->removeAllLayers();
}

// A run-time value with blanks, quotes and backslashes, or an empty one, comes back whole: from a
// single "get", in the layer's listing (each line a command the agent reads back), and after a
// "save", a restart and the replay of the saved session.
TEST_F(agentDefinitions, runTimeValuesWithQuotesAndBackslashesComeBackWholeAfterSaveAndRestart) {
    const std::vector<std::string> texts = {
        "q\"uote\" x", "say \"hi\" there", "two  blanks ", " lead", "a\\b", "end\\", "\\\"", "\"", "",
    };
    auto key = [](size_t i) { return "Add_Timers/" + std::to_string(i + 1); };
    auto value = [&](size_t i) { return "periodic 600000 " + texts[i]; };
    // Each value as one word the agent's command reader takes.
    auto ask = [](tcpClient& c, const std::string& line) {
        EXPECT_TRUE(c.send(line + "\n"));
        return c.readUntil("-!-!-!-!-\n");
    };
    auto checkValues = [&](tcpClient& c, const char* when) {
        for (size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(ask(c, "get \"Tm\" " + quoteCommandWord(key(i))), value(i) + "\n" + okLine)
                << when << ": " << texts[i];
    };
    std::string listing;
    {
        runningAgent agent;
        ASSERT_EQ(agent.state, 1);
        tcpClient c(agent.port());
        EXPECT_TRUE(ask(c, "new/\"Up Link\" phy vq-none").ends_with(okLine));
        EXPECT_TRUE(ask(c, "new/\"Tm\" \"Up Link\" timer").ends_with(okLine));
        for (size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(ask(c, "set \"Tm\" " + quoteCommandWord(key(i)) + " " + quoteCommandWord(value(i))),
                      "ok\n" + okLine)
                << texts[i];
        checkValues(c, "set");
        listing = ask(c, "get \"Tm\"");
        // Every listed timer is a value in double quotes with its quotes and backslashes escaped.
        for (size_t i = 0; i < texts.size(); ++i)
            EXPECT_NE(listing.find("set Tm " + key(i) + " " + quoteCommandWord(value(i)) + "\n"), std::string::npos)
                << texts[i] << " in " << listing;
        EXPECT_EQ(ask(c, "save"), "done\n" + okLine);
        agent->removeAllLayers();
    }
    runningAgent restarted;
    ASSERT_EQ(restarted.state, 1);
    tcpClient c(restarted.port());
    checkValues(c, "restart");
    EXPECT_EQ(ask(c, "get \"Tm\""), listing);
    restarted->removeAllLayers();
}

// Names, tags and values holding a line end, a carriage return or a NUL byte are refused at once
// with the reason, whatever word of "define", "new" or "set" holds them; nothing of them is
// made, "save" afterwards writes everything else, and a restart brings that back.
TEST_F(agentDefinitions, lineEndsAndNulsInNamesTagsAndValuesAreRefusedAndTheSessionStillSaves) {
    const std::string nul(1, '\0');
    const std::vector<std::string> refused = {
        "define \"x\\nnew/inj 1\" impair",
        "define \"x\\rimpair\" impair",
        "define \"x" + nul + "y\" impair",
        "define xz \"impair\\ncapacity\"",
        "new/\"t\\nnew/inj2 1 impair\" \"Up Link\" timer",
        "new/\"t\\rx\" \"Up Link\" timer",
        "new/\"t" + nul + "x\" \"Up Link\" timer",
        "new/t9 \"Up Link\" player \"a\\nb.wav\"",
        "set \"Tm\" \"Add_Timers/4\" \"periodic 600000 first\\nnew 1 impair\"",
        "set \"Tm\" \"Add_Timers/4\" \"periodic 600000 a\\rb\"",
        "set \"Tm\" \"Add_Timers/4\" \"periodic 600000 a" + nul + "b\"",
        "set \"Tm\" tag \"a\\nb\"",
        "set \"Tm\" \"Add_\\nTimers/4\" 1",
    };
    std::string saved;
    {
        runningAgent agent;
        ASSERT_EQ(agent.state, 1);
        tcpClient c(agent.port());
        ASSERT_TRUE(c.send("define stage impair\nnew/\"Up Link\" phy vq-none\nnew/\"Tm\" \"Up Link\" timer\n"
                           "set \"Tm\" \"Add_Timers/3\" \"periodic 600000 say there\"\n"));
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(c.readUntil("-!-!-!-!-\n").ends_with(okLine));
        const int layers = protocol::getInstanceCounter();
        for (const std::string& line : refused) {
            ASSERT_TRUE(c.send(line + "\n"));
            EXPECT_EQ(c.readUntil("-!-!-!-!-\n"), lineEndRefusal + errorLine) << line;
        }
        EXPECT_EQ(protocol::getInstanceCounter(), layers);
        ASSERT_TRUE(c.send("save\n"));
        EXPECT_EQ(c.readUntil("-!-!-!-!-\n"), "done\n" + okLine);
        saved = readFile(home() + "session.txt");
        EXPECT_NE(saved.find("define stage impair\n"), std::string::npos) << saved;
        EXPECT_NE(saved.find("\nset \"Tm\" \"Add_Timers/3\" \"periodic 600000 say there\"\n"), std::string::npos)
            << saved;
        EXPECT_EQ(saved.find("inj"), std::string::npos) << saved;
        EXPECT_EQ(saved.find("Add_Timers/4"), std::string::npos) << saved;
        agent->removeAllLayers();
    }
    runningAgent restarted;
    ASSERT_EQ(restarted.state, 1);
    tcpClient c(restarted.port());
    ASSERT_TRUE(protocol::findByTag("Tm"));
    EXPECT_EQ(protocol::findByTag("Tm")->getLower(), protocol::findByTag("Up Link"));
    ASSERT_TRUE(c.send("get define stage\nsave\n"));
    EXPECT_EQ(c.readUntil("-!-!-!-!-\n"), "define stage impair\n" + okLine);
    EXPECT_EQ(c.readUntil("-!-!-!-!-\n"), "done\n" + okLine);
    const std::string again = readFile(home() + "session.txt");
    EXPECT_NE(again.find("\nset \"Tm\" \"Add_Timers/3\" \"periodic 600000 say there\"\n"), std::string::npos)
        << again;
    restarted->removeAllLayers();
}

// Every line of the session file that the agent refuses at the start is logged with its answer.
TEST_F(agentDefinitions, replayLogsEveryRefusedLine) {
    std::filesystem::create_directories(home());
    ASSERT_TRUE(writeFile(home() + "session.txt", "set nosuchlayer \"Blocked\" 1\nread anything\nnew 99999 impair\n"));
    testing::internal::CaptureStdout();
    {
        runningAgent agent([](server& a) { a.setLogLevel(3); });
        EXPECT_EQ(agent.state, 1);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("refused: set nosuchlayer \"Blocked\" 1 => bad request [set nosuchlayer Blocked 1]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("refused: new 99999 impair => bad request"), std::string::npos) << log;
    EXPECT_EQ(log.find("refused: read"), std::string::npos) << log;
}

TEST_F(agentDefinitions, saveThatCannotWriteAnswersTheErrorLine) {
    runningAgent agent;
    // The home folder is a file, so nothing can be written beneath it.
    ASSERT_TRUE(writeFile(home().substr(0, home().size() - 1), "in the way"));
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("save\n"));
    EXPECT_EQ(c.readUntil(errorLine), "cannot save sesssion\n" + errorLine);
}

} // namespace
} // namespace vq::test
