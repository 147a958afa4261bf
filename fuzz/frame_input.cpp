// Received frames of any content and any length go up through the ethernet layer and the ip
// layers into a running lwIP (ARP, IPv4 with reassembly, IPv6, ICMP, UDP to a bound endpoint,
// TCP to a listening layer): nothing may be read past the end of a frame. Each input is one
// frame; a run ends when lwIP's thread has taken it.
#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "net/ethernet.h"
#include "net/ip.h"
#include "net/tcp.h"
#include "net/udp.h"

#include "lwip/sys.h"
#include "lwip/tcpip.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

// The interface below: frames that lwIP sends (answers, ARP requests) end here.
class wire : public vq::protocol {
public:
    wire() : protocol("phy") {}
    int sendDown(std::unique_ptr<vq::msg>) override { return 1; }
};

// Takes whatever climbs above the udp and tcp layers.
class sink : public vq::protocol {
public:
    sink() : protocol("app") {}
    int getIndex(std::string& key, vq::msg&) override
    {
        key = "app";
        return 1;
    }
    int sendUp(vq::msg&) override { return 2; }
};

struct stack {
    wire bottom;
    vq::ethernet eth{2};
    vq::ip v4{false}, v6{true};
    vq::udp datagrams;
    vq::tcp streams;
    sink above4, above6;

    stack()
    {
        bottom.addProtocol("02:00:00:00:00:10", &eth);
        v4.setMask("255.255.255.0");
        v4.setRange(2);
        eth.addProtocol("192.168.21.10", &v4);
        v6.setIpv6(true);
        v6.setPrefixLength(64);
        eth.addProtocol("fe80::10", &v6);
        v4.addProtocol("udp/7", &datagrams);
        v4.addProtocol("tcp/80", &streams);
        datagrams.addProtocol("app", &above4);
        streams.addProtocol("app", &above6);
        eth.init();
        v4.init();
        v6.init();
        datagrams.init();
        streams.init();
        std::string reply;
        streams.query({"Listen"}, reply);
    }
};

// Waits until lwIP's thread has handled everything queued to it so far.
void drainLwip()
{
    sys_sem_t done;
    if (sys_sem_new(&done, 0) != ERR_OK) return;
    if (tcpip_callback([](void* arg) { sys_sem_signal(static_cast<sys_sem_t*>(arg)); }, &done) == ERR_OK)
        sys_arch_sem_wait(&done, 0);
    sys_sem_free(&done);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static stack* s = new stack();
    if (size > 65535) return 0;
    auto frame = std::make_unique<vq::msg>();
    frame->setData(data, int(size));
    s->bottom.in(std::move(frame), true);
    drainLwip();
    return 0;
}
