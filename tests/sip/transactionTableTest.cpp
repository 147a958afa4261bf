#include "applayers/STUNStack.h"
#include "sipTestUtil.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vq;

namespace {

// An endpoint ticked by the test: sendings go out at once through the send callback, and the
// user agent's Find operations are stood in by searches on Call-ID and CSeq.
class tableEndPoint : public XPEndPoint {
public:
    tableEndPoint() : XPEndPoint("table", 5060, 0, -1)
    {
        SetSharedTimer(true);
        SetSendCallback(
            [](void* user, const uint8_t* data, int length, const char* address, int port) {
                auto* self = static_cast<tableEndPoint*>(user);
                self->sent.push_back({std::string(reinterpret_cast<const char*>(data), size_t(length)),
                                      std::string(address) + ":" + std::to_string(port), self->GetClock()});
            },
            this);
    }
    void OnRetransmit(XPTransaction*, int n) override { retransmits.push_back(n); }
    void OnTransactionTimeout(XPTransaction* t) override { timeouts.push_back(t->GetId()); }
    bool OnRequestReceived(XPTransaction*) override
    {
        ++requests;
        return true;
    }
    bool OnReplyReceived(XPTransaction*, XPTransaction*) override
    {
        ++replies;
        return true;
    }
    XPTransaction* FindRequestForReply(XPTransaction* reply) override
    {
        return table() ? table()->FindCounterpart(reply, "Call-ID", "i", "CSeq", nullptr, true, false, nullptr, -1, false)
                       : nullptr;
    }
    XPTransaction* FindDuplicateRequest(XPTransaction* request) override
    {
        return table() ? table()->FindSameDirection(request, "Call-ID", "i", "CSeq", nullptr, true, true,
                                                    request->GetMethod(), -1, false)
                       : nullptr;
    }
    XPTransaction* FindDuplicateReply(XPTransaction* reply) override
    {
        return table() ? table()->FindSameDirection(reply, "Call-ID", "i", "CSeq", nullptr, true, true, nullptr,
                                                    reply->GetReplyCode(), false)
                       : nullptr;
    }
    XPTransaction* FindAckForReply(XPTransaction* reply) override
    {
        return table() ? table()->FindCounterpart(reply, "Call-ID", "i", "CSeq", nullptr, true, false, "ACK", -1, false)
                       : nullptr;
    }
    bool AcceptOutgoing(XPTransaction* t) override { return !refuseOutgoing && XPEndPoint::AcceptOutgoing(t); }

    void tick()
    {
        TickQueue();
        OnTimer();
    }
    void receive(const std::string& text) { ReceiveChunk(text.data(), text.size(), "10.0.0.2", 5062, false); }
    int tableSize() { return table() ? table()->GetCount() : 0; }
    XPTransaction* table() { return GetTransactionList(); }

    struct sending {
        std::string text;
        std::string destination;
        uint32_t clock;
    };
    std::vector<sending> sent;
    std::vector<int> retransmits;
    std::vector<std::string> timeouts;
    int requests = 0;
    int replies = 0;
    bool refuseOutgoing = false;
};

XPTransaction* makeRequest(XPEndPoint* ep, const char* method, const char* callId, int cseq, const char* id)
{
    auto* t = new XPTransaction(ep, "10.0.0.2", 5062, true, id, nullptr);
    t->AddLine(std::string(method) + " sip:b@10.0.0.2 SIP/2.0");
    t->AddLine("Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1");
    t->AddLine(std::string("Call-ID: ") + callId);
    t->AddLine("CSeq: " + std::to_string(cseq) + " " + method);
    return t;
}

std::string replyText(int code, const char* callId, int cseq, const char* method)
{
    return "SIP/2.0 " + std::to_string(code) + " Whatever\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) +
           " " + method + "\r\nContent-Length: 0\r\n\r\n";
}

std::string requestText(const char* method, const char* callId, int cseq)
{
    return std::string(method) + " sip:a@10.0.0.1 SIP/2.0\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) +
           " " + method + "\r\nContent-Length: 0\r\n\r\n";
}

} // namespace

