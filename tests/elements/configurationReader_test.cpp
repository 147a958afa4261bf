// The configuration file reader on files in the editor's format: blocks, comments, dynamic parts,
// interface records with and without exact match and re-mapping, and parent links.
#include "fakeLink.h"

#include "common/tempFolder.h"
#include "elements/configElement.h"
#include "elements/configurationReader.h"
#include "elements/network/lowLevelIfElement.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

// A link whose agent lists these interfaces.
struct linkWithInterfaces {
    // The interface elements are constructed with the address of this member, so the struct has to
    // outlive each use of an element found through it.
    fakeLink link;
    // The interfaces go under the root in the order given. That order matters: a test that lists
    // eth0 before eth1 counts on eth0 being the first real adapter.
    explicit linkWithInterfaces(const std::vector<std::string>& names) {
        for (const std::string& n : names) link.root.addChildAndRegister(new lowLevelIfElement(&link, n));
    }
    // Gives null when no element of that name is registered, which the tests use to show that a
    // block built nothing.
    networkElement* find(const std::string& name) { return link.findElement(name); }
};

// Builds one complete block. In the record the first field is the box's own id and the eleventh
// its parent's, so "6,1,1,0,0,0,config layer,config,80,25,5,0,0" is box 6 on box 5. The parameters
// and the dynamic part must end in a newline of their own, or their last line would run into the
// separator that follows.
std::string block(const std::string& record, const std::string& type, const std::string& name,
                  const std::string& parameters = std::string(), const std::string& dynamic = std::string()) {
    // The block opens and closes with the same separator line, so two joined blocks have two of
    // them in a row: the first closes, the second opens.
    std::string text = "-!-!-!-!-\n" + record + "\nGroup_Name:STACK\nType:" + type + "\nName=" + name + "\n" + parameters;
    // The dashed line splits the parameters from the runtime commands. It is written just when
    // there are such commands, so the other blocks have no dynamic part at all.
    if (!dynamic.empty()) text += "--------\n" + dynamic;
    return text + "-!-!-!-!-\n";
}

// Shortens the call for the tests that need no list of refused values. Both nextId and items are
// passed by reference, so a test that reads twice carries them from one read into the next unless
// it resets them.
bool read(fakeLink& link, const std::string& text, elementItemList& items, int32_t& nextId, bool remap,
          std::string* error = nullptr) {
    return readConfigurationText(&link, text, nextId, nullptr, items, remap, error);
}

// The config box comes first and names parent 0, a box that appears in the second block, so a
// parent can only be linked once the later blocks are known. Line ends are mixed on purpose, some
// with a carriage return and some without.
TEST(configurationReader, blocksWithCommentsAndDynamicPartsBuildALinkedTree) {
    linkWithInterfaces l({"eth0"});
    const std::string text =
        "; saved by the editor\n"
        "--------\n"   // outside a block: no effect
        "-!-!-!-!-\r\n"
        "1,418,174,255,165,0,config layer,config,80,25,0,1,0\r\n"
        "; a comment inside the block does not end it\n"
        "Group_Name:STACK\n"
        "Type:config\n"
        "Name=cfg1\n"
        "Debug_Log_Level=5\n"
        "--------\n"
        "set cfg1 Blocked 0\n"
        "-!-!-!-!-\n" +
        block("0,418,199,0,255,0,physical layer,phy,80,25,-1,1,1", "phy", "eth0", "Mirror=None\n") +
        // a block open at the end of the file builds nothing
        "-!-!-!-!-\n7,1,1,0,0,0,config layer,config,80,25,1,0,0\nType:config\nName=dropped\n";
    elementItemList items;
    // Starts below the ids in the file, so the value checked after the read must come from the
    // records.
    int32_t nextId = -5;
    std::string error;
    ASSERT_TRUE(read(l.link, text, items, nextId, false, &error)) << error;
    ASSERT_EQ(items.size(), 2u);
    // One above the highest id read: the boxes are 1 and 0, which gives 2. The unfinished block's
    // id 7 does not count, or this would be 8.
    EXPECT_EQ(nextId, 2);
    EXPECT_EQ(items[0]->getId(), 1);
    EXPECT_EQ(items[0]->getParentIdText(), "0");
    // Two links are checked: the items point at each other through getBase, and further down the
    // elements do so through getParent.
    EXPECT_EQ(items[0]->getBase(), items[1].get());
    networkElement* cfg = l.find("cfg1");
    ASSERT_NE(cfg, nullptr);
    EXPECT_TRUE(dynamic_cast<configElement*>(cfg));
    EXPECT_EQ(cfg->getParent(), l.find("eth0"));
    EXPECT_EQ(items[1]->getElement(), l.find("eth0"));
    // The level is not the number in the file: Debug_Log_Level=5 is expected back as 7.
    EXPECT_EQ(cfg->getLogLevel(), 7);
    // The dump holds the lines after the dashes with their newline, but neither the dashes nor the
    // closing separator.
    EXPECT_EQ(cfg->getRuntimeDump(), "set cfg1 Blocked 0\n");
    EXPECT_EQ(l.find("dropped"), nullptr);
    EXPECT_EQ(l.link.added, (std::vector<std::string>{"eth0"}));   // read again, not created
}

