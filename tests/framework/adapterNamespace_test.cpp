// The adapter listings checked against `ip -j addr` inside a network namespace made for the
// test. The parent test builds the namespace and runs this test program again inside it
// (`ip netns exec`), where the child test compares the listings.
#include "common/netSlot.h"
#include "core/util/addressText.h"
#include "framework/util/addresses.h"
#include "framework/util/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vq {
namespace {

const char* childFlag = "VQ_ADAPTER_NETNS_CHILD";

std::string runCommand(const std::string& command, int* status = nullptr)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status)
            *status = -1;
        return output;
    }
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    const int result = pclose(pipe);
    if (status)
        *status = result;
    return output;
}

bool run(const std::string& command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class AdapterNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getenv(childFlag))
            GTEST_SKIP() << "runs only outside the namespace";
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to create a network namespace";
        if (!slot.held())
            GTEST_SKIP() << "every test subnet is held by other test programs";
        name = slot.name("vqaddr");
        run("ip netns del " + name);
        if (!run("ip netns add " + name))
            GTEST_SKIP() << "cannot create a network namespace (ip netns add failed)";
        created = true;
    }
    void TearDown() override
    {
        if (created)
            run("ip netns del " + name);
    }
    // A link with a fixed MAC, a dummy when the kernel has them, else one end of a veth pair.
    bool addLink(const std::string& link, const std::string& mac)
    {
        const std::string ns = "ip -n " + name + " ";
        if (!run(ns + "link add " + link + " address " + mac + " type dummy") &&
            !run(ns + "link add " + link + " address " + mac + " type veth peer name " + link + "p"))
            return false;
        // Only the addresses the test gives, so nothing appears while it compares.
        run(ns + "link set " + link + " addrgenmode none");
        run(ns + "link set " + link + "p addrgenmode none");
        run(ns + "link set " + link + "p up");
        return true;
    }
    test::netSlot slot;   // the namespace name
    std::string name;
    bool created = false;
};

TEST_F(AdapterNamespace, ListingsMatchIpAddr)
{
    const std::string ns = "ip -n " + name + " ";
    ASSERT_TRUE(run(ns + "link set lo up"));
    ASSERT_TRUE(addLink("d0", "02:00:00:aa:bb:01"));
    ASSERT_TRUE(addLink("d1", "02:00:00:aa:bb:02"));
    ASSERT_TRUE(addLink("d2", "02:00:00:aa:bb:03"));
    ASSERT_TRUE(run(ns + "link add v0 address 02:00:00:aa:bb:10 type veth peer name v1 address 02:00:00:aa:bb:11"));
    for (const char* link : {"v0", "v1"})
        run(ns + "link set " + link + " addrgenmode none");
    for (const char* link : {"d0", "d1", "v0", "v1"})
        ASSERT_TRUE(run(ns + "link set " + link + " up"));
    const char* addresses[] = {
        "10.77.1.2/24 dev d0",       "10.77.1.3/24 dev d0",        "2001:db8:77::2/64 dev d0 nodad",
        "192.168.77.1/24 dev d1",    "fe80::1234/64 dev d1 nodad", "2001:db8:78::1/64 dev d1 nodad",
        "172.16.77.1/30 dev v0",     "fe80::77:1/64 dev v0 nodad", "fe80::77:2/64 dev v1 nodad",
    };
    for (const char* address : addresses)
        ASSERT_TRUE(run(ns + "addr add " + address)) << address;
    ASSERT_TRUE(run(ns + "route add default via 10.77.1.1 dev d0"));

    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    int status = 0;
    const std::string output = runCommand(std::string("env ") + childFlag + "=1 ip netns exec " + name + " " + self +
                                              " --gtest_filter='AdapterNamespaceChild.*' 2>&1",
                                          &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// ---- Inside the namespace

struct IpAddress {
    std::string family, local, scope;
    int prefix = 0;
};
struct IpLink {
    unsigned index = 0;
    std::string name, type, mac;
    std::vector<IpAddress> addresses;
};

// `ip -j addr`, flattened to lines by python3 and read back.
std::vector<IpLink> readIpAddr()
{
    const char* flatten =
        "python3 -c 'import json,sys\n"
        "for l in json.load(sys.stdin):\n"
        "  print(\"L\", l[\"ifindex\"], l[\"ifname\"], l.get(\"link_type\",\"-\"), l.get(\"address\") or \"-\")\n"
        "  for a in l.get(\"addr_info\",[]):\n"
        "    print(\"A\", a[\"family\"], a[\"local\"], a[\"prefixlen\"], a.get(\"scope\",\"-\"))'";
    std::istringstream lines(runCommand(std::string("ip -j addr | ") + flatten));
    std::vector<IpLink> links;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "L") {
            IpLink link;
            words >> link.index >> link.name >> link.type >> link.mac;
            links.push_back(link);
        } else if (kind == "A" && !links.empty()) {
            IpAddress address;
            words >> address.family >> address.local >> address.prefix >> address.scope;
            links.back().addresses.push_back(address);
        }
    }
    return links;
}

