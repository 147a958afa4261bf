// Fax calls between our T.38 stack and spandsp's T.38 terminal over UDPTL on the loopback: a page
// we send arrives pixel-equal in the TIFF file the terminal writes, a page the terminal sends
// arrives whole at our engine, and tshark reads our datagrams as T.38.
#include "t38Tools.h"

#include "framework/TimerObject.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tiffio.h>
#include <unistd.h>

// This has to stand before the include, as the header can only see macros that are defined by
// then.
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <thread>

namespace vq::test {
namespace {

// A row is 1728 pixels or 216 octets, so a page of this height is 21600 octets of pixels.
constexpr int kRows = 100;

// spandsp's T.38 terminal on a UDP socket of its own, with UDPTL framing and redundancy.
class spandspPeer {
public:
    // calling decides who speaks first: true makes the terminal the caller that sends a file,
    // false the one that answers and receives. The members have their initial values before the
    // body runs, so the callbacks registered here find them set.
    spandspPeer(bool calling, int redundancy) : redundancy(redundancy)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is 0, so the system picks a free one, and getsockname tells
        // which. The tests pass it to our stack as the remote port.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        terminal = t38_terminal_init(nullptr, calling ? 1 : 0, &spandspPeer::transmit, this);
        t30 = t38_terminal_get_t30_state(terminal);
        t30_set_phase_e_handler(t30, &spandspPeer::phaseE, this);
        t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION);
        // With this variable set, spandsp logs its own protocol steps and transmit prints each
        // IFP, for use when a call fails.
        if (std::getenv("VQ_T38_DEBUG")) {
            span_log_set_level(t38_terminal_get_logging_state(terminal), int(SPAN_LOG_DEBUG) | int(SPAN_LOG_SHOW_TAG));
            span_log_set_level(t30_get_logging_state(t30), int(SPAN_LOG_DEBUG) | int(SPAN_LOG_SHOW_TAG));
        }
    }
    ~spandspPeer()
    {
        t38_terminal_free(terminal);
        close(fd);
    }
    // Our stack's port is known only after Activate, so the remote port is set late. Until then
    // transmit sends nothing, but it still counts sequence numbers and fills the history.
    void setRemote(int remotePort) { remote = remotePort; }

    // Takes what arrived, then lets the terminal's clock run 20 ms.
    void tick()
    {
        uint8_t buffer[2048];
        for (;;) {
            // The read does not block, and the loop takes everything that waits, so the terminal
            // sees all arrivals before its clock moves on.
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                break;
            ++received;
            // The count goes up before the check, so with 7 the 7th, 14th and so on are lost. The
            // datagram is read but never parsed, as if the network had dropped it.
            if (dropEveryRx && received % dropEveryRx == 0)
                continue;  // lost on the way
            const parsedDatagram p = parseDatagram(buffer, size_t(n));
            if (!p.ok) {
                ++malformed;
                continue;
            }
            // The first datagram that parses sets the starting number, so whatever came before it
            // does not count as lost.
            if (!started) {
                expected = p.seq;
                started = true;
            }
            // A number below the expected one has been handled already, either directly or out of
            // a secondary; feeding it again would repeat its octets to the terminal.
            if (p.seq < expected)
                continue;
            // Lost numbers that the secondaries still carry go first, oldest first.
            for (int k = int(p.secondaries.size()); k >= 1; --k) {
                // Secondary k - 1 is the IFP sent k numbers before the primary. With 7 expected
                // and datagram 8 carrying two, k = 2 gives 6, which was seen, and k = 1 gives 7,
                // which is fed to the terminal and counted. When nothing was lost, no number
                // qualifies.
                const int s = int(p.seq) - k;
                if (s >= int(expected)) {
                    const Bytes& ifp = p.secondaries[size_t(k - 1)];
                    t38_core_rx_ifp_packet(t38_terminal_get_t38_core_state(terminal), ifp.data(), int(ifp.size()),
                                           uint16_t(s));
                    ++recovered;
                }
            }
            // The primary goes in after the recovered ones, so the terminal gets the IFPs in the
            // order they were sent.
            t38_core_rx_ifp_packet(t38_terminal_get_t38_core_state(terminal), p.primary.data(),
                                   int(p.primary.size()), p.seq);
            expected = uint16_t(p.seq + 1);
        }
        // The terminal counts time in samples at 8000 per second, so 160 are the 20 ms between two
        // ticks of runCall.
        t38_terminal_send_timeout(terminal, 160);
    }

