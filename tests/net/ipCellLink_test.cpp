// The ip layer on the virtual NB-IoT and 4G links: what lwIP sends on such a link leaves through
// the nbiot or 4g layer below as one packet holding the whole datagram, chained or not.
#include <gtest/gtest.h>

#include "link/fourG.h"
#include "link/linkTestUtil.h"
#include "link/lowLevelVirtualIf.h"
#include "link/nbiot.h"
#include "net/ip.h"

#include "lwip/pbuf.h"

#include <memory>
#include <vector>

namespace vq {
namespace {

using test::recordLayer;

TEST(ipCellLink, outputCarriesTheWholeBufferChain) {
    struct linkCase {
        std::shared_ptr<lowLevelIf> medium;
        std::shared_ptr<protocol> link;
        const char* key;
        int8_t (*output)(struct netif*, struct pbuf*, const struct ip4_addr*);
    };
    linkCase cases[] = {
        {std::make_shared<lowLevelVirtualNBIoTIf>(), std::make_shared<nbiot>(), "nbiot", &ip::nbiotLinkOutput},
        {std::make_shared<lowLevelVirtual4GIf>(), std::make_shared<fourG>(), "4g", &ip::fourGLinkOutput},
    };
    for (linkCase& c : cases) {
        c.medium->init();
        recordLayer peer;
        c.medium->addProtocol(c.key, c.link.get());
        c.medium->addProtocol("peer", &peer);
        ip host(false);
        c.link->addProtocol("10.63.0.1", &host);
        host.setMask("255.255.255.0");
        ASSERT_TRUE(c.link->init());
        ASSERT_TRUE(host.init());
        ASSERT_TRUE(host.getNetif(0));

        // Headers in one segment, the data in two more.
        std::vector<uint8_t> expected;
        struct pbuf* chain = nullptr;
        for (uint16_t size : {uint16_t(28), uint16_t(600), uint16_t(33)}) {
            struct pbuf* part = pbuf_alloc(PBUF_RAW, size, PBUF_RAM);
            ASSERT_TRUE(part);
            auto* bytes = static_cast<uint8_t*>(part->payload);
            for (uint16_t i = 0; i < size; ++i) bytes[i] = uint8_t(expected.size() + i);
            expected.insert(expected.end(), bytes, bytes + size);
            if (chain) pbuf_cat(chain, part);
            else chain = part;
        }
        EXPECT_EQ(c.output(host.getNetif(0), chain, nullptr), 0);
        pbuf_free(chain);
        ASSERT_TRUE(peer.waitCount(1)) << c.key;
        EXPECT_EQ(peer.kept()[0], expected) << c.key;
        // The ip layer and the link each booked the datagram they sent.
        for (protocol* layer : {static_cast<protocol*>(&host), c.link.get()}) {
            std::string count;
            ASSERT_TRUE(layer->getStats(count, "Downstream_Packet_Count"));
            EXPECT_EQ(count, "1") << c.key;
        }
        EXPECT_EQ(size_t(host.getLastDownPacket().getLength()), expected.size()) << c.key;

        host.close();
        c.link->close();
        std::static_pointer_cast<virtualMediumIf>(c.medium)->shutdown();
        c.medium->detachAll();
    }
}

} // namespace
} // namespace vq