// A value an element refuses does not stop the read: the element keeps its previous value (not
// one cut to fit or read as 0), and each refused value is reported with its element, its text and
// the reason the element's check gives.
TEST(configurationReader, refusedValuesAreReportedAndLeaveThePreviousValue) {
    linkWithInterfaces l({"eth0"});
    // Port and Dest_Port each get a good value and then a bad one, so the test can tell a kept
    // value from a default. More parameters follow the bad ones to show that reading goes on
    // within the block and in the next block.
    const std::string text =
        block("0,418,199,0,255,0,physical layer,phy,80,25,-1,1,1", "phy", "eth0") +
        block("1,418,174,255,165,0,udp layer,udp,80,25,0,1,0", "udp", "u1",
              "Port=5000\nPort=70000\nDest_Port=6000\nDest_Port=http\nPort_Range=3\nPassthrough=1\n") +
        block("2,418,150,255,165,0,impair layer,impair,80,25,1,0,0", "impair", "l1", "RX_Loss=abc\nTX_Loss=7\n");
    elementItemList items;
    int32_t nextId = 0;
    std::string error;
    std::vector<std::string> refused;
    ASSERT_TRUE(readConfigurationText(&l.link, text, nextId, nullptr, items, false, &error, nullptr, &refused))
        << error;
    // The entries stand in file order. The reason differs by parameter: the ports name their
    // range, while RX_Loss=abc is just said not to be a whole number.
    EXPECT_EQ(refused, (std::vector<std::string>{"u1: Port=70000 refused (\"70000\" is not a whole number from 0 to 65535)",
                                                 "u1: Dest_Port=http refused (\"http\" is not a whole number from 0 to 65535)",
                                                 "l1: RX_Loss=abc refused (\"abc\" is not a whole number)"}));
    networkElement* udp = l.find("u1");
    ASSERT_NE(udp, nullptr);
    auto valueOf = [](networkElement* e, const char* name) {
        std::string value;
        e->getParameter(name, value);
        return value;
    };
    EXPECT_EQ(valueOf(udp, "Port"), "5000");   // not 4464, 70000 cut to 16 bits
    EXPECT_EQ(valueOf(udp, "Dest_Port"), "6000");
    EXPECT_EQ(valueOf(udp, "Port_Range"), "3");   // the values after a refused one are read
    EXPECT_EQ(valueOf(udp, "Passthrough"), "1");
    // No good RX_Loss came before, so the previous value is the initial 0. It is the entry in the
    // refused list that shows abc was turned down and not read as 0.
    EXPECT_EQ(valueOf(l.find("l1"), "RX_Loss"), "0");
    EXPECT_EQ(valueOf(l.find("l1"), "TX_Loss"), "7");
}