    // spandsp calls this for each IFP it wants sent, with the peer itself as the user pointer. The
    // datagram carries the new IFP as primary and the history as secondaries.
    static int transmit(t38_core_state_t*, void* user, const uint8_t* buf, int len, int count)
    {
        auto* self = static_cast<spandspPeer*>(user);
        Bytes ifp(buf, buf + len);
        std::vector<Bytes> secondaries(self->history.begin(), self->history.end());
        // The datagram is built before the new IFP joins the history, otherwise the IFP would be
        // repeated as its own secondary.
        const Bytes datagram = udptlDatagram(self->sequence++, ifp, secondaries);
        if (std::getenv("VQ_T38_DEBUG")) {
            std::fprintf(stderr, "peer IFP:");
            for (uint8_t o : ifp)
                std::fprintf(stderr, " %02X", o);
            std::fprintf(stderr, "\n");
        }
        // The newest goes to the front, so the first secondary is the IFP just before the primary,
        // the order tick expects. With a redundancy of 2, datagram 5 carries 4 and 3; with 0 the
        // IFP is removed again at once.
        self->history.push_front(ifp);
        if (int(self->history.size()) > self->redundancy)
            self->history.pop_back();
        if (self->remote == 0)
            return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(self->remote));
        // spandsp may ask for several copies; all carry the same sequence number, and a count of 0
        // still sends one. The loss is counted per copy, so a repeated IFP can lose one copy and
        // still arrive.
        for (int i = 0; i < std::max(1, count); ++i)
            if (!self->dropEveryTx || ++self->sentCount % self->dropEveryTx != 0)
                sendto(self->fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return 0;
    }
    // Phase E is the end of the call. The code is kept for the tests to compare with T30_ERR_OK,
    // and finished lets runCall stop.
    static void phaseE(t30_state_t*, void* user, int code)
    {
        auto* self = static_cast<spandspPeer*>(user);
        self->completion = code;
        self->finished = true;
    }

    int fd = -1;
    int port = 0;
    int remote = 0;
    // How many earlier IFPs each datagram repeats, which is also the longest the history gets.
    int redundancy = 0;
    t38_terminal_state_t* terminal = nullptr;
    t30_state_t* t30 = nullptr;
    uint16_t sequence = 0;
    // Newest first, at most redundancy entries between two calls of transmit.
    std::deque<Bytes> history;
    bool started = false;
    // The next sequence number the terminal needs; it has no meaning before started is true.
    uint16_t expected = 0;
    bool finished = false;
    // Stays -1 until the call has ended, so a call that never finishes cannot pass for a good one.
    int completion = -1;
    int received = 0;
    int malformed = 0;
    // IFPs taken from secondaries because their own datagram was lost.
    int recovered = 0;
    // 0 turns the loss off, here and for sending.
    int dropEveryRx = 0;
    int dropEveryTx = 0;
    int sentCount = 0;
};

// Runs both ends until both are done (or 120 s pass); our stack ticks on the shared timer.
void runCall(spandspPeer& peer, recordingFaxStack& stack)
{
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
        // The next time is computed from the start and not from now, so the time spent in tick
        // does not add up. After a delay the ticks follow each other without a pause until the
        // schedule is met again.
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
        peer.tick();
        // Both ends must be done: stopping at the first would cut off the final frames the other
        // still needs. When the time runs out the function just returns, and the checks on the
        // completion code report the failure.
        if (peer.finished && stack.done() > 0)
            break;
    }
}

std::string tempPath(const std::string& name)
{
    // The process id keeps test programs that run side by side apart. Within one process the same
    // name gives the same path, so tests remove their files.
    return (std::filesystem::temp_directory_path() / ("vq-t38-" + std::to_string(getpid()) + "-" + name)).string();
}