TEST(XPTransactionTableTest, UnansweredRequestIsSentSevenTimesThenTimesOutOnce)
{
    tableEndPoint ep;
    ep.InsertTransaction(makeRequest(&ep, "OPTIONS", "c1", 1, "Options"));
    for (int i = 0; i < 700; ++i)
        ep.tick();
    ASSERT_EQ(ep.sent.size(), 7u);
    for (size_t i = 1; i < ep.sent.size(); ++i) {
        EXPECT_EQ(ep.sent[i].clock - ep.sent[i - 1].clock, 4050u);
        EXPECT_EQ(ep.sent[i].text, ep.sent[0].text);
    }
    EXPECT_EQ(ep.sent[0].destination, "10.0.0.2:5062");
    EXPECT_EQ(ep.retransmits, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(ep.timeouts, std::vector<std::string>{"Options"});
    EXPECT_EQ(ep.table()->GetSendingsLeft(), -1);
}

TEST(XPTransactionTableTest, FirstSendingWaitsForStorageAndForADelay)
{
    tableEndPoint ep;
    ep.InsertTransaction(makeRequest(&ep, "OPTIONS", "once", 1, "Once"), 1);
    ep.OnTimer(); // not stored yet: nothing goes out
    EXPECT_TRUE(ep.sent.empty());
    ep.tick();
    ASSERT_EQ(ep.sent.size(), 1u);
    EXPECT_TRUE(ep.timeouts.empty());
    ep.tick();
    EXPECT_EQ(ep.timeouts.size(), 1u);
    for (int i = 0; i < 200; ++i)
        ep.tick();
    EXPECT_EQ(ep.sent.size(), 1u);
    EXPECT_EQ(ep.timeouts.size(), 1u);

    XPTransaction* delayed = makeRequest(&ep, "REGISTER", "later", 1, "Register");
    const uint32_t made = ep.GetClock();
    delayed->DelayNextSending(2000);
    ep.InsertTransaction(delayed);
    while (ep.sent.size() < 2)
        ep.tick();
    EXPECT_GT(ep.sent.back().clock, made + 2000);
    EXPECT_LE(ep.sent.back().clock, made + 2050);
}

// A sending pass sends each of our transactions that was never sent once, in table order (one
// stored again has moved to the end), passes over received ones and those planned for later, and
// the next pass sends nothing again.
TEST(XPTransactionTableTest, ASendingPassSendsEachNeverSentTransactionOnceInTableOrder)
{
    tableEndPoint ep;
    const char* ids[] = {"a", "b", "c", "d"};
    XPTransaction* made[4];
    for (int i = 0; i < 4; ++i)
        made[i] = makeRequest(&ep, "OPTIONS", ids[i], 1, ids[i]);
    made[1]->DelayNextSending(2000);
    for (XPTransaction* t : made)
        ASSERT_TRUE(ep.StoreTransaction(t));
    auto* received = new XPTransaction(&ep, "10.0.0.2", 5062, false, "in", nullptr);
    received->Parse(requestText("OPTIONS", "in", 1));
    ASSERT_TRUE(ep.StoreTransaction(received));
    ASSERT_TRUE(ep.StoreTransaction(made[0]));
    auto callIds = [&] {
        std::string out;
        for (const auto& s : ep.sent)
            out += s.text.substr(s.text.find("Call-ID: ") + 9, 1);
        return out;
    };
    EXPECT_EQ(ep.SendQueued(), 3);
    EXPECT_EQ(callIds(), "cda");
    EXPECT_EQ(ep.SendQueued(), 0);
    EXPECT_EQ(callIds(), "cda");
    EXPECT_EQ(ep.tableSize(), 5);
    // The one planned for later goes once, when it is due.
    const uint32_t stored = ep.GetClock();
    while (ep.sent.size() < 4 && ep.GetClock() < stored + 3000)
        ep.tick();
    EXPECT_EQ(callIds(), "cdab");
    EXPECT_GT(ep.sent.back().clock, stored + 2000);
    EXPECT_EQ(ep.SendQueued(), 0);
    EXPECT_TRUE(ep.TableIndexInStep());
}

TEST(XPTransactionTableTest, AnsweredRequestStopsAndDuplicatesAreRecognised)
{
    tableEndPoint ep;
    ep.InsertTransaction(makeRequest(&ep, "INVITE", "call", 1, "Invite"));
    ep.tick();
    ep.tick();
    ASSERT_EQ(ep.sent.size(), 1u);
    ep.receive(replyText(200, "call", 1, "INVITE"));
    ep.tick();
    EXPECT_EQ(ep.replies, 1);
    auto* invite = static_cast<XPTransaction*>(ep.table()->GetFirst());
    EXPECT_STREQ(invite->GetMethod(), "INVITE");
    EXPECT_EQ(invite->GetSendingsLeft(), -1);
    EXPECT_EQ(ep.tableSize(), 2);

    // The same reply again is a duplicate: not handed on, not stored; an ACK in the table goes
    // out once more.
    auto* ack = makeRequest(&ep, "ACK", "call", 1, "Ack");
    ep.InsertTransaction(ack, 1);
    for (int i = 0; i < 3; ++i)
        ep.tick();
    ASSERT_EQ(ep.sent.size(), 2u);
    ep.receive(replyText(200, "call", 1, "INVITE"));
    for (int i = 0; i < 100; ++i)
        ep.tick();
    EXPECT_EQ(ep.replies, 1);
    EXPECT_EQ(ep.tableSize(), 3);
    ASSERT_EQ(ep.sent.size(), 3u);
    EXPECT_EQ(ep.sent.back().text.rfind("ACK ", 0), 0u);

    // A request received twice reaches the user agent once.
    ep.receive(requestText("BYE", "call", 2));
    ep.receive(requestText("BYE", "call", 2));
    ep.tick();
    EXPECT_EQ(ep.requests, 1);
    EXPECT_EQ(ep.tableSize(), 4);

    // A reply that answers nothing is dropped.
    ep.receive(replyText(486, "other", 9, "INVITE"));
    ep.tick();
    EXPECT_EQ(ep.replies, 1);
    EXPECT_EQ(ep.tableSize(), 4);

    // No sending and no time-out of the answered request afterwards.
    for (int i = 0; i < 700; ++i)
        ep.tick();
    EXPECT_EQ(ep.sent.size(), 3u);
    EXPECT_EQ(ep.timeouts, (std::vector<std::string>{"Ack", "Ack"}));
}

TEST(XPTransactionTableTest, SuppressedAndRefusedTransactionsStayOffTheWire)
{
    tableEndPoint ep;
    XPTransaction* quiet = makeRequest(&ep, "OPTIONS", "quiet", 1, "Quiet");
    quiet->SetSuppressed(true);
    ep.InsertTransaction(quiet, 2);
    for (int i = 0; i < 200; ++i)
        ep.tick();
    EXPECT_TRUE(ep.sent.empty());
    EXPECT_EQ(ep.retransmits, (std::vector<int>{0, 1}));
    EXPECT_EQ(ep.timeouts, std::vector<std::string>{"Quiet"});

    ep.refuseOutgoing = true;
    std::unique_ptr<XPTransaction> refused(makeRequest(&ep, "OPTIONS", "refused", 1, "Refused"));
    ep.InsertTransaction(refused.get());
    for (int i = 0; i < 5; ++i)
        ep.tick();
    EXPECT_EQ(ep.tableSize(), 1);
    EXPECT_TRUE(ep.sent.empty());
}

TEST(XPTransactionTableTest, RemovalByHeaderValues)
{
    struct row {
        const char* name;
        const char* value;
        bool partial;
        const char* name2;
        const char* value2;
        std::vector<std::string> left; // Call-IDs still in the table
    } rows[] = {
        {"exact", "abc", false, nullptr, nullptr, {"abcd", "other"}},
        {"partial", "abc", true, nullptr, nullptr, {"other"}},
        {"second header absent counts header 1 alone", "other", false, "CSeq", "5 BYE", {"ABC", "abcd"}},
        {"second header differs", "abc", false, "Max-Forwards", "70", {"abcd", "other"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tableEndPoint ep;
        ep.InsertTransaction(makeRequest(&ep, "OPTIONS", "ABC", 1, "A"));
        ep.InsertTransaction(makeRequest(&ep, "OPTIONS", "abcd", 1, "B"));
        auto* other = new XPTransaction(&ep, "10.0.0.2", 5062, true, "C", nullptr);
        other->AddLine("OPTIONS sip:b SIP/2.0")->AddLine("Call-ID: other");
        ep.InsertTransaction(other);
        ep.tick();
        ep.RemoveTransactions("Call-ID", "i", r.value, r.name2, nullptr, r.value2, r.partial, "");
        ep.tick();
        std::vector<std::string> left;
        for (BasicObject* o = ep.table() ? ep.table()->GetFirst() : nullptr; o; o = o->GetNext())
            left.push_back(static_cast<XPTransaction*>(o)->GetHeader("Call-ID"));
        EXPECT_EQ(left, r.left);
        EXPECT_TRUE(ep.TableIndexInStep());
    }
}

// Many transactions: a reply is matched to its own request among them (Call-ID letter case aside,
// in long or compact form, the newest of two that fit), a removal by Call-ID takes exactly that
// Call-ID's transactions, and the index stays in step with the table through all of it; a
// Call-ID edited in place is found under its new value once filed again.
TEST(XPTransactionTableTest, ManyTransactionsAreMatchedAndRemovedByTheirCallId)
{
    tableEndPoint ep;
    constexpr int calls = 400;
    for (int i = 0; i < calls; ++i) {
        const std::string id = "call-" + std::to_string(i);
        auto* t = new XPTransaction(&ep, "10.0.0.2", 5062, true, id.c_str(), nullptr);
        t->AddLine("OPTIONS sip:b@10.0.0.2 SIP/2.0");
        // Every third one carries the compact form.
        t->AddLine((i % 3 ? "Call-ID: " : "i: ") + id);
        t->AddLine("CSeq: 1 OPTIONS");
        ep.InsertTransaction(t);
    }
    // Two more with one Call-ID in other letter case, the newer one with CSeq 2; and one without.
    ep.InsertTransaction(makeRequest(&ep, "OPTIONS", "Twice", 2, "older"));
    ep.InsertTransaction(makeRequest(&ep, "OPTIONS", "TWICE", 2, "newer"));
    auto* none = new XPTransaction(&ep, "10.0.0.2", 5062, true, "none", nullptr);
    none->AddLine("OPTIONS sip:b SIP/2.0")->AddLine("CSeq: 1 OPTIONS");
    ep.InsertTransaction(none);
    ep.tick();
    ASSERT_EQ(ep.tableSize(), calls + 3);
    EXPECT_EQ(ep.CountTransactions(), size_t(calls + 3));
    EXPECT_TRUE(ep.TableIndexInStep());

    auto stopped = [&](const char* id) {
        for (BasicObject* o = ep.table()->GetFirst(); o; o = o->GetNext()) {
            auto* t = static_cast<XPTransaction*>(o);
            if (t->GetId() == id)
                return t->GetSendingsLeft() == -1;
        }
        ADD_FAILURE() << id << " not in the table";
        return false;
    };
    ep.receive(replyText(200, "CALL-257", 1, "OPTIONS"));
    ep.receive(replyText(200, "call-300", 1, "OPTIONS")); // sent with "i:"
    ep.receive(replyText(200, "twice", 2, "OPTIONS"));
    ep.receive(replyText(200, "call-5", 2, "OPTIONS")); // no request with CSeq 2
    ep.tick();
    EXPECT_EQ(ep.replies, 3);
    EXPECT_TRUE(stopped("call-257"));
    EXPECT_TRUE(stopped("call-300"));
    EXPECT_TRUE(stopped("newer"));
    EXPECT_FALSE(stopped("older"));
    EXPECT_FALSE(stopped("call-5"));
    EXPECT_FALSE(stopped("call-256"));
    EXPECT_EQ(ep.tableSize(), calls + 6);
    EXPECT_TRUE(ep.TableIndexInStep());

    // Request and reply of call-257 go, and the three of twice; call-25 and call-2 stay.
    ep.RemoveTransactions("Call-ID", "i", "Call-257", nullptr, nullptr, nullptr, false, "");
    ep.RemoveTransactions("Call-ID", "i", "twice", nullptr, nullptr, nullptr, false, "");
    ep.tick();
    EXPECT_EQ(ep.tableSize(), calls + 6 - 5);
    EXPECT_EQ(ep.CountTransactions(), size_t(ep.tableSize()));
    EXPECT_TRUE(ep.TableIndexInStep());
    XPTransaction* table = ep.table();
    const std::vector<XPTransaction*>* left = ep.TransactionsWithCallId("CALL-25");
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->size(), 1u);
    EXPECT_EQ(ep.TransactionsWithCallId("call-257"), nullptr);
    EXPECT_EQ(ep.TransactionsWithCallId("twice"), nullptr);

    // A Call-ID edited in the table: out of step until filed again, then found by its new value.
    XPTransaction* edited = left->front();
    for (auto& line : edited->GetLines())
        if (line->GetName() == "Call-ID" || line->GetName() == "i")
            line = std::make_unique<XPLine>(edited, "Call-ID: renamed");
    EXPECT_FALSE(ep.TableIndexInStep());
    ep.ReindexTransaction(edited);
    EXPECT_TRUE(ep.TableIndexInStep());
    EXPECT_EQ(ep.TransactionsWithCallId("call-25"), nullptr);
    ep.receive(replyText(200, "Renamed", 1, "OPTIONS"));
    ep.tick();
    EXPECT_EQ(ep.replies, 4);
    EXPECT_EQ(edited->GetSendingsLeft(), -1);
    EXPECT_EQ(table->FindByHeader("Call-ID", "i", "RENAMED", "OPTIONS", -1, true, nullptr), edited);
    EXPECT_TRUE(ep.TableIndexInStep());
}

// A removal that finds one of ours not yet sent leaves it until it has gone: it is sent as often
// as it was given, its time-out is reported, and then it leaves the table.
TEST(XPTransactionTableTest, AnUnsentTransactionThatARemovalMatchedLeavesOnceItIsDone)
{
    tableEndPoint ep;
    ep.InsertTransaction(makeRequest(&ep, "OPTIONS", "late", 1, "Late"), 2);
    ep.InsertTransaction(makeRequest(&ep, "OPTIONS", "other", 1, "Other"), 1);
    ep.RemoveTransactions("Call-ID", "i", "late", nullptr, nullptr, nullptr, false, "");
    ep.TickQueue();
    EXPECT_EQ(ep.tableSize(), 2);
    for (int i = 0; i < 400; ++i)
        ep.tick();
    EXPECT_EQ(ep.sent.size(), 3u);
    EXPECT_EQ(ep.timeouts, (std::vector<std::string>{"Other", "Late"}));
    ASSERT_EQ(ep.tableSize(), 1);
    EXPECT_EQ(ep.table()->GetId(), "Other");
    EXPECT_TRUE(ep.TableIndexInStep());
}

TEST(XPTransactionTableTest, QueuedWorkWaitsForABusyTableAndIsNotLost)
{
    tableEndPoint ep;
    ep.InsertTransaction(makeRequest(&ep, "OPTIONS", "busy", 1, "Busy"));
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        ep.GetTableLock().Acquire(-1);
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ep.GetTableLock().Release();
    });
    while (!held)
        std::this_thread::yield();
    ep.TickQueue(); // waits 200 ms for the table, then keeps the message
    EXPECT_EQ(ep.tableSize(), 0);
    release = true;
    holder.join();
    ep.TickQueue();
    EXPECT_EQ(ep.tableSize(), 1);
}