TEST(configurationReader, anExactInterfaceThatIsMissingFailsTheRead) {
    linkWithInterfaces l({"eth0"});
    // The config block stands before the failing interface, so the test can see what becomes of an
    // element that was built before the read gave up.
    const std::string text = block("1,1,1,0,0,0,config layer,config,80,25,0,1,0", "config", "early") +
                             block("0,1,1,0,0,0,physical layer,phy,80,25,-1,1,1", "phy", "enp9s9", "Exact_Match=1\n");
    elementItemList items;
    int32_t nextId = 0;
    std::string error;
    // Re-mapping is on here, and Exact_Match=1 still wins: the read fails instead of binding
    // enp9s9 to eth0.
    EXPECT_FALSE(read(l.link, text, items, nextId, true, &error));
    EXPECT_EQ(error, "the interface enp9s9 is missing");
    // The block read before stays registered, unlinked.
    ASSERT_NE(l.find("early"), nullptr);
    EXPECT_EQ(l.find("early")->getParent(), nullptr);
    // Without Exact_Match the first real interface stands in.
    items.clear();
    ASSERT_TRUE(read(l.link, block("0,1,1,0,0,0,physical layer,phy,80,25,-1,1,1", "phy", "enp9s9"), items,
                     nextId, false));
    EXPECT_EQ(items[0]->getElement(), l.find("eth0"));
}

TEST(configurationReader, remappingRebindsAdaptersButKeepsRadioModulesAndVirtualMedia) {
    struct row {
        std::string type, name;
        bool remap;
        std::string boundTo;
    };
    // eth1 exists on the link, so the first two rows differ by the remap flag alone. The radio
    // module rows keep their binding although re-mapping is on and eth0 is listed first.
    const std::vector<row> rows = {
        {"phy", "eth1", false, "eth1"},
        {"phy", "eth1", true, "eth0"},   // any adapter will do: the first real one
        {"phy", "RYLR896+LoRa+1", true, "RYLR896+LoRa+1"},
        {"phy", "CC2531+IEEE802-15-4 3", true, "CC2531+IEEE802-15-4 3"},
        {"virtualPhy", "vmA", true, "vmA"},
    };
    for (const row& r : rows) {
        // A new link for each row keeps one row's bindings out of the next. vmA is not among the
        // interfaces, so its row also shows that a virtual interface needs no listed one.
        linkWithInterfaces l({"eth0", "eth1", "RYLR896+LoRa+1", "CC2531+IEEE802-15-4 3"});
        elementItemList items;
        int32_t nextId = 0;
        std::string error;
        ASSERT_TRUE(read(l.link, block("0,1,1,0,0,0,physical layer," + r.type + ",80,25,-1,0,0", r.type, r.name),
                         items, nextId, r.remap, &error))
            << error;
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0]->getElement()->getRawName(), r.boundTo) << r.name << " remap " << r.remap;
    }
}

TEST(configurationReader, aVirtualInterfaceHangsUnderTheRootSoThatItsStackIsApplied) {
    linkWithInterfaces l({"eth0"});
    // The child with parent 0 is again written before the interface it stands on.
    const std::string text =
        block("1,1,1,0,0,0,config layer,config,80,25,0,1,0", "config", "cfgA", "Debug_Log_Level=5\n") +
        block("0,1,1,0,0,0,virtual layer,virtualPhy,80,25,-1,1,1", "virtualPhy", "vmA", "Save_Dynamic_Config=1\n",
              "set vmA Blocked 1\n");
    elementItemList items;
    int32_t nextId = 0;
    ASSERT_TRUE(read(l.link, text, items, nextId, false));
    networkElement* vm = l.find("vmA");
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(vm->getParent(), &l.link.root);
    EXPECT_EQ(l.find("cfgA")->getParent(), vm);
    // The type in the file is virtualPhy, but the command sent to the agent says phy and gives the
    // name twice.
    EXPECT_EQ(vm->buildNewCommand(), "new/\"vmA\" phy \"vmA\"");
    EXPECT_EQ(vm->getRuntimeDump(), "set vmA Blocked 1\n");
    EXPECT_TRUE(l.link.kept.empty());
}