// Pixel rows of the first page of a TIFF file (1 black), or empty.
Bytes tiffPixels(const std::string& path, int& width, int& rows)
{
    Bytes out;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return out;
    uint32_t w = 0, h = 0;
    // This value stays if the file lacks the tag, and then the pixels are taken as they are.
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    width = int(w);
    rows = int(h);
    Bytes line(size_t(TIFFScanlineSize(t)));
    for (uint32_t y = 0; y < h; ++y) {
        // A row that cannot be read ends the loop, so the result is too short and the comparison
        // with the page sent fails.
        if (TIFFReadScanline(t, line.data(), y, 0) < 0)
            break;
        // In a file where 0 is black the octets are inverted, so callers get 1 for black whichever
        // way the file was written.
        for (uint8_t& o : line)
            if (photometric == PHOTOMETRIC_MINISBLACK)
                o = uint8_t(~o);
        out.insert(out.end(), line.begin(), line.begin() + long(w / 8));
    }
    TIFFClose(t);
    return out;
}

bool writeTiff(const std::string& path, const Bytes& pixels, int rows, int compression = COMPRESSION_CCITTFAX3)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t)
        return false;
    // The width is fixed, so pixels must hold rows times 216 octets. The compression can be chosen
    // because one test needs an uncompressed file to compare with.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1728);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    // All rows form one strip.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 196.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_PAGENUMBER, 0, 1);
    // Row y starts at octet y * 216. The cast is there because libtiff takes a pointer that is not
    // const, even for writing.
    for (int y = 0; y < rows; ++y)
        TIFFWriteScanline(t, const_cast<uint8_t*>(pixels.data()) + y * 216, uint32_t(y), 0);
    TIFFClose(t);
    return true;
}

// Pages of `rows` lines each at their own vertical resolution (196 fine, 98 standard), in one file.
bool writeTiffPages(const std::string& path, const std::vector<std::pair<Bytes, float>>& pages, int rows)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t)
        return false;
    for (size_t i = 0; i < pages.size(); ++i) {
        // Every page of a TIFF file has a directory of its own, so all tags are set again for each
        // page.
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1728);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0f);
        // The only tag besides the page number that differs between pages; spandsp treats a change
        // here as a change of format.
        TIFFSetField(t, TIFFTAG_YRESOLUTION, pages[i].second);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        TIFFSetField(t, TIFFTAG_PAGENUMBER, uint16_t(i), uint16_t(pages.size()));
        for (int y = 0; y < rows; ++y)
            TIFFWriteScanline(t, const_cast<uint8_t*>(pages[i].first.data()) + y * 216, uint32_t(y), 0);
        // Closes the page and begins a new directory. Without it the rows of the next page would
        // go into the same one.
        if (!TIFFWriteDirectory(t)) {
            TIFFClose(t);
            return false;
        }
    }
    TIFFClose(t);
    return true;
}

struct sendCase {
    bool ecm;
    int redundancy;      // ours
    int peerRedundancy;  // the far end's
    int dropEvery;       // every n-th datagram of ours is lost (0: none)
};

// googletest finds this through the namespace of the type and prints the text for a failed case in
// place of raw octets, so it has to stay beside the struct.
void PrintTo(const sendCase& c, std::ostream* os)
{
    *os << (c.ecm ? "ECM" : "no ECM") << ", redundancy " << c.redundancy << "/" << c.peerRedundancy << ", loss 1/"
        << c.dropEvery;
}

class t38SendToSpandsp : public ::testing::TestWithParam<sendCase> {
protected:
    plainFaxPages plainPages;
};

