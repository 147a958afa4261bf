// lwIP as built for the project: its thread, the operating-system layer of the port, and an
// Ethernet interface answering ARP and ICMP echo requests on a link that is a vector of frames.
#include <gtest/gtest.h>

// The system's socket headers first: lwIP's headers must not clash with them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/util/heldWakes.h"
#include "lwip/etharp.h"
#include "lwip/ethip6.h"
#include "lwip/inet_chksum.h"
#include "lwip/mem.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vq {
namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t ownMac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
constexpr uint8_t peerMac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x99};
constexpr uint8_t ownIp[4] = {192, 168, 21, 10};
constexpr uint8_t peerIp[4] = {192, 168, 21, 1};
// Upper bound for lwIP's thread to answer; only reached when the answer never comes.
constexpr auto answerBound = std::chrono::seconds(10);

void startLwip()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (sys_mutex_valid(&lock_tcpip_core)) return;   // another test of this program started it
        std::promise<void> started;
        tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &started);
        started.get_future().wait();
    });
}

// Runs fn on lwIP's thread and waits for it: everything queued to that thread before has run.
void onLwipThread(std::function<void()> fn)
{
    std::promise<void> done;
    auto job = [&] {
        fn();
        done.set_value();
    };
    using jobType = decltype(job);
    ASSERT_EQ(tcpip_callback([](void* arg) { (*static_cast<jobType*>(arg))(); }, &job), ERR_OK);
    done.get_future().wait();
}

