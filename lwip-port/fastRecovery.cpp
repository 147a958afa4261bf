// lwIP's own fast recovery ends at the first acknowledgement of new data: with two or more
// segments of one window lost, the acknowledgement of the first repair leaves the next hole
// waiting for three duplicates that never come (the window is full), and so for the
// retransmission time-out. This hook, which sees each segment of a connection before lwIP takes
// it, keeps lwIP in recovery until everything that was outstanding when recovery began is
// acknowledged, and repairs each hole a partial acknowledgement shows at once (NewReno, RFC 6582
// 3.2): the segment the acknowledgement points to goes back to the head of the queue, which
// lwIP's output sends after it took the acknowledgement.
//
// With a peer that reports SACK blocks it also finds losses without counting duplicates (an
// acknowledgement that carries data of the other way resets lwIP's count), repeats a repair that
// was lost again without waiting for the time-out, and counts the duplicates of a peer whose
// window grows meanwhile. A connection's first time-out is one second (RFC 6298 2.1), not
// lwIP's three.
#include "arch/timeWait.h"

#include "lwip/def.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/tcp.h"
#include "lwip/tcp.h"

#include <cstdint>
#include <cstring>

namespace {

// What the hook keeps of a connection (in its extension slot, freed with it).
struct recoveryState {
    uint32_t sent = 0;        // the highest sequence number sent, as of the last segment seen
    uint32_t recover = 0;     // while recovering: what must be acknowledged to end it
    uint32_t repairAt = 0;    // the hole repaired last, and what had been sent at that moment
    uint32_t repairSent = 0;
    bool recovering = false;
    bool repaired = false;
};

void destroyed(u8_t, void* data)
{
    delete static_cast<recoveryState*>(data);
}

const tcp_ext_arg_callbacks callbacks = {destroyed, nullptr};

uint8_t slot()
{
    static const uint8_t id = tcp_ext_arg_alloc_id();
    return id;
}

recoveryState* stateOf(tcp_pcb* pcb, uint8_t id)
{
    if (auto* state = static_cast<recoveryState*>(tcp_ext_arg_get(pcb, id))) return state;
    auto* state = new recoveryState;
    state->sent = pcb->snd_nxt;
    tcp_ext_arg_set_callbacks(pcb, id, &callbacks);
    tcp_ext_arg_set(pcb, id, state);
    // The first measurement has not come yet: one second until it does (RFC 6298 2.1).
    constexpr s16_t second = s16_t(1000 / TCP_SLOW_INTERVAL);
    if (pcb->rto > second && pcb->nrtx == 0) pcb->rto = pcb->sv = second;
    return state;
}

// Sends the segment that holds the sequence number again, as lwIP's tcp_rexmit does for the
// first: out of the unacknowledged list, into the unsent one in order. False when it is not
// outstanding, or still with the interface.
bool repairAt(tcp_pcb* pcb, uint32_t sequence)
{
    tcp_seg** at = &pcb->unacked;
    while (*at) {
        const uint32_t start = lwip_ntohl((*at)->tcphdr->seqno);
        if (TCP_SEQ_LEQ(start, sequence) && TCP_SEQ_LT(sequence, start + TCP_TCPLEN(*at))) break;
        at = &(*at)->next;
    }
    tcp_seg* seg = *at;
    if (!seg || seg->p->ref != 1) return false;
    *at = seg->next;
    tcp_seg** into = &pcb->unsent;
    while (*into && TCP_SEQ_LT(lwip_ntohl((*into)->tcphdr->seqno), lwip_ntohl(seg->tcphdr->seqno)))
        into = &(*into)->next;
    seg->next = *into;
    *into = seg;
#if TCP_OVERSIZE
    if (seg->next == nullptr) pcb->unsent_oversize = 0;
#endif
    if (pcb->nrtx < 0xFF) ++pcb->nrtx;
    pcb->rttest = 0;   // no round-trip sample from a repeated segment
    return true;
}

// The highest right edge among the SACK blocks of the options; the sequence number itself when
// there are none.
uint32_t highestSacked(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t length, uint32_t sequence)
{
    uint8_t options[40];
    uint32_t highest = sequence;
    if (length > sizeof options || firstLength > length) return highest;
    std::memcpy(options, first, firstLength);
    if (length > firstLength) {
        if (!second) return highest;
        std::memcpy(options + firstLength, second, length - firstLength);
    }
    for (size_t at = 0; at < length;) {
        const uint8_t kind = options[at];
        if (kind == 0) break;
        if (kind == 1) {
            ++at;
            continue;
        }
        if (at + 1 >= length || options[at + 1] < 2 || at + options[at + 1] > length) break;
        const uint8_t size = options[at + 1];
        if (kind == 5)
            for (size_t block = at + 2; block + 8 <= at + size; block += 8) {
                const uint32_t right = (uint32_t(options[block + 4]) << 24) | (uint32_t(options[block + 5]) << 16) |
                                       (uint32_t(options[block + 6]) << 8) | uint32_t(options[block + 7]);
                if (TCP_SEQ_GT(right, highest)) highest = right;
            }
        at += size;
    }
    return highest;
}

void repaired(recoveryState& state, tcp_pcb* pcb, uint32_t hole)
{
    state.repaired = true;
    state.repairAt = hole;
    state.repairSent = pcb->snd_nxt;
}

} // namespace