TEST_P(t38SendToSpandsp, pageArrivesPixelEqual)
{
    const sendCase c = GetParam();
    const std::string rxFile = tempPath(c.ecm ? "rx-ecm.tif" : "rx.tif");
    // A file left from an earlier run could otherwise be read as the result of this one.
    std::remove(rxFile.c_str());
    // The peer comes first because its port is an argument of our stack. It answers, and our stack
    // is the calling side that sends.
    spandspPeer peer(false, c.peerRedundancy);
    peer.dropEveryRx = c.dropEvery;
    t30_set_rx_file(peer.t30, rxFile.c_str(), -1);
    t30_set_ecm_capability(peer.t30, c.ecm ? 1 : 0);
    t30_set_tx_ident(peer.t30, "SPANDSP RX");

    recordingFaxStack stack("fax", 0, "127.0.0.1", peer.port);
    stack.SetIdentity("+1 555 0100");
    stack.SetECM(c.ecm);
    stack.SetRedundancy(c.redundancy);
    const Bytes pixels = testPixels(kRows);
    Bytes page = mhLines(pixels);
    // The page is queued before Activate, so the engine finds something to send as soon as its
    // timer runs.
    stack.InsertPage(page.data(), int(page.size()), 1728, false);
    ASSERT_TRUE(stack.Activate());
    // Only now does our stack have a local port. The call itself then runs in runCall.
    peer.setRemote(stack.GetLocalPort());
    runCall(peer, stack);
    stack.Deactivate();

    EXPECT_TRUE(peer.finished);
    EXPECT_EQ(peer.completion, T30_ERR_OK) << t30_completion_code_to_str(peer.completion);
    EXPECT_EQ(peer.malformed, 0);
    // With one datagram in 5 or 7 lost and at least two repeats in each, the datagram after a gap
    // brings the missing IFP. Without loss there may be nothing to recover, so the count is not
    // checked.
    if (c.dropEvery) {
        EXPECT_GT(peer.recovered, 0) << "lost IFPs came from the secondaries";
    }
    EXPECT_STREQ(t30_get_rx_ident(peer.t30), "+1 555 0100");
    EXPECT_TRUE(stack.lastSuccess);
    EXPECT_EQ(stack.GetPageCount(), 1);
    // Both counters are checked, so a page that went out in the wrong mode, or partly in each,
    // fails even if its pixels are right.
    EXPECT_EQ(stack.ecmImages > 0, c.ecm);
    EXPECT_EQ(stack.nonEcmImages > 0, !c.ecm);
    int width = 0, rows = 0;
    const Bytes got = tiffPixels(rxFile, width, rows);
    EXPECT_EQ(width, 1728);
    EXPECT_EQ(rows, kRows);
    EXPECT_TRUE(got == pixels) << "the page written by the far end differs from the page sent";
    // The same as the tools see it: the far end's file uncompressed against the page sent.
    if (system("command -v tiffcp >/dev/null && command -v tiffcmp >/dev/null") == 0) {
        // This part runs only where both tools are installed and is passed over elsewhere. tiffcmp
        // compares tags as well as pixels, so both files have to be uncompressed before they can
        // match.
        const std::string plain = rxFile + ".none.tif", reference = rxFile + ".ref.tif";
        ASSERT_TRUE(writeTiff(reference, pixels, kRows, COMPRESSION_NONE));
        EXPECT_EQ(system(("tiffcp -c none '" + rxFile + "' '" + plain + "'").c_str()), 0);
        EXPECT_EQ(system(("tiffcmp '" + reference + "' '" + plain + "'").c_str()), 0);
        std::remove(plain.c_str());
        std::remove(reference.c_str());
    }
    std::remove(rxFile.c_str());
}

INSTANTIATE_TEST_SUITE_P(modes, t38SendToSpandsp,
                         ::testing::Values(sendCase{false, 2, 2, 0}, sendCase{true, 3, 1, 0}, sendCase{false, 0, 3, 0},
                                           sendCase{false, 3, 0, 7}, sendCase{true, 2, 2, 5}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, and each
                             // must be different. The case without ECM, with 3 and 0 repeats and
                             // loss, becomes plain_redundancy3_peer0_lossy.
                             return std::string(info.param.ecm ? "ecm" : "plain") + "_redundancy" +
                                    std::to_string(info.param.redundancy) + "_peer" +
                                    std::to_string(info.param.peerRedundancy) +
                                    (info.param.dropEvery ? "_lossy" : "");
                         });

struct receiveCase {
    bool ecm;
    int peerRedundancy;
    int dropEvery;  // every n-th datagram of the far end's is lost (0: none)
};

void PrintTo(const receiveCase& c, std::ostream* os)
{
    *os << (c.ecm ? "ECM" : "no ECM") << ", redundancy " << c.peerRedundancy << ", loss 1/" << c.dropEvery;
}