TEST(XPEndPointTest, AddressTranslationIsCachedAndHooksHaveTheirDefaults)
{
    struct oneAddressStun : STUNStack {
        int queries = 0;
        bool TranslateAddress(std::string& address, int& port, const char*, int) override
        {
            ++queries;
            address = "198.51.100.7";
            port = 40000;
            return true;
        }
        bool GetIceUfrag(std::string& out) override { return !(out = "uf").empty(); }
        bool GetIcePassword(std::string& out) override { return !(out = "pw").empty(); }
    } stun;
    XPEndPoint ep("nat", 5060, 0, -1);
    ep.SetIceSupport(true);
    ep.SetStunStack(&stun);
    for (int i = 0; i < 2; ++i) {
        std::string address = "10.0.0.1";
        int port = 4000;
        ep.TranslateAddress(address, port);
        EXPECT_EQ(address, "198.51.100.7");
        EXPECT_EQ(port, 40000);
    }
    EXPECT_EQ(stun.queries, 1);
    EXPECT_EQ(ep.UpdateLocalPort(), 4);
    std::string line;
    ep.ServerHeader(line);
    EXPECT_EQ(line, "User-Agent: RARA Server/2.105");
}

namespace {

// Every query gets a new mapping: a repeated address that reached the server again would come
// back with another port.
struct countingStun : STUNStack {
    int queries = 0;
    bool TranslateAddress(std::string& address, int& port, const char*, int) override
    {
        ++queries;
        address = "198.51.100." + std::to_string(queries % 256);
        port = 40000 + queries;
        return true;
    }
};

} // namespace