extern "C" int vq_lwip_tcp_inpacket(struct tcp_pcb* pcb, const struct tcp_hdr* header, unsigned short optionLength,
                                    unsigned short firstLength, const unsigned char* second, const struct pbuf* p)
{
    if (pcb->state < ESTABLISHED || pcb->state == TIME_WAIT || !(TCPH_FLAGS(header) & TCP_ACK)) return ERR_OK;
    recoveryState& state = *stateOf(pcb, slot());
    const uint32_t ack = header->ackno;   // lwIP turned the header into host order
    const bool atHole = ack == pcb->lastack && pcb->unacked && !(TCPH_FLAGS(header) & (TCP_SYN | TCP_RST));
    const uint32_t sacked =
        atHole && optionLength > 0
            ? highestSacked(reinterpret_cast<const uint8_t*>(header) + TCP_HLEN, firstLength, second, optionLength, ack)
            : ack;
    // Three segments' worth of data beyond a point arrived: what lies before it is lost (RFC
    // 6675 4, the duplicate threshold in bytes).
    const uint32_t threshold = 3u * pcb->mss;
    if (atHole && TCP_SEQ_GT(sacked, ack) && p->tot_len == 0 && !(TCPH_FLAGS(header) & TCP_FIN)) {
        // A duplicate that reports data beyond the hole counts as one even when its window grew
        // (a system stack's receive buffer grows as the data comes), which lwIP would take for
        // a window update: the window is taken here, so lwIP finds it unchanged.
        const tcpwnd_size_t window = tcpwnd_size_t(SND_WND_SCALE(pcb, header->wnd));
        if (window > pcb->snd_wnd && pcb->snd_wl2 == ack) {
            pcb->snd_wnd = window;
            if (pcb->snd_wnd_max < window) pcb->snd_wnd_max = window;
        }
    }

    if (!state.recovering && !(pcb->flags & (TF_INFR | TF_RTO)) && atHole && TCP_SEQ_GEQ(sacked, ack + threshold)) {
        // The first unacknowledged segment is lost. lwIP counts duplicates only, and an
        // acknowledgement that carries data of the other way resets its count.
        const uint32_t sent = pcb->snd_nxt;
        tcp_rexmit_fast(pcb);
        if (pcb->flags & TF_INFR) {
            state.recovering = true;
            state.recover = sent;
            repaired(state, pcb, ack);
        }
    } else if (!state.recovering && (pcb->flags & TF_INFR)) {
        // lwIP began recovering at the third duplicate: what was sent before it is what must be
        // acknowledged to end recovery.
        state.recovering = true;
        state.recover = state.sent;
        repaired(state, pcb, pcb->lastack);
    }
    if (state.recovering && (TCP_SEQ_GEQ(ack, state.recover) || (pcb->flags & TF_RTO))) {
        // A full acknowledgement (lwIP deflates the window to the threshold as it takes it), or
        // the time-out took over and resends everything.
        state.recovering = state.repaired = false;
    }
    if (!state.recovering) {
        state.sent = pcb->snd_nxt;
        return ERR_OK;
    }
    // Still recovering: duplicates go on inflating the window without a new fast retransmit,
    // a partial acknowledgement repairs the next hole, and a repair that data sent after it
    // overtook by the threshold was lost too.
    tcp_set_flags(pcb, TF_INFR);
    if (TCP_SEQ_GT(ack, pcb->lastack) && TCP_SEQ_LEQ(ack, pcb->snd_nxt)) {
        if (repairAt(pcb, ack)) repaired(state, pcb, ack);
    } else if (atHole && state.repaired && state.repairAt == ack &&
               TCP_SEQ_GEQ(sacked, state.repairSent + threshold)) {
        if (repairAt(pcb, ack)) repaired(state, pcb, ack);
    }
    return ERR_OK;
}