class t38ReceiveFromSpandsp : public ::testing::TestWithParam<receiveCase> {};

// The roles are turned round: spandsp calls and sends a TIFF file, and our stack answers, decodes
// the protocol and hands over the coded page lines.
TEST_P(t38ReceiveFromSpandsp, pageArrivesWholeWithTheSendersIdentity)
{
    const receiveCase c = GetParam();
    const std::string txFile = tempPath("tx.tif");
    const Bytes pixels = testPixels(kRows);
    ASSERT_TRUE(writeTiff(txFile, pixels, kRows));
    spandspPeer peer(true, c.peerRedundancy);
    peer.dropEveryTx = c.dropEvery;
    // Both page limits are -1, so the whole file is sent. spandsp reads it during the call, so it
    // can be removed only after runCall.
    t30_set_tx_file(peer.t30, txFile.c_str(), -1, -1);
    t30_set_tx_ident(peer.t30, "+49 30 1234");
    t30_set_ecm_capability(peer.t30, c.ecm ? 1 : 0);

    recordingFaxStack stack("fax", 0, "127.0.0.1", peer.port);
    stack.SetECM(c.ecm);
    // Without a queued page the engine has to be told to wait as a receiver, and this comes before
    // Activate starts its timer.
    stack.StartReceiving();
    ASSERT_TRUE(stack.Activate());
    peer.setRemote(stack.GetLocalPort());
    runCall(peer, stack);
    stack.Deactivate();
    std::remove(txFile.c_str());

    EXPECT_EQ(peer.completion, T30_ERR_OK) << t30_completion_code_to_str(peer.completion);
    EXPECT_EQ(peer.malformed, 0);
    EXPECT_EQ(stack.GetRemoteIdentity(), "+49 30 1234");
    ASSERT_EQ(stack.pages.size(), 1u);
    const Bytes got = mhToPixels(stack.pages[0]);
    // The next line takes as many octets as were sent, so a shorter result has to stop the test
    // here. The size is compared last, to catch rows that follow a page which is otherwise right.
    ASSERT_GE(got.size(), pixels.size());
    EXPECT_TRUE(Bytes(got.begin(), got.begin() + long(pixels.size())) == pixels);
    EXPECT_EQ(got.size(), pixels.size()) << "lines beyond the page were decoded";
    EXPECT_EQ(stack.ecmImages > 0, c.ecm);

    // libtiff's own fax decoder reads the page lines the same.
    if (system("command -v fax2tiff >/dev/null 2>&1") == 0) {
        const std::string raw = tempPath("page.g3"), tif = tempPath("page.tif");
        // The stream is a temporary and is closed at the end of the statement, so the file is
        // complete on disk before fax2tiff opens it.
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(stack.pages[0].data()), long(stack.pages[0].size()));
        // -M has the bits of each octet read from the most significant one, and -1 selects
        // one-dimensional coding, which is how our engine delivers the lines.
        ASSERT_EQ(system(("fax2tiff -M -1 -o '" + tif + "' '" + raw + "' >/dev/null 2>&1").c_str()), 0);
        int width = 0, rows = 0;
        const Bytes decoded = tiffPixels(tif, width, rows);
        EXPECT_EQ(width, 1728);
        // fax2tiff reads the closing EOLs (RTC) as blank rows: those may follow the page.
        ASSERT_GE(rows, kRows);
        EXPECT_TRUE(Bytes(decoded.begin(), decoded.begin() + long(pixels.size())) == pixels)
            << "fax2tiff reads other pixels";
        // 0 is white here, so any octet that is not 0 would be a picture row after the end of the
        // page.
        EXPECT_TRUE(std::all_of(decoded.begin() + long(pixels.size()), decoded.end(), [](uint8_t o) { return o == 0; }));
        std::remove(raw.c_str());
        std::remove(tif.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(modes, t38ReceiveFromSpandsp,
                         ::testing::Values(receiveCase{false, 3, 0}, receiveCase{true, 0, 0}, receiveCase{false, 2, 6}),
                         [](const auto& info) {
                             // The case with two repeats and every sixth datagram lost becomes
                             // plain_peer2_lossy. In it our own stack has to fill the gaps from
                             // the secondaries.
                             return std::string(info.param.ecm ? "ecm" : "plain") + "_peer" +
                                    std::to_string(info.param.peerRedundancy) +
                                    (info.param.dropEvery ? "_lossy" : "");
                         });

// A document whose pages differ in resolution (fine, then standard): the sender ends the first
// page with EOM and waits for a new DIS before the second; both pages arrive whole, with and
// without error correction.
class t38ReceiveMixedPages : public ::testing::TestWithParam<bool> {};

TEST_P(t38ReceiveMixedPages, everyPageArrivesAfterEom)
{
    const bool ecm = GetParam();
    const std::string txFile = tempPath(ecm ? "mixed-ecm.tif" : "mixed.tif");
    Bytes second = testPixels(kRows + 20);
    // 120 rows are made and the first 20, 4320 octets, are cut off, so the second page has the
    // same height but begins further down the picture.
    second.erase(second.begin(), second.begin() + 20 * 216);
    const std::vector<Bytes> sent{testPixels(kRows), second};
    // If the two pages were equal, a page sent twice or in the wrong order would go unnoticed.
    ASSERT_FALSE(sent[0] == sent[1]);
    ASSERT_TRUE(writeTiffPages(txFile, {{sent[0], 196.0f}, {sent[1], 98.0f}}, kRows));
    spandspPeer peer(true, 2);
    t30_set_tx_file(peer.t30, txFile.c_str(), -1, -1);
    t30_set_tx_ident(peer.t30, "+49 30 1234");
    t30_set_ecm_capability(peer.t30, ecm ? 1 : 0);

    recordingFaxStack stack("fax", 0, "127.0.0.1", peer.port);
    stack.SetECM(ecm);
    stack.StartReceiving();
    ASSERT_TRUE(stack.Activate());
    peer.setRemote(stack.GetLocalPort());
    runCall(peer, stack);
    stack.Deactivate();
    std::remove(txFile.c_str());

    EXPECT_EQ(peer.completion, T30_ERR_OK) << t30_completion_code_to_str(peer.completion);
    t30_stats_t stats{};
    t30_get_transfer_statistics(peer.t30, &stats);
    EXPECT_EQ(stats.pages_tx, 2);
    // Pages of one format would be joined by MPS; this shows that the path with a second DIS was
    // really taken.
    EXPECT_TRUE(stack.logged("EOM detected")) << "the pages' formats differ: the sender ends the first with EOM";
    ASSERT_EQ(stack.pages.size(), 2u);
    // Each page is compared on its own, so an error tells which one it was and whether rows are
    // missing or in excess.
    for (size_t i = 0; i < 2; ++i) {
        const Bytes got = mhToPixels(stack.pages[i]);
        ASSERT_GE(got.size(), sent[i].size()) << "page " << i + 1;
        EXPECT_TRUE(Bytes(got.begin(), got.begin() + long(sent[i].size())) == sent[i]) << "page " << i + 1;
        EXPECT_EQ(got.size(), sent[i].size()) << "page " << i + 1;
    }
    EXPECT_TRUE(stack.lastSuccess);
}

// Bool() gives false and true, so the test runs once as plain and once as ecm.
INSTANTIATE_TEST_SUITE_P(modes, t38ReceiveMixedPages, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "ecm" : "plain"); });