std::string macHex(const std::string& mac)
{
    std::string hex;
    for (char c : mac)
        if (c != ':')
            hex += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return hex;
}

std::string maskText(int prefix)
{
    in_addr mask{};
    mask.s_addr = htonl(prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &mask, text, sizeof text);
    return text;
}

class AdapterNamespaceChild : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!getenv(childFlag))
            GTEST_SKIP() << "runs inside the namespace made by AdapterNamespace.ListingsMatchIpAddr";
        networkStartup();
    }
};

TEST_F(AdapterNamespaceChild, CompareWithIp)
{
    const std::vector<IpLink> links = readIpAddr();
    ASSERT_GE(links.size(), 5u) << "ip -j addr gave too little";

    // IPv4: one entry per non-loopback link, its first address; links without one only when a
    // hardware address is asked for.
    struct V4 {
        std::string address, mask, mac;
        unsigned index;
    };
    std::vector<V4> withHardware, withoutHardware;
    for (const IpLink& link : links) {
        if (link.type == "loopback")
            continue;
        V4 entry{"0.0.0.0", "0.0.0.0", macHex(link.mac == "-" ? "" : link.mac), link.index};
        for (const IpAddress& address : link.addresses)
            if (address.family == "inet") {
                entry.address = address.local;
                entry.mask = maskText(address.prefix);
                break;
            }
        withHardware.push_back(entry);
        if (entry.address != "0.0.0.0")
            withoutHardware.push_back(entry);
    }
    const int count = getAdapterCount(false);
    EXPECT_EQ(count, static_cast<int>(links.size()));
    uint8_t interfaces = 0;
    EXPECT_TRUE(getInterfaceCount(interfaces));
    EXPECT_EQ(interfaces, links.size());

    for (int position = 0; position < count; ++position) {
        std::string address, hardware, gateway;
        int index = -1;
        bool wireless = true;
        const bool found = getAdapterAddress(false, &address, position, index, false, nullptr, false, &wireless);
        EXPECT_EQ(found, position < static_cast<int>(withoutHardware.size())) << position;
        if (found) {
            EXPECT_EQ(address, withoutHardware[position].address) << position;
        }
        EXPECT_FALSE(wireless);

        address.clear();
        const bool listed = getAdapterInfoV4(address, position, &hardware, &gateway, -1, false, nullptr);
        EXPECT_EQ(listed, position < static_cast<int>(withHardware.size())) << position;
        std::string coreAddress, coreMask;
        EXPECT_EQ(getAdapterIpv4Address(static_cast<uint8_t>(position), coreAddress, &coreMask), listed);
        if (!listed)
            continue;
        EXPECT_EQ(address, withHardware[position].address) << position;
        EXPECT_EQ(hardware, withHardware[position].mac) << position;
        EXPECT_EQ(gateway, withHardware[position].address == "10.77.1.2" ? "10.77.1.1" : "") << position;
        EXPECT_EQ(coreAddress, withHardware[position].address) << position;
        EXPECT_EQ(coreMask, withHardware[position].mask) << position;
    }
    // An adapter found by its interface index instead of its position.
    for (const V4& entry : withoutHardware) {
        std::string address;
        int index = static_cast<int>(entry.index);
        EXPECT_TRUE(getAdapterAddress(false, &address, 1000, index, false, nullptr, false, nullptr));
        EXPECT_EQ(address, entry.address);
    }

    // IPv6: every address of the non-loopback links in ip's order, link-local ones with scope.
    struct V6 {
        std::string local, mac;
        bool linkLocal;
        unsigned index;
    };
    std::vector<V6> expected6;
    for (const IpLink& link : links) {
        if (link.type == "loopback")
            continue;
        for (const IpAddress& address : link.addresses)
            if (address.family == "inet6" && address.local != "::1")
                expected6.push_back({address.local, macHex(link.mac), address.scope == "link", link.index});
    }
    ASSERT_GE(expected6.size(), 5u);
    EXPECT_EQ(getAdapterCount(true), static_cast<int>(expected6.size()));
    for (size_t position = 0; position < expected6.size(); ++position) {
        const V6& want = expected6[position];
        std::string address, hardware;
        int listed = -1;
        ASSERT_TRUE(getAdapterAddress(true, &address, static_cast<int>(position), listed, true, &hardware, false, nullptr));
        EXPECT_EQ(listed, static_cast<int>(expected6.size()));
        EXPECT_EQ(hardware, want.mac) << address;
        const size_t percent = address.find('%');
        EXPECT_EQ(percent != std::string::npos, want.linkLocal) << address;
        if (percent != std::string::npos) {
            EXPECT_EQ(address.substr(percent + 1), std::to_string(want.index)) << address;
        }
        in6_addr ours{}, theirs{};
        ASSERT_EQ(inet_pton(AF_INET6, address.substr(0, percent).c_str(), &ours), 1) << address;
        ASSERT_EQ(inet_pton(AF_INET6, want.local.c_str(), &theirs), 1);
        EXPECT_EQ(memcmp(&ours, &theirs, sizeof ours), 0) << address << " vs " << want.local;

        std::string plain;
        getAdapterAddress(true, &plain, static_cast<int>(position), listed, false, nullptr, false, nullptr);
        EXPECT_EQ(plain, address.substr(0, percent));
        EXPECT_EQ(adapterIndexByAddress(address.c_str(), true), static_cast<int>(position)) << address;
    }

    // Look-ups by address.
    for (size_t position = 0; position < withoutHardware.size(); ++position) {
        EXPECT_EQ(findAdapterByAddress(withoutHardware[position].address.c_str(), false), static_cast<int>(position));
        EXPECT_EQ(adapterIndexByAddress(withoutHardware[position].address.c_str(), false), static_cast<int>(position));
    }
    EXPECT_EQ(findAdapterByAddress("192.168.77.", false), findAdapterByAddress("192.168.77.1", false));
    EXPECT_EQ(findAdapterByAddress("203.0.113.", false), -1);

    // The local address toward a destination: same first number first, else the route's adapter.
    std::string local;
    EXPECT_TRUE(localAddressFor("192.1.2.3", local));
    EXPECT_EQ(local, "192.168.77.1");
    EXPECT_TRUE(localAddressFor("8.8.8.8", local));
    EXPECT_EQ(local, "10.77.1.2");
    unsigned long best = 0;
    EXPECT_EQ(iphlpGetBestInterface(inet_addr("8.8.8.8"), &best), 0);
    unsigned d0 = 0;
    for (const IpLink& link : links)
        if (link.name == "d0")
            d0 = link.index;
    EXPECT_EQ(best, d0);
    EXPECT_FALSE(localAddressFor("not-an-address", local));

    // Unbound helpers answer as a missing library does.
    releaseIpHelper();
    std::string address;
    int index = -1;
    EXPECT_EQ(getAdapterCount(false), IPHLP_MISSING);
    EXPECT_EQ(getAdapterCount(true), IPHLP_MISSING);
    EXPECT_FALSE(getAdapterAddress(false, &address, 0, index, false, nullptr, false, nullptr));
    EXPECT_FALSE(getAdapterAddress(true, &address, 0, index, true, nullptr, false, nullptr));
    networkStartup();
    EXPECT_EQ(getAdapterCount(false), static_cast<int>(links.size()));
}

} // namespace
} // namespace vq