TEST(XPEndPointTest, EachAddressAndPortKeepsItsOwnCachedTranslation)
{
    countingStun stun;
    XPEndPoint ep("nat", 5060, 0, -1);
    ep.SetIceSupport(true);
    ep.SetStunStack(&stun);
    const struct {
        const char* address;
        int port;
    } asked[] = {{"10.0.0.1", 4000}, {"10.0.0.1", 4001}, {"10.0.0.10", 4000}, {"10.0.0.1", 400}};
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < std::size(asked); ++i) {
            std::string address = asked[i].address;
            int port = asked[i].port;
            ep.TranslateAddress(address, port);
            EXPECT_EQ(address, "198.51.100." + std::to_string(i + 1)) << asked[i].address << ":" << asked[i].port;
            EXPECT_EQ(port, 40001 + int(i)) << asked[i].address << ":" << asked[i].port;
        }
    EXPECT_EQ(stun.queries, int(std::size(asked)));
}

// The cache is bounded: once full, the translation used longest ago makes room for a new one,
// and only that one is asked for again.
TEST(XPEndPointTest, AFullTranslationCacheLetsGoOfTheOneUsedLongestAgo)
{
    countingStun stun;
    XPEndPoint ep("nat", 5060, 0, -1);
    ep.SetIceSupport(true);
    ep.SetStunStack(&stun);
    // The port our port n is translated to, and whether that took a query.
    auto translate = [&](int n) {
        std::string address = "10.0.0.1";
        int port = n;
        const int before = stun.queries;
        ep.TranslateAddress(address, port);
        return std::make_pair(port, stun.queries != before);
    };
    const int full = int(XP_NAT_CACHE_MAX);
    for (int n = 1; n <= full; ++n)
        ASSERT_EQ(translate(n), std::make_pair(40000 + n, true));
    EXPECT_EQ(ep.CountCachedTranslations(), XP_NAT_CACHE_MAX);
    // Port 1 is used again, so port 2 is now the one used longest ago.
    EXPECT_EQ(translate(1), std::make_pair(40001, false));
    EXPECT_EQ(translate(full + 1), std::make_pair(40000 + full + 1, true));
    EXPECT_EQ(ep.CountCachedTranslations(), XP_NAT_CACHE_MAX);
    EXPECT_EQ(translate(1), std::make_pair(40001, false));
    EXPECT_EQ(translate(3), std::make_pair(40003, false));
    EXPECT_EQ(translate(full), std::make_pair(40000 + full, false));
    // Port 2 was let go: it is asked for again (and port 4 makes room for it).
    EXPECT_EQ(translate(2), std::make_pair(40000 + full + 2, true));
    EXPECT_EQ(translate(4), std::make_pair(40000 + full + 3, true));
    EXPECT_EQ(translate(2), std::make_pair(40000 + full + 2, false));
    EXPECT_EQ(ep.CountCachedTranslations(), XP_NAT_CACHE_MAX);
}

TEST(XPTransactionTableTest, WorkStillQueuedGoesWithTheEndPoint)
{
    auto ep = std::make_unique<tableEndPoint>();
    ep->InsertTransaction(makeRequest(ep.get(), "OPTIONS", "queued", 1, "Queued"));
    ep->receive(requestText("BYE", "queued", 2));
    ep->RemoveTransactions("Call-ID", "i", "queued", nullptr, nullptr, nullptr, false, "");
    ep->ClearTransactionTtl("Call-ID", "i", "queued", nullptr, nullptr, nullptr, "");
    ep.reset(); // the sanitizer build reports what is left behind
}