// A link that was not given the agent's virtual media (its agent lists them only on request):
// the medium a configuration names is made by its name, and its radio layer stays on it.
TEST(configurationReader, aVirtualMediumTheLinkDoesNotListIsMadeNotBoundToAnAdapter) {
    linkWithInterfaces l({"eth0"});
    // The type is plain phy, so nothing but the name marks this as a virtual medium. A missing
    // ordinary name such as enp9s9 would be bound to eth0 instead.
    const std::string text = block("0,1,1,0,0,0,phy layer,phy,80,25,-1,1,1", "phy", "Virtual-LoRa") +
                             block("2,1,1,0,0,0,lora layer,lora,80,25,0,1,1", "lora", "l1", "Address=10\n");
    elementItemList items;
    int32_t nextId = 0;
    std::string error;
    ASSERT_TRUE(read(l.link, text, items, nextId, false, &error)) << error;
    auto* medium = dynamic_cast<lowLevelIfElement*>(l.find("Virtual-LoRa"));
    ASSERT_NE(medium, nullptr);
    EXPECT_TRUE(medium->isVirtualInterface());
    EXPECT_EQ(medium->getParent(), &l.link.root);
    ASSERT_NE(l.find("l1"), nullptr);
    EXPECT_EQ(l.find("l1")->getParent(), medium);
    // Had the medium been bound to the adapter, the lora layer would hang here.
    EXPECT_TRUE(l.find("eth0")->getChildren().empty());
}

TEST(configurationReader, virtualIfNamesUseTheSystemsTransportAndNeverReassign) {
    linkWithInterfaces l({"Virtual_If_192.168.1.5"});
    elementItemList items;
    int32_t nextId = 0;
    // The file asks for the opposite of both expected results, OS_Transport=0 and
    // Reassign_On_Load=1, so the checks below pass only if the name outranks the stored values.
    ASSERT_TRUE(read(l.link,
                     block("0,1,1,0,0,0,physical layer,phy,80,25,-1,0,0", "phy", "Virtual_If_192.168.1.5",
                           "OS_Transport=0\nReassign_On_Load=1\n"),
                     items, nextId, false));
    auto* itf = dynamic_cast<lowLevelIfElement*>(l.find("Virtual_If_192.168.1.5"));
    ASSERT_NE(itf, nullptr);
    EXPECT_TRUE(itf->isOsTransport());
    EXPECT_FALSE(itf->reassignsOnLoad());
}

TEST(configurationReader, parentIdsThatLeadBackToTheirOwnBoxAreRefused) {
    // The first file is the shortest loop, box 3 with parent 3. The second needs two steps, from 1
    // to 2 and back to 1, which a check of a box against its direct parent alone would miss.
    const std::vector<std::string> files = {
        block("3,1,1,0,0,0,config layer,config,80,25,3,0,0", "config", "self"),
        block("1,1,1,0,0,0,config layer,config,80,25,2,0,0", "config", "a") +
            block("2,1,1,0,0,0,config layer,config,80,25,1,0,0", "config", "b"),
    };
    for (const std::string& text : files) {
        fakeLink link;
        elementItemList items;
        int32_t nextId = 0;
        std::string error;
        EXPECT_FALSE(read(link, text, items, nextId, false, &error));
        EXPECT_NE(error.find("leads back to itself"), std::string::npos) << error;
    }
}