// Documents of 1, 2 and 5 pages from spandsp at its slowest and fastest rate, pages of one
// format (sent with MPS) or alternating fine and standard (each ended with EOM, then a new DIS):
// every page arrives whole and in order, at the rate the far end reports.
struct documentCase {
    int pages;
    bool alternating;
    bool ecm;
    // Passed to spandsp as the set of modems it may use, so it limits the rate from the far end's
    // side alone.
    int modems;   // the far end's modems
    // Compared with the statistics of spandsp and also the last part of the test name.
    int bitRate;  // the rate the call runs at
};

void PrintTo(const documentCase& c, std::ostream* os)
{
    *os << c.pages << " pages" << (c.alternating ? " alternating" : "") << (c.ecm ? ", ECM" : "") << ", "
        << c.bitRate << " bit/s";
}

// Pixel rows of page `index` (0 for the first) of a TIFF file, or empty.
Bytes tiffPagePixels(const std::string& path, int index, int& rows)
{
    Bytes out;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return out;
    // An index past the last page fails here. The result is then empty and rows keeps the caller's
    // value, 0 in the test, so a missing page shows up in both checks.
    if (TIFFSetDirectory(t, uint16_t(index))) {
        uint32_t w = 0, h = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        rows = int(h);
        const tmsize_t line = TIFFScanlineSize(t);
        out.resize(size_t(line) * h);
        for (uint32_t y = 0; y < h; ++y)
            TIFFReadScanline(t, out.data() + size_t(line) * y, y, 0);
    }
    TIFFClose(t);
    return out;
}

