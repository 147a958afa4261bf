// newElement against a real agent: a layer the agent builds joins the client's element tree, and
// one it refuses (unknown layer type, a parent it does not hold, a taken name, a parameter the
// layer's initialisation refuses) leaves nothing on the controller's side.
#include "scriptTestUtil.h"

#include "agent/layerTypes.h"
#include "controller/client.h"
#include "core/protocol.h"
#include "elements/networkElement.h"

#include <set>
#include <sstream>

namespace vq::test {
namespace {

// A config layer given one argument: its initialisation refuses the argument "refuse".
class argumentLayer : public protocol {
public:
    explicit argumentLayer(bool accept) : protocol("config"), accept(accept) {}
    bool init() override { return accept; }

private:
    bool accept;
};

void collectNames(networkElement* element, std::set<std::string>& all, std::set<std::string>& made) {
    for (networkElement* child : element->getChildren()) {
        all.insert(child->getRawName());
        if (child->isMade()) made.insert(child->getRawName());
        collectNames(child, all, made);
    }
}

class newElementRefusal : public scriptFixture {
protected:
    void SetUp() override {
        scriptFixture::SetUp();
        unregisterLayerType("echo");
        registerLayerType({"config", {4}, false, [](layerBuild& b) {
                               auto* layer = b.adopt(new argumentLayer(b.word(3) != "refuse"));
                               b.link(b.parent, "config", layer);
                               return buildResult::main(layer);
                           }});
        agent = std::make_unique<runningAgent>();
        ASSERT_NO_FATAL_FAILURE(connectAndMakeInterface(*agent, link, interface));
        // An element the agent does not hold (never made), and a layer only the agent holds.
        idle = createElementOfType("config", link, "idle");
        ASSERT_NE(idle, nullptr);
        interface->addChildAndRegister(idle);
        ASSERT_TRUE(link->sendCommand("new/\"ghost\" \"vmA\" config", false, nullptr, nullptr));
    }
    void TearDown() override {
        scriptFixture::TearDown();
        agent.reset();
    }

    // The result newElement gave the script, or the error it raised.
    std::string newElement(const std::string& name, const std::string& parent, const std::string& type,
                           const std::string& parameter) {
        output.clear();
        const std::string call = "newElement('A', '" + name + "', '" + parent + "', '" + type + "', '" + parameter + "')";
        EXPECT_TRUE(runScript(unplacedFunction + "function main()\n  local ok, r = pcall(function() return " + call +
                              " end)\n  print('result ' .. (ok and tostring(r) or unplaced(r, 2)))\nend\n"));
        for (const std::string& line : output.all())
            if (line.rfind("result ", 0) == 0) return line.substr(7, line.find('\n') - 7);
        return "(nothing printed)";
    }

    // The tags of the layers the agent holds on vmA, from "list prot"
    // ("<n> <type> <type>/<tag> <lower n>(<lower tag>) ...").
    std::set<std::string> agentLayersOnVmA() {
        std::string reply;
        EXPECT_TRUE(link->sendRequest(reply, "list prot", false, nullptr, nullptr));
        std::set<std::string> tags;
        std::istringstream in(reply);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string number, type, described, lower;
            fields >> number >> type >> described >> lower;
            const size_t slash = described.find('/');
            if (slash != std::string::npos && lower.find("(vmA)") != std::string::npos)
                tags.insert(described.substr(slash + 1));
        }
        return tags;
    }

    std::set<std::string> registeredNames() {
        std::set<std::string> names;
        localLockGuard hold(link->getElementLock());
        for (const auto& [name, element] : link->getElementMap()) names.insert(name);
        return names;
    }

    std::unique_ptr<layerTypeSnapshot> types = std::make_unique<layerTypeSnapshot>();
    std::unique_ptr<runningAgent> agent;
    client* link = nullptr;
    networkElement* interface = nullptr;
    networkElement* idle = nullptr;
};

TEST_F(newElementRefusal, onlyLayersTheAgentBuiltJoinTheTree) {
    struct row {
        const char* what;
        std::string name, parent, type, parameter;
        std::string result;
    };
    // In order: each row starts from what the rows before it left.
    const std::vector<row> rows = {
        {"created", "c1", "vmA", "config", "", "true"},
        {"created with an argument", "c2", "vmA", "config", "keep", "true"},
        {"layer type the agent does not know", "e1", "vmA", "echo", "", "false"},
        {"parent the agent does not hold", "c3", "idle", "config", "", "false"},
        {"parent nobody holds", "c3", "nowhere", "config", "", "newElement: parent not found"},
        {"name of an element in the tree", "c1", "vmA", "config", "", "false"},
        {"name only the agent holds", "ghost", "vmA", "config", "", "false"},
        {"argument the layer refuses at init", "c4", "vmA", "config", "refuse", "false"},
        {"name of a refused layer is free again", "c4", "vmA", "config", "", "true"},
    };
    // The machine's own interfaces are in the tree too; they stay as they are.
    std::set<std::string> registered = registeredNames();
    std::set<std::string> onVmA = {"idle"};
    std::set<std::string> onAgent = {"ghost"};
    ASSERT_EQ(agentLayersOnVmA(), onAgent);
    networkElement* first = nullptr;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(newElement(r.name, r.parent, r.type, r.parameter), r.result);
        if (r.result == "true") {
            registered.insert(r.name);
            onVmA.insert(r.name);
            onAgent.insert(r.name);
        }
        if (!first) first = owner->findElement("A_c1");

        std::set<std::string> all, made;
        collectNames(interface, all, made);
        EXPECT_EQ(all, onVmA);
        // The link knows the names of the tree only: no later call finds a refused element.
        EXPECT_EQ(registeredNames(), registered);
        // Every made element is a layer of the agent; the agent holds nothing else but "ghost".
        made.insert("ghost");
        EXPECT_EQ(made, onAgent);
        EXPECT_EQ(agentLayersOnVmA(), onAgent);
    }
    // The element that had the name first keeps it, made and in its place.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(owner->findElement("A_c1"), first);
    EXPECT_TRUE(first->isMade());
    EXPECT_EQ(first->getParent(), interface);
    EXPECT_FALSE(idle->isMade());
}

} // namespace
} // namespace vq::test
