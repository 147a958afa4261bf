// Radio stacks on dongles written into a configuration file and read back by a fresh link: the
// 802.15.4 and BLE elements give back every value, and a stack saved for reassignment loads on
// whatever dongle the reading agent lists.
#include "fakeLink.h"

#include "elements/configurationReader.h"
#include "elements/network/lowLevelIfElement.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

std::string blockOf(networkElement& e, int id, int parentId) {
    std::string parameters;
    EXPECT_TRUE(e.saveParameters(parameters));
    return "-!-!-!-!-\n" + std::to_string(id) + ",10,10,0,0,0,layer," + e.getTypeKey() + ",80,25," +
           std::to_string(parentId) + ",0,0\nGroup_Name:STACK\nType:" + e.getTypeKey() + "\n" + parameters +
           "-!-!-!-!-\n";
}

// A link whose agent lists one dongle.
struct dongleLink {
    explicit dongleLink(const std::string& dongle) {
        phy = new lowLevelIfElement(&link, dongle);
        link.root.addChildAndRegister(phy);
        phy->reassign();
    }
    networkElement* add(const std::string& type, const std::string& name) {
        networkElement* e = link.createElement(type, name);
        phy->addChildAndRegister(e);
        return e;
    }
    std::string file() {
        std::string text = blockOf(*phy, 0, -1);
        int id = 1;
        for (networkElement* child : phy->getChildren()) text += blockOf(*child, id++, 0);
        return text;
    }
    fakeLink link;
    lowLevelIfElement* phy;
};

void expectEveryValueBack(networkElement& original, networkElement& copy) {
    for (const networkElement::paramRef& p : original.getParameterList()) {
        std::string before, after;
        const bool had = original.getParameter(p->name, before);
        EXPECT_EQ(copy.getParameter(p->name, after), had) << original.getRawName() << " " << p->name;
        EXPECT_EQ(after, before) << original.getRawName() << " " << p->name;
    }
}

TEST(radioStackFile, radioValuesAndAddressesComeBackAlsoAfterAReassignment) {
    struct stack {
        const char* dongle;
        const char* otherDongle;
        const char* type;
        std::vector<std::pair<const char*, const char*>> values;
    } stacks[] = {
        {"CC2531+IEEE802-15-4+1", "CC2531+IEEE802-15-4+2", "802154",
         {{"Address", "02:00:00:00:31:42"}, {"Short_Address", "0x1234"}, {"PAN_ID", "0xbeef"},
          {"Logical_Channel", "15"}, {"PCAP_Filename", "z.pcap"}}},
        {"NRF52840+BLE+1", "NRF52840+BLE+2", "ble",
         {{"BD_Address", "02:00:00:00:31:43"}, {"Dest_BD_Address", "02:00:00:00:31:44"}, {"Role", "1"},
          {"IETF_IoT", "1"}, {"Connect", "1"}}},
    };
    for (const stack& s : stacks) {
        SCOPED_TRACE(s.type);
        dongleLink saved(s.dongle);
        networkElement* radio = saved.add(s.type, "r1");
        ASSERT_NE(radio, nullptr);
        for (const auto& [name, value] : s.values) ASSERT_TRUE(radio->setParameter(name, value)) << name;

        // Saved bound to its dongle, it comes back on the same one with every value.
        {
            dongleLink loaded(s.dongle);
            elementItemList items;
            int32_t nextId = 0;
            std::string error;
            ASSERT_TRUE(readConfigurationText(&loaded.link, saved.file(), nextId, nullptr, items, true, &error))
                << error;
            networkElement* copy = loaded.link.findElement("r1");
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(copy->getParent(), loaded.phy);
            expectEveryValueBack(*radio, *copy);
        }
        // Saved for reassignment, it lands on the dongle the reading agent has.
        ASSERT_TRUE(saved.phy->setParameter("Reassign_On_Load", "1"));
        {
            dongleLink loaded(s.otherDongle);
            elementItemList items;
            int32_t nextId = 0;
            std::string error;
            const std::string text = saved.file();
            ASSERT_TRUE(readConfigurationText(&loaded.link, text, nextId, nullptr, items, true, &error))
                << error << "\n" << text;
            networkElement* copy = loaded.link.findElement("r1");
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(copy->getParent(), loaded.phy);
            expectEveryValueBack(*radio, *copy);
        }
    }
}

} // namespace
} // namespace vq::test