std::vector<Bytes> documentPages(int count)
{
    std::vector<Bytes> pages;
    for (int i = 0; i < count; ++i) {
        // Page i is made 10 * i rows too tall and loses that many at the top, so each page has
        // kRows rows but starts elsewhere. For page 2 that is 20 rows, 4320 octets.
        Bytes page = testPixels(kRows + 10 * i);
        page.erase(page.begin(), page.begin() + 10 * i * 216);
        pages.push_back(page);
    }
    return pages;
}

class t38Documents : public ::testing::TestWithParam<documentCase> {};

TEST_P(t38Documents, everyPageOfADocumentFromSpandspArrivesInOrder)
{
    const documentCase c = GetParam();
    const std::string txFile = tempPath("doc-rx-" + std::to_string(c.pages) + ".tif");
    const std::vector<Bytes> sent = documentPages(c.pages);
    std::vector<std::pair<Bytes, float>> tiffPages;
    // Pages 0, 2 and 4 are fine; 1 and 3 are standard if the case alternates. So every change of
    // page is also a change of format.
    for (int i = 0; i < c.pages; ++i)
        tiffPages.emplace_back(sent[size_t(i)], c.alternating && i % 2 ? 98.0f : 196.0f);
    ASSERT_TRUE(writeTiffPages(txFile, tiffPages, kRows));
    spandspPeer peer(true, 2);
    t30_set_tx_file(peer.t30, txFile.c_str(), -1, -1);
    t30_set_tx_ident(peer.t30, "+49 30 1234");
    t30_set_ecm_capability(peer.t30, c.ecm ? 1 : 0);
    // With V.27ter alone the call cannot go faster than 4800 bit/s; with all three modems it
    // reaches 14400. Our stack is not told, so it has to follow what is negotiated.
    t30_set_supported_modems(peer.t30, c.modems);

    recordingFaxStack stack("fax", 0, "127.0.0.1", peer.port);
    stack.SetECM(c.ecm);
    stack.StartReceiving();
    ASSERT_TRUE(stack.Activate());
    peer.setRemote(stack.GetLocalPort());
    runCall(peer, stack);
    stack.Deactivate();
    std::remove(txFile.c_str());

    EXPECT_EQ(peer.completion, T30_ERR_OK) << t30_completion_code_to_str(peer.completion);
    t30_stats_t stats{};
    t30_get_transfer_statistics(peer.t30, &stats);
    EXPECT_EQ(stats.pages_tx, c.pages);
    EXPECT_EQ(stats.bit_rate, c.bitRate);
    // EOM must be seen exactly when formats change. A single page has no change, and pages of one
    // format are joined by MPS.
    EXPECT_EQ(stack.logged("EOM detected"), c.alternating && c.pages > 1);
    ASSERT_EQ(stack.pages.size(), size_t(c.pages));
    for (size_t i = 0; i < sent.size(); ++i) {
        const Bytes got = mhToPixels(stack.pages[i]);
        ASSERT_GE(got.size(), sent[i].size()) << "page " << i + 1;
        EXPECT_TRUE(Bytes(got.begin(), got.begin() + long(sent[i].size())) == sent[i]) << "page " << i + 1;
        EXPECT_EQ(got.size(), sent[i].size()) << "page " << i + 1;
    }
    EXPECT_EQ(stack.ecmImages > 0, c.ecm);
    EXPECT_TRUE(stack.lastSuccess);
}