TEST(configurationReader, twoBoxesWithOneIdTakeTheLaterAsParent) {
    fakeLink link;
    // Two boxes share id 5 and the child names 5 as its parent, so the lookup has to choose. Both
    // have parent -1 and are not linked to each other.
    const std::string text = block("5,1,1,0,0,0,config layer,config,80,25,-1,0,0", "config", "first") +
                             block("5,1,1,0,0,0,config layer,config,80,25,-1,0,0", "config", "second") +
                             block("6,1,1,0,0,0,config layer,config,80,25,5,0,0", "config", "child");
    elementItemList items;
    int32_t nextId = 0;
    ASSERT_TRUE(read(link, text, items, nextId, false));
    EXPECT_EQ(link.findElement("child")->getParent(), link.findElement("second"));
    // The highest id is the child's 6, so the next free one is 7.
    EXPECT_EQ(nextId, 7);
}

TEST(configurationReader, longLinesAreReadWholeAndBadRecordsFail) {
    tempDir dir;
    fakeLink link;
    // Long enough that a reader with a small fixed line buffer would cut the value or take its
    // rest for another line.
    const std::string dependencies(3000, 'd');
    writeFile(dir / "long.cfg",
              block("1,1,1,0,0,0,config layer,config,80,25,-1,0,0", "config", "c", "Dependencies=" + dependencies + "\n"));
    elementItemList items;
    int32_t nextId = 0;
    std::string cleaned, error;
    // The path is passed with a line end attached, as if taken from a line of text. The file still
    // opens, and cleaned receives the path without it.
    ASSERT_TRUE(readConfigurationFile(&link, (dir / "long.cfg") + "\r\n", cleaned, nextId, nullptr, items, false,
                                      &error))
        << error;
    EXPECT_EQ(cleaned, dir / "long.cfg");
    std::string value;
    link.findElement("c")->getParameter("Dependencies", value);
    EXPECT_EQ(value, dependencies);

    EXPECT_FALSE(readConfigurationFile(&link, dir / "missing.cfg", cleaned, nextId, nullptr, items, false, &error));
    // The record has three fields where the other blocks have thirteen. This fails the read,
    // unlike the missing type line below, which only drops its block.
    EXPECT_FALSE(read(link, block("1,2,3", "config", "short"), items, nextId, false, &error));
    EXPECT_EQ(link.findElement("short"), nullptr);
    // A block without a type line yields no element and is left out.
    items.clear();
    ASSERT_TRUE(read(link, "-!-!-!-!-\n1,1,1,0,0,0,a,b,80,25,-1,0,0\nName=x\n-!-!-!-!-\n", items, nextId, false));
    EXPECT_TRUE(items.empty());
}

// A file with text but no block is no configuration (another file, or bytes that are no text):
// it is refused with the line that gave it away. Empty files and files of comments and blank
// lines are empty configurations.
TEST(configurationReader, textWithoutASingleBlockIsNoConfiguration) {
    std::string noise;
    uint32_t x = 99;
    // A fixed start value and unsigned arithmetic, which wraps by definition, give the same 300
    // bytes on each run, so the line number in the expected error stays the same.
    for (int i = 0; i < 300; ++i) noise += char((x = x * 1103515245u + 12345u) >> 24);
    const struct {
        const char* what;
        std::string text;
        const char* error;   // null: an empty configuration
    } cases[] = {
        {"empty", "", nullptr},
        {"comments and blanks", "; nothing yet\n\n   \r\n; more\n", nullptr},
        {"a password file", "; x\nroot:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n",
         "it is not a configuration file (no layer block; line 2 is neither a comment nor part of one)"},
        {"random bytes", noise, "it is not a configuration file (no layer block; line 1 is neither a comment"},
    };
    for (const auto& c : cases) {
        fakeLink link;
        elementItemList items;
        int32_t nextId = 3;
        std::string error;
        EXPECT_EQ(read(link, c.text, items, nextId, false, &error), c.error == nullptr) << c.what;
        // Calling rfind with position 0 tests for a prefix, so an expected text may stop early, as
        // the one for the random bytes does. For a null error the prefix is empty and matches
        // whatever the text is; there the return value and the empty items decide.
        EXPECT_EQ(error.rfind(c.error ? c.error : "", 0), 0u) << c.what << ": " << error;
        EXPECT_TRUE(items.empty()) << c.what;
    }
}

} // namespace
} // namespace vq::test
