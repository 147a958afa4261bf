// UDPTL datagrams and IFPs of any content: the datagram and IFP readers, the writer on what was
// read, and the receive walk of a stack without sockets that hands the IFPs to its fax engine in
// both roles. Every octet a reader hands out is read, so a length past the datagram shows.
#include "media/fax/UDPTLStack.h"

#include <cstddef>
#include <cstdint>

namespace {

volatile uint32_t sink;

void touch(vq::IFPData* ifp)
{
    if (!ifp)
        return;
    uint32_t sum = ifp->GetType();
    for (int i = 0; i < ifp->GetFieldCount(); ++i)
        if (const uint8_t* d = ifp->GetFieldData(i))
            for (int k = 0; k <= ifp->GetFieldLength(i); ++k)
                sum += d[k];
    sink = sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    const int n = static_cast<int>(size);
    vq::IFPData ifp(data, n);
    touch(&ifp);
    ifp.Encode();

    vq::UDPTLData datagram(nullptr, data, n, nullptr);
    touch(datagram.GetPrimary());
    for (int k = 0; k < datagram.GetSecondaryCount(); ++k)
        touch(datagram.GetSecondary(k));
    touch(datagram.FindIFP(datagram.GetSequence(), true));
    if (datagram.IsValid())
        datagram.Encode();

    // The same octets as a run of datagrams (each led by a length octet) into both roles.
    for (int role = 0; role < 2; ++role) {
        vq::UDPTLStack stack("fuzz", 0, "", 0);
        if (role == 0)
            stack.StartReceiving();
        else
            stack.InsertPage(nullptr, 0, 1728, false);
        for (size_t at = 0; at < size;) {
            const size_t len = std::min<size_t>(data[at], size - at - 1);
            stack.SetData(data + at + 1, uint32_t(len));
            stack.OnReceive();
            stack.GetEngine()->TickTimers();
            delete stack.GetEngine()->Step();
            at += 1 + len;
        }
    }
    return 0;
}