// Our sender with a document: the first page queued before the call, each next one when the
// stack asks for it (after the far end confirmed the page before).
class documentFaxStack : public recordingFaxStack {
public:
    documentFaxStack(int remotePort, std::vector<Bytes> document)
        : recordingFaxStack("fax", 0, "127.0.0.1", remotePort), pages(std::move(document))
    {
    }
    void queueNext()
    {
        // The stack may ask once more after the last page, and then nothing is queued.
        if (next >= pages.size())
            return;
        Bytes page = mhLines(pages[next]);
        // next moves on before InsertPage, so the last argument says whether another page follows.
        // With two pages the first call passes true and the second false. The engine needs this to
        // choose between a further page and the end of the call.
        ++next;
        InsertPage(page.data(), int(page.size()), 1728, next < pages.size());
    }
    void OnSendNewPage() override { queueNext(); }

private:
    // This hides the member of the same name in the base class, where received pages are recorded;
    // here it is the document to send.
    std::vector<Bytes> pages;
    // Index of the page to queue next. It equals the size of the document once all are queued.
    size_t next = 0;
};

// The same documents from our sender to spandsp: the file spandsp writes holds every page
// pixel-equal, in order.
TEST_P(t38Documents, everyPageOfOurDocumentArrivesAtSpandspInOrder)
{
    const documentCase c = GetParam();
    // queueNext passes no resolution, so our side cannot produce a change of format. Of the six
    // cases the four that do not alternate are run.
    if (c.alternating)
        GTEST_SKIP() << "our pages share one format";
    const std::string rxFile = tempPath("doc-tx-" + std::to_string(c.pages) + ".tif");
    std::remove(rxFile.c_str());
    spandspPeer peer(false, 2);
    t30_set_rx_file(peer.t30, rxFile.c_str(), -1);
    t30_set_ecm_capability(peer.t30, c.ecm ? 1 : 0);
    t30_set_supported_modems(peer.t30, c.modems);

    const std::vector<Bytes> sent = documentPages(c.pages);
    documentFaxStack stack(peer.port, sent);
    stack.SetECM(c.ecm);
    // The test queues only the first page itself; the others follow from OnSendNewPage during the
    // call.
    stack.queueNext();
    ASSERT_TRUE(stack.Activate());
    peer.setRemote(stack.GetLocalPort());
    runCall(peer, stack);
    stack.Deactivate();

    EXPECT_EQ(peer.completion, T30_ERR_OK) << t30_completion_code_to_str(peer.completion);
    t30_stats_t stats{};
    t30_get_transfer_statistics(peer.t30, &stats);
    // The count of the far end shows that no page was lost or written twice; the loop below then
    // checks the content and the order.
    EXPECT_EQ(stats.pages_rx, c.pages);
    EXPECT_EQ(stats.bit_rate, c.bitRate);
    for (int i = 0; i < c.pages; ++i) {
        // Starts at 0 for each page, so a page the file does not have fails the check of its rows.
        int rows = 0;
        const Bytes got = tiffPagePixels(rxFile, i, rows);
        EXPECT_EQ(rows, kRows) << "page " << i + 1;
        EXPECT_TRUE(got == sent[size_t(i)]) << "page " << i + 1;
    }
    EXPECT_TRUE(stack.lastSuccess);
    std::remove(rxFile.c_str());
}

// Both rates occur with and without ECM, and both page joins occur at each rate. The names are
// built from pages, format, ECM and rate, so two cases that differ only in their modems would
// clash.
INSTANTIATE_TEST_SUITE_P(
    documents, t38Documents,
    ::testing::Values(documentCase{1, false, false, T30_SUPPORT_V27TER, 4800},
                      documentCase{1, false, true, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17, 14400},
                      documentCase{2, false, true, T30_SUPPORT_V27TER, 4800},
                      documentCase{5, false, false, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17, 14400},
                      documentCase{5, true, true, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17, 14400},
                      documentCase{2, true, false, T30_SUPPORT_V27TER, 4800}),
    [](const auto& info) {
        return std::to_string(info.param.pages) + "pages" + (info.param.alternating ? "_alternating" : "") +
               (info.param.ecm ? "_ecm" : "") + "_" + std::to_string(info.param.bitRate);
    });

} // namespace
} // namespace vq::test