uint16_t internetChecksum(const uint8_t* data, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += uint32_t(data[i]) << 8 | data[i + 1];
    if (length % 2 != 0)
        sum += uint32_t(data[length - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

void put16(bytes& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

uint16_t get16(const bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

void put(bytes& b, size_t at, const uint8_t* src, size_t n) { std::memcpy(b.data() + at, src, n); }

bytes slice(const bytes& b, size_t at, size_t n) { return bytes(b.begin() + at, b.begin() + at + n); }

bytes of(const uint8_t* src, size_t n) { return bytes(src, src + n); }

bytes ethernetHeader(const uint8_t* dst, const uint8_t* src, uint16_t type, size_t payload)
{
    bytes f(14 + payload);
    put(f, 0, dst, 6);
    put(f, 6, src, 6);
    put16(f, 12, type);
    return f;
}

// The link: every frame lwIP sends is kept, and waiters are woken.
struct capturedLink {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<bytes> frames;

    std::optional<bytes> waitFor(const std::function<bool(const bytes&)>& wanted)
    {
        std::unique_lock<std::mutex> held(lock);
        std::optional<bytes> found;
        arrived.wait_for(held, answerBound, [&] {
            for (const bytes& f : frames)
                if (wanted(f)) {
                    found = f;
                    return true;
                }
            return false;
        });
        return found;
    }
};

err_t captureOutput(netif* nif, pbuf* p)
{
    auto* link = static_cast<capturedLink*>(nif->state);
    bytes frame(p->tot_len);
    pbuf_copy_partial(p, frame.data(), p->tot_len, 0);
    {
        std::lock_guard<std::mutex> held(link->lock);
        link->frames.push_back(std::move(frame));
    }
    link->arrived.notify_all();
    return ERR_OK;
}

err_t captureInit(netif* nif)
{
    nif->name[0] = 'v';
    nif->name[1] = 'q';
    nif->hwaddr_len = ETH_HWADDR_LEN;
    std::memcpy(nif->hwaddr, ownMac, sizeof ownMac);
    nif->mtu = 1500;
    nif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET;
    nif->output = etharp_output;
    nif->output_ip6 = ethip6_output;
    nif->linkoutput = captureOutput;
    return ERR_OK;
}

ip4_addr_t ip4(const uint8_t* a)
{
    ip4_addr_t r;
    IP4_ADDR(&r, a[0], a[1], a[2], a[3]);
    return r;
}

class LwipInterface : public ::testing::Test {
protected:
    void SetUp() override
    {
        startLwip();
        ip4_addr_t address = ip4(ownIp);
        ip4_addr_t mask;
        IP4_ADDR(&mask, 255, 255, 255, 0);
        ip4_addr_t gateway = ip4(peerIp);
        LOCK_TCPIP_CORE();
        added = netif_add(&nif, &address, &mask, &gateway, &link, captureInit, tcpip_input) != nullptr;
        if (added) {
            netif_set_up(&nif);
            netif_set_link_up(&nif);
        }
        UNLOCK_TCPIP_CORE();
        ASSERT_TRUE(added);
    }

    void TearDown() override
    {
        if (!added)
            return;
        LOCK_TCPIP_CORE();
        netif_set_down(&nif);
        netif_remove(&nif);
        UNLOCK_TCPIP_CORE();
        // Input still queued for the interface runs before the interface goes away.
        onLwipThread([] {});
    }

    // Hands a frame to lwIP the way a receive thread does (tcpip_input).
    void inject(const bytes& frame)
    {
        pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(frame.size()), PBUF_POOL);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(pbuf_take(p, frame.data(), u16_t(frame.size())), ERR_OK);
        err_t result = nif.input(p, &nif);
        if (result != ERR_OK)
            pbuf_free(p);
        ASSERT_EQ(result, ERR_OK);
    }

    netif nif{};
    capturedLink link;
    bool added = false;
};

TEST_F(LwipInterface, AnswersArpRequestForItsAddress)
{
    constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    bytes request = ethernetHeader(broadcast, peerMac, 0x0806, 46); // padded to 60 bytes
    put16(request, 14, 1);      // Ethernet
    put16(request, 16, 0x0800); // IPv4
    request[18] = 6;
    request[19] = 4;
    put16(request, 20, 1); // request
    put(request, 22, peerMac, 6);
    put(request, 28, peerIp, 4);
    put(request, 38, ownIp, 4);
    inject(request);

    auto reply = link.waitFor([](const bytes& f) { return f.size() >= 42 && get16(f, 12) == 0x0806 && get16(f, 20) == 2; });
    ASSERT_TRUE(reply.has_value()) << "no ARP reply";
    const bytes& r = *reply;
    EXPECT_EQ(slice(r, 0, 6), of(peerMac, 6));
    EXPECT_EQ(slice(r, 6, 6), of(ownMac, 6));
    EXPECT_EQ(get16(r, 14), 1);
    EXPECT_EQ(get16(r, 16), 0x0800);
    EXPECT_EQ(slice(r, 22, 6), of(ownMac, 6));
    EXPECT_EQ(slice(r, 28, 4), of(ownIp, 4));
    EXPECT_EQ(slice(r, 32, 6), of(peerMac, 6));
    EXPECT_EQ(slice(r, 38, 4), of(peerIp, 4));
}

TEST_F(LwipInterface, AnswersIcmpEchoRequest)
{
    // The peer's hardware address is known, so the reply goes out without an ARP exchange.
    ip4_addr_t peer = ip4(peerIp);
    eth_addr peerEth;
    std::memcpy(peerEth.addr, peerMac, 6);
    LOCK_TCPIP_CORE();
    err_t added = etharp_add_static_entry(&peer, &peerEth);
    UNLOCK_TCPIP_CORE();
    ASSERT_EQ(added, ERR_OK);

    constexpr size_t ipAt = 14, icmpAt = 34, dataLength = 32;
    bytes request = ethernetHeader(ownMac, peerMac, 0x0800, 20 + 8 + dataLength);
    request[ipAt] = 0x45;
    put16(request, ipAt + 2, 20 + 8 + dataLength);
    put16(request, ipAt + 4, 0x1234);
    request[ipAt + 8] = 64;
    request[ipAt + 9] = 1; // ICMP
    put(request, ipAt + 12, peerIp, 4);
    put(request, ipAt + 16, ownIp, 4);
    put16(request, ipAt + 10, internetChecksum(request.data() + ipAt, 20));
    request[icmpAt] = 8; // echo request
    put16(request, icmpAt + 4, 0x4242);
    put16(request, icmpAt + 6, 7);
    for (size_t i = 0; i < dataLength; ++i)
        request[icmpAt + 8 + i] = uint8_t('a' + i);
    put16(request, icmpAt + 2, internetChecksum(request.data() + icmpAt, 8 + dataLength));
    inject(request);

    auto reply = link.waitFor([](const bytes& f) {
        return f.size() >= icmpAt + 8 && get16(f, 12) == 0x0800 && f[ipAt + 9] == 1 && f[icmpAt] == 0;
    });
    ASSERT_TRUE(reply.has_value()) << "no ICMP echo reply";
    const bytes& r = *reply;
    ASSERT_EQ(r.size(), request.size());
    EXPECT_EQ(slice(r, 0, 6), of(peerMac, 6));
    EXPECT_EQ(slice(r, 6, 6), of(ownMac, 6));
    EXPECT_EQ(slice(r, ipAt + 12, 4), of(ownIp, 4));
    EXPECT_EQ(slice(r, ipAt + 16, 4), of(peerIp, 4));
    EXPECT_EQ(internetChecksum(r.data() + ipAt, 20), 0) << "IPv4 header checksum";
    EXPECT_EQ(internetChecksum(r.data() + icmpAt, 8 + dataLength), 0) << "ICMP checksum";
    EXPECT_EQ(get16(r, icmpAt + 4), 0x4242);
    EXPECT_EQ(get16(r, icmpAt + 6), 7);
    EXPECT_EQ(slice(r, icmpAt + 8, dataLength), slice(request, icmpAt + 8, dataLength));
}

// The periodic work of every module (ARP, reassembly, ND, DHCP, AutoIP, IGMP, MLD, TCP, DNS)
// checks the options it was built with; run each once rather than wait for lwIP's thread.
TEST_F(LwipInterface, EveryCyclicTimerRunsWithTheseOptions)
{
    ASSERT_GT(lwip_num_cyclic_timers, 0);
    LOCK_TCPIP_CORE();
    for (int i = 0; i < lwip_num_cyclic_timers; ++i)
        lwip_cyclic_timers[i].handler();
    UNLOCK_TCPIP_CORE();
}

// lwIP's checksum of the port against the byte-pair sum of RFC 1071: every length up to 300
// bytes from every start within a 64-bit word, the segment and frame sizes, the longest
// datagram, and the sums that fold to 0xffff or stay 0.
TEST(LwipChecksum, EqualsTheByteWiseSumForEveryLengthAndAlignment)
{
    bytes data(65535 + 8);
    uint32_t state = 12345;
    for (auto& b : data) {
        state = state * 1103515245u + 12345u;
        b = uint8_t(state >> 16);
    }
    auto check = [](const uint8_t* p, size_t length) {
        const uint16_t sum = inet_chksum(p, uint16_t(length));
        uint8_t wire[2];
        std::memcpy(wire, &sum, 2);   // lwIP stores the result as it is into the header
        return uint16_t(wire[0] << 8 | wire[1]) == internetChecksum(p, length);
    };
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t length = 0; length <= 300; ++length)
            ASSERT_TRUE(check(data.data() + offset, length)) << "offset " << offset << ", length " << length;
        for (size_t length : {1460, 1480, 1500, 1514, 65535 - 8, 65535 - int(offset)})
            ASSERT_TRUE(check(data.data() + offset, length)) << "offset " << offset << ", length " << length;
    }
    for (uint8_t fill : {uint8_t(0x00), uint8_t(0xff)}) {
        bytes same(1501, fill);
        for (size_t length : {0, 1, 2, 7, 8, 33, 1500, 1501})
            EXPECT_TRUE(check(same.data(), length)) << int(fill) << ", length " << length;
    }
}

// lwIP's blocks are kept for reuse after they are freed: threads that make blocks and threads
// that free them pass the same blocks round, and every block handed out is zeroed over the size
// asked for and belongs to one caller alone, whatever its size class (or none, above a frame).
TEST(LwipSysArch, BlocksFreedOnOtherThreadsComeBackZeroedAndNeverTwice)
{
    const size_t sizes[] = {0, 1, 64, 65, 700, 1560, 2048, 2049, 70000};
    constexpr int makers = 3, rounds = 4000;
    std::mutex handOverLock;
    std::condition_variable handedOver;
    std::vector<std::pair<uint8_t*, size_t>> handOver;   // under handOverLock
    std::atomic<int> faults{0}, makersDone{0};
    // Fills a block with its owner's mark; the mark must still be there when the block is freed.
    auto check = [&](uint8_t* block, size_t size, uint8_t mark) {
        for (size_t i = 0; i < size; ++i)
            if (block[i] != mark) {
                ++faults;
                return;
            }
    };
    std::vector<std::thread> threads;
    for (int m = 0; m < makers; ++m)
        threads.emplace_back([&, m] {
            for (int r = 0; r < rounds; ++r) {
                const size_t size = sizes[size_t(r + m) % std::size(sizes)];
                auto* block = static_cast<uint8_t*>(mem_malloc(mem_size_t(size)));
                if (!block) {
                    ++faults;
                    continue;
                }
                for (size_t i = 0; i < size; ++i)
                    if (block[i] != 0) {
                        ++faults;
                        break;
                    }
                const uint8_t mark = uint8_t(1 + (r * makers + m) % 251);
                std::memset(block, mark, size);
                // Every other block is freed here, the rest by the freeing thread.
                if (r % 2) {
                    check(block, size, mark);
                    mem_free(block);
                    continue;
                }
                std::lock_guard<std::mutex> held(handOverLock);
                handOver.emplace_back(block, size);
                handedOver.notify_one();
            }
            ++makersDone;
            handedOver.notify_one();
        });
    std::thread freeing([&] {
        for (;;) {
            std::vector<std::pair<uint8_t*, size_t>> taken;
            {
                std::unique_lock<std::mutex> held(handOverLock);
                handedOver.wait(held, [&] { return !handOver.empty() || makersDone == makers; });
                if (handOver.empty()) return;
                taken.swap(handOver);
            }
            for (auto [block, size] : taken) {
                if (size) check(block, size, block[0]);
                mem_free(block);
            }
        }
    });
    for (auto& t : threads) t.join();
    freeing.join();
    EXPECT_EQ(faults.load(), 0);
    // lwIP's zeroed allocation takes the same blocks.
    auto* zeroed = static_cast<uint8_t*>(mem_calloc(3, 500));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_TRUE(std::all_of(zeroed, zeroed + 1500, [](uint8_t b) { return b == 0; }));
    mem_free(zeroed);
}

TEST(LwipSysArch, MailboxKeepsOrderRefusesWhenFullAndUnblocksPoster)
{
    sys_mbox_t box;
    ASSERT_EQ(sys_mbox_new(&box, 2), ERR_OK);
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(sys_mbox_trypost(&box, &a), ERR_OK);
    EXPECT_EQ(sys_mbox_trypost(&box, &b), ERR_OK);
    EXPECT_EQ(sys_mbox_trypost(&box, &c), ERR_MEM);

    // A blocking post on the full box completes once a message has been taken.
    std::thread poster([&] { sys_mbox_post(&box, &c); });
    void* got = nullptr;
    EXPECT_NE(sys_arch_mbox_fetch(&box, &got, 0), SYS_ARCH_TIMEOUT);
    EXPECT_EQ(got, &a);
    poster.join();
    EXPECT_NE(sys_arch_mbox_fetch(&box, &got, 0), SYS_ARCH_TIMEOUT);
    EXPECT_EQ(got, &b);
    EXPECT_EQ(sys_arch_mbox_tryfetch(&box, &got), 0u);
    EXPECT_EQ(got, &c);
    EXPECT_EQ(sys_arch_mbox_tryfetch(&box, &got), SYS_MBOX_EMPTY);
    EXPECT_EQ(sys_arch_mbox_fetch(&box, &got, 1), SYS_ARCH_TIMEOUT);
    sys_mbox_free(&box);
    EXPECT_FALSE(sys_mbox_valid(&box));
}

// A wake-up that lwIP's thread holds back (the sender thread of an interface) is given once
// that thread waits for more work, on an empty mailbox or on a semaphore; not while its mailbox
// still holds messages.
TEST(LwipSysArch, HeldWakesAreGivenWhenTheThreadWaitsForWork)
{
    for (bool onSemaphore : {false, true}) {
        SCOPED_TRACE(onSemaphore ? "semaphore" : "mailbox");
        sys_mbox_t box;
        ASSERT_EQ(sys_mbox_new(&box, 4), ERR_OK);
        sys_sem_t sem;
        ASSERT_EQ(sys_sem_new(&sem, 0), ERR_OK);
        auto waiter = std::make_shared<std::condition_variable>();
        std::mutex m;
        bool waiting = false;
        std::atomic<bool> woken{false};
        int answer = 7;
        std::thread sleeper([&] {
            std::unique_lock g(m);
            waiting = true;
            waiter->wait(g);
            woken = true;
            if (onSemaphore)
                sys_sem_signal(&sem);
            else
                sys_mbox_post(&box, &answer);
        });
        for (;;) {
            std::lock_guard g(m);
            if (waiting) break;
        }
        vq::holdWakeOne(waiter);
        vq::holdWakeOne(waiter);   // held once
        int work = 1;
        sys_mbox_post(&box, &work);
        void* got = nullptr;
        EXPECT_NE(sys_arch_mbox_fetch(&box, &got, 1000), SYS_ARCH_TIMEOUT);
        EXPECT_EQ(got, &work);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(woken.load());
        // The next wait finds nothing to do: the sleeper goes on and answers it.
        if (onSemaphore) {
            EXPECT_NE(sys_arch_sem_wait(&sem, 5000), SYS_ARCH_TIMEOUT);
        } else {
            EXPECT_NE(sys_arch_mbox_fetch(&box, &got, 5000), SYS_ARCH_TIMEOUT);
            EXPECT_EQ(got, &answer);
        }
        EXPECT_TRUE(woken.load());
        sleeper.join();
        sys_sem_free(&sem);
        sys_mbox_free(&box);
    }
}

// lwIP nests its lightweight protection (a buffer freed inside a protected section) and guards
// reference counts that the receive threads and lwIP's thread change together.
TEST(LwipSysArch, ProtectionNestsOnOneThreadAndExcludesTheOthers)
{
    constexpr int threads = 4, rounds = 20000;
    int counted = 0;   // changed only under the protection
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                SYS_ARCH_DECL_PROTECT(outer);
                SYS_ARCH_PROTECT(outer);
                const int seen = counted;
                {
                    SYS_ARCH_DECL_PROTECT(inner);
                    SYS_ARCH_PROTECT(inner);
                    counted = seen + 1;
                    SYS_ARCH_UNPROTECT(inner);
                }
                // Still held after the inner section: nobody else has counted meanwhile.
                const int after = counted;
                SYS_ARCH_UNPROTECT(outer);
                if (after != seen + 1) ADD_FAILURE() << "another thread counted inside the section";
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(counted, threads * rounds);
}

TEST(LwipSysArch, SemaphoreCountsSignalsAcrossThreads)
{
    sys_sem_t sem;
    ASSERT_EQ(sys_sem_new(&sem, 1), ERR_OK);
    EXPECT_NE(sys_arch_sem_wait(&sem, 1), SYS_ARCH_TIMEOUT);
    EXPECT_EQ(sys_arch_sem_wait(&sem, 1), SYS_ARCH_TIMEOUT);
    std::thread signaller([&] { sys_sem_signal(&sem); });
    EXPECT_NE(sys_arch_sem_wait(&sem, 0), SYS_ARCH_TIMEOUT);
    signaller.join();
    sys_sem_free(&sem);
    EXPECT_FALSE(sys_sem_valid(&sem));
}

// The waiter frees a semaphore or a mailbox as soon as its wait ends (as a flush of lwIP's
// queue does): the other thread's signal or post must be over by then.
TEST(LwipSysArch, SemaphoreAndMailboxMayGoOnceTheirWaitEnds)
{
    std::atomic<sys_sem_t> semaphore{nullptr};
    std::atomic<sys_mbox_t> mailbox{nullptr};
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done.load()) {
            if (sys_sem_t s = semaphore.exchange(nullptr))
                sys_sem_signal(&s);
            else if (sys_mbox_t b = mailbox.exchange(nullptr))
                sys_mbox_post(&b, &done);
            else
                std::this_thread::yield();
        }
    });
    for (int i = 0; i < 500; ++i) {
        sys_sem_t s;
        ASSERT_EQ(sys_sem_new(&s, 0), ERR_OK);
        semaphore.store(s);
        EXPECT_NE(sys_arch_sem_wait(&s, 0), SYS_ARCH_TIMEOUT);
        sys_sem_free(&s);
        sys_mbox_t b;
        ASSERT_EQ(sys_mbox_new(&b, 1), ERR_OK);
        mailbox.store(b);
        void* got = nullptr;
        EXPECT_NE(sys_arch_mbox_fetch(&b, &got, 0), SYS_ARCH_TIMEOUT);
        sys_mbox_free(&b);
    }
    done.store(true);
    other.join();
}

TEST(LwipSysArch, CoreLockIsRecursiveAndRequiredByCoreCalls)
{
    startLwip();
    LOCK_TCPIP_CORE();
    LOCK_TCPIP_CORE();
    netif_set_default(netif_default); // passes the core-lock check when held twice
    UNLOCK_TCPIP_CORE();
    netif_set_default(netif_default); // and still held once
    UNLOCK_TCPIP_CORE();

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(netif_set_default(netif_default), "without the core lock");
}

} // namespace
} // namespace vq
