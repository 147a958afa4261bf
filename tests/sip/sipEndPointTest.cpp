// The user agent endpoint: identifiers a peer cannot guess, dialog lookup by tag, the removal of
// finished dialogs, ending every dialog, and its options.
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipEndPoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <thread>

using namespace vq;

namespace {

class testEndPoint : public SipEndPoint {
public:
    testEndPoint() : SipEndPoint("ua", 5060, 0, -1)
    {
        SetLocalAddressText("192.0.2.10");
        SetAdvertisedPort(5062);
    }
};

std::unique_ptr<XPTransaction> message(XPEndPoint* ep, const std::string& from, const std::string& to,
                                       const char* callId = "c1@h")
{
    auto t = std::make_unique<XPTransaction>(ep, "192.0.2.20", 5060, false, "in", nullptr);
    std::string text = "BYE sip:a@192.0.2.10 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.20;branch=z9hG4bKx\n";
    if (!from.empty())
        text += "From: " + from + "\n";
    if (!to.empty())
        text += "To: " + to + "\n";
    if (callId)
        text += std::string("Call-ID: ") + callId + "\n";
    text += "CSeq: 2 BYE\nContent-Length: 0\n\n";
    t->Parse(text);
    return t;
}

} // namespace

// Each round adds one identifier of each kind to a set, so a single repeat would leave that set
// below 10000 entries.
TEST(SipEndPointTest, IdentifiersAreDistinctAndInTheirFormats)
{
    testEndPoint ep;
    const std::regex tagForm(";tag=[0-9A-F]{32}");
    // The last two hex digits are a counter that repeats after 256 values, so over 10000 rounds
    // the distinctness of the branches rests on the 30 digits before it.
    const std::regex viaForm("SIP/2\\.0/UDP 192\\.0\\.2\\.10:5062;branch=z9hG4bK[0-9A-F]{30}[0-9A-F]{2};rport");
    const std::regex numericForm("-?[0-9]+@192\\.0\\.2\\.10");
    const std::regex hashedForm("[0-9A-F]{32}[0-9A-F]+@192\\.0\\.2\\.10");
    std::set<std::string> tags, branches, numeric, hashed;
    for (int i = 0; i < 10000; ++i) {
        std::string tag, via, id;
        ep.GenerateTag(tag);
        ASSERT_TRUE(std::regex_match(tag, tagForm)) << tag;
        tags.insert(tag);
        ep.GenerateVia(via, false, 1);
        ASSERT_TRUE(std::regex_match(via, viaForm)) << via;
        branches.insert(via);
        // The Call-ID form is switched twice a round, so numeric and hashed identifiers are made
        // alternately by one endpoint and neither form may disturb the other.
        ep.SetNumericCallId(true);
        ep.GenerateCallId(id, nullptr);
        ASSERT_TRUE(std::regex_match(id, numericForm)) << id;
        numeric.insert(id);
        ep.SetNumericCallId(false);
        ep.GenerateCallId(id, "192.0.2.10%eth0");
        ASSERT_TRUE(std::regex_match(id, hashedForm)) << id;
        hashed.insert(id);
    }
    EXPECT_EQ(tags.size(), 10000u);
    EXPECT_EQ(branches.size(), 10000u);
    EXPECT_EQ(numeric.size(), 10000u);
    EXPECT_EQ(hashed.size(), 10000u);

    // Without branch, over TLS, without rport; the branch counter ends every branch.
    ep.SetIncludePort(false);
    std::string via;
    ep.GenerateVia(via, true, 4);
    // The advertised port stays in the Via although SetIncludePort(false) came before; what that
    // switch takes away is the rport parameter.
    EXPECT_EQ(via, "SIP/2.0/TLS 192.0.2.10:5062");
    std::string a, b;
    ep.GenerateVia(a, false, 1);
    ep.GenerateVia(b, false, 1);
    // The last two characters are the counter only while no ";rport" follows the branch. With it
    // the substring would be "rt" and std::stoi would throw.
    const auto counterOf = [](const std::string& v) { return std::stoi(v.substr(v.size() - 2), nullptr, 16); };
    // The mask allows for the wrap of the two-digit counter: after FF comes 00, and (255 + 1) &
    // 0xff is 0.
    EXPECT_EQ((counterOf(a) + 1) & 0xff, counterOf(b));

    // Fixed values for tests.
    ep.SetFixedIds("fixed@h", ";tag=fixed");
    // Fixed values win over the generators: the tag comes back exactly as set, with its ";tag="
    // part, and the Call-ID gets no address appended.
    std::string tag, id;
    ep.GenerateTag(tag);
    ep.GenerateCallId(id, nullptr);
    EXPECT_EQ(tag, ";tag=fixed");
    EXPECT_EQ(id, "fixed@h");
}

// A message from the peer names the peer's tag in From and ours in To. A dialog the peer started
// is therefore found through the From tag, and one we started through the To tag, which equals the
// tag in the dialog's own From.
TEST(SipEndPointTest, DialogsAreFoundByTag)
{
    testEndPoint ep;
    SipConnection* peerStarted = ep.NewConnection("c1@h");
    peerStarted->SetIncoming(true);
    peerStarted->SetFrom("<sip:bob@h>;tag=PEER1");
    peerStarted->SetTo("<sip:alice@h>;tag=own2");
    SipConnection* ownStarted = ep.NewConnection("c2@h");
    // The tag stands between a quoted display name and a further parameter, so it has to be read
    // up to the next semicolon: "OWN1", not "OWN1;x=y".
    ownStarted->SetFrom("\"Alice\" <sip:alice@h>;tag=OWN1;x=y");
    ownStarted->SetTo("<sip:carol@h>");
    // New dialogs are put at the head of the list, so the second one made comes first. The twin
    // further down depends on this order.
    ASSERT_EQ(ep.GetConnectionList(), ownStarted);
    ASSERT_EQ(ep.CountConnections(), 2);

    // A row gives the headers of one message and the dialog it must reach. Tags compare without
    // regard to case (peer1 finds PEER1), but a matching tag is not enough: the Call-ID has to
    // agree too, a To tag that contradicts the dialog's rules it out, and a message lacking From
    // or Call-ID finds nothing.
    struct row {
        const char* name;
        std::string from, to;
        const char* callId;
        SipConnection* expected;
    } rows[] = {
        {"peer-started by From tag", "<sip:bob@h>;tag=peer1", "<sip:alice@h>;tag=own2", "c1@h", peerStarted},
        {"own-started by To tag", "<sip:carol@h>;tag=zz", "<sip:alice@h>;tag=own1", "c2@h", ownStarted},
        {"a tag of another Call-ID does not match", "<sip:bob@h>;tag=PEER1", "", "other@h", nullptr},
        {"a foreign To tag does not match", "<sip:bob@h>;tag=peer1", "<sip:alice@h>;tag=other", "c1@h", nullptr},
        {"no tags", "<sip:bob@h>", "<sip:alice@h>", "c1@h", nullptr},
        {"no Call-ID", "<sip:bob@h>;tag=PEER1", "", nullptr, nullptr},
        {"no From", "", "<sip:alice@h>;tag=own1", "c2@h", nullptr},
        {"unknown tags", "<sip:x@h>;tag=nope", "<sip:y@h>;tag=nada", "c1@h", nullptr},
    };
    for (const auto& r : rows) {
        auto m = message(&ep, r.from, r.to, r.callId);
        EXPECT_EQ(ep.GetSipConnection(m.get()), r.expected) << r.name;
    }
    // The search is started from the older dialog, which stands behind ownStarted in the list, and
    // still finds it, so it covers the whole list and not just what follows the object asked. The
    // Call-ID is compared without regard to case.
    EXPECT_EQ(peerStarted->FindConnection("C2@H", nullptr), ownStarted);
    // With a Call-ID that no dialog has, the tag alone decides.
    EXPECT_EQ(peerStarted->FindConnection("nothing", "own1"), ownStarted);

    // A From text that changes moves the dialog to its new tag; of two dialogs with one tag the
    // one nearer the head (the newer) is found, as a walk from the head finds it.
    peerStarted->SetFrom("<sip:bob@h>;tag=PEER9");
    // The old tag must stop matching once the From text is replaced; a stale entry for PEER1 would
    // still lead to this dialog.
    EXPECT_EQ(ep.GetSipConnection(message(&ep, "<sip:bob@h>;tag=peer1", "", "c1@h").get()), nullptr);
    EXPECT_EQ(ep.GetSipConnection(message(&ep, "<sip:bob@h>;tag=peer9", "", "c1@h").get()), peerStarted);
    SipConnection* twin = ep.NewConnection("c1@h");
    twin->SetFrom("<sip:bob@h>;tag=peer9");
    EXPECT_EQ(ep.GetSipConnection(message(&ep, "<sip:bob@h>;tag=PEER9", "", "c1@h").get()), twin);
    // Taking the twin's tag away must uncover the older dialog with the same tag, not leave the
    // tag without a dialog.
    twin->RemoveFromTag();
    EXPECT_EQ(ep.GetSipConnection(message(&ep, "<sip:bob@h>;tag=PEER9", "", "c1@h").get()), peerStarted);

    // Handles name live dialogs only and are never given twice.
    const uint32_t h = ownStarted->GetHandle();
    EXPECT_NE(h, 0u);
    EXPECT_NE(h, peerStarted->GetHandle());
    EXPECT_EQ(SipConnection::FromHandle(h), ownStarted);
    // Handles are printed as eight upper-case digits padded with zeros, so 0x1a becomes 0000001A.
    EXPECT_EQ(SipConnection::HandleText(0x1aU), "0000001A");
    ownStarted->SetTerminate(true);
    // SetTerminate just marks the dialog; this pass takes it off the list. From here on the number
    // h is used and the pointer ownStarted is not.
    ep.BeforeReceive();
    EXPECT_EQ(SipConnection::FromHandle(h), nullptr);
    EXPECT_GT(ep.NewConnection("c3@h")->GetHandle(), h);
}

// The list reads held, done, keep from the head. Both held and done are marked as finished, but
// held still has a message in the output queue, so the first pass may remove done alone.
TEST(SipEndPointTest, FinishedDialogWithQueuedOutputIsKeptThenRemoved)
{
    testEndPoint ep;
    SipConnection* keep = ep.NewConnection("keep@h");
    SipConnection* done = ep.NewConnection("done@h");
    SipConnection* held = ep.NewConnection("held@h");
    done->SetTerminate(true);
    held->SetTerminate(true);
    auto* queued = static_cast<SipMessage*>(ep.CreateMessage(nullptr));
    // The message was created without a transaction, so its dialog is set by hand. This link
    // between queued output and dialog is what keeps held in the list.
    queued->SetConnection(held);
    queued->SetData("x", 1);
    ep.SendData(queued, false);
    ASSERT_EQ(ep.GetOutputQueue(), queued);
    // The request is built but not queued, so it does not count as output and cannot hold the
    // dialog back. The test owns it, which lets it outlive its dialog and stand in for a late
    // transaction.
    std::unique_ptr<XPTransaction> leftOver(done->BuildRequest("BYE", "Bye", -1, nullptr, false));
    EXPECT_EQ(ep.DialogOf(leftOver.get()), done);

    // One pass removes every finished dialog whose output has left.
    ep.BeforeReceive();
    EXPECT_EQ(ep.CountConnections(), 2);
    // A transaction of the removed dialog no longer reaches it.
    EXPECT_EQ(ep.DialogOf(leftOver.get()), nullptr);
    // A retransmission for a removed dialog has to pass without following the old pointer, and a
    // message created from the same transaction must carry no dialog.
    ep.OnRetransmit(leftOver.get(), 1);
    std::unique_ptr<XPMessage> m(ep.CreateMessage(leftOver.get()));
    EXPECT_EQ(static_cast<SipMessage*>(m.get())->GetConnection(), nullptr);
    EXPECT_EQ(ep.GetConnectionList(), held);
    // The entry between the two is gone, so its neighbours must now be linked to each other.
    EXPECT_EQ(held->GetNext(), keep);

    // The output leaves; the next pass removes the dialog.
    ep.SetSendCallback([](void*, const uint8_t*, int, const char*, int) {}, nullptr);
    // The limit of 50 rounds turns a queue that does not drain into a failed assertion below
    // instead of an endless loop.
    for (int i = 0; i < 50 && ep.GetOutputQueue(); ++i)
        ep.InsertOutgoing();
    ASSERT_EQ(ep.GetOutputQueue(), nullptr);
    ep.BeforeReceive();
    EXPECT_EQ(ep.CountConnections(), 1);
    EXPECT_EQ(ep.GetConnectionList(), keep);

    // A dialog whose hook refuses stays; the keep-dialog flag keeps the terminate flag off.
    keep->SetKeepDialog(true);
    keep->SetTerminate(true);
    EXPECT_FALSE(keep->IsTerminating());
}

// DialogOf has to check the endpoint's list before it gives out a dialog, because a transaction
// may outlive the dialog it was built for or belong to another endpoint.
TEST(SipEndPointTest, ATransactionReachesItsDialogOnlyWhileTheDialogIsListedHere)
{
    testEndPoint ep, other;
    SipConnection* first = ep.NewConnection("first@h");
    SipConnection* middle = ep.NewConnection("middle@h");
    SipConnection* last = ep.NewConnection("last@h");
    SipConnection* elsewhere = other.NewConnection("elsewhere@h");
    // These requests are owned by the test and not entered in any table, so they stay valid when
    // their dialogs go. Being declared after both endpoints, they are destroyed before them.
    std::unique_ptr<XPTransaction> ofFirst(first->BuildRequest("BYE", "Bye", -1, nullptr, false));
    std::unique_ptr<XPTransaction> ofMiddle(middle->BuildRequest("BYE", "Bye", -1, nullptr, false));
    std::unique_ptr<XPTransaction> ofLast(last->BuildRequest("BYE", "Bye", -1, nullptr, false));
    std::unique_ptr<XPTransaction> ofElsewhere(elsewhere->BuildRequest("BYE", "Bye", -1, nullptr, false));
    EXPECT_EQ(ep.DialogOf(ofFirst.get()), first);
    EXPECT_EQ(ep.DialogOf(ofMiddle.get()), middle);
    EXPECT_EQ(ep.DialogOf(ofLast.get()), last);
    // A dialog of another endpoint is no dialog of this one.
    EXPECT_EQ(ep.DialogOf(ofElsewhere.get()), nullptr);
    EXPECT_EQ(other.DialogOf(ofElsewhere.get()), elsewhere);

    // The head of the list and one inside it go; the rest stay reachable.
    ASSERT_EQ(ep.GetConnectionList(), last);
    // The list is last, middle, first, so two neighbours starting at the head leave in one pass.
    // Removing the head must not make the walk miss the entry behind it.
    last->SetTerminate(true);
    middle->SetTerminate(true);
    ep.BeforeReceive();
    ASSERT_EQ(ep.CountConnections(), 1);
    EXPECT_EQ(ep.DialogOf(ofLast.get()), nullptr);
    EXPECT_EQ(ep.DialogOf(ofMiddle.get()), nullptr);
    EXPECT_EQ(ep.DialogOf(ofFirst.get()), first);

    // A new dialog at the head is reachable at once.
    SipConnection* again = ep.NewConnection("again@h");
    std::unique_ptr<XPTransaction> ofAgain(again->BuildRequest("BYE", "Bye", -1, nullptr, false));
    EXPECT_EQ(ep.DialogOf(ofAgain.get()), again);
    EXPECT_EQ(ep.DialogOf(ofFirst.get()), first);
}

namespace {

// Whether a listed dialog's local media list holds the port, read from the lists themselves.
bool heldByListedDialog(SipEndPoint& ep, int port)
{
    // This walk is the independent measure for IsMediaPortInUse: it uses no port bookkeeping of
    // the endpoint. An empty dialog list gives null and so no port.
    for (BasicObject* o = ep.GetConnectionList() ? ep.GetConnectionList()->GetFirst() : nullptr; o;
         o = o->GetNext()) {
        MediaDescription* local = static_cast<SipConnection*>(o)->GetLocalMedia();
        for (MediaDescription* m = local ? local->First() : nullptr; m; m = m->Next())
            if (m->GetPort() == port)
                return true;
    }
    return false;
}

// An audio and a video element from the port on, two apart.
MediaDescription* audioAndVideo(int port)
{
    // The constructor links a new element behind the list passed as its last argument. The audio
    // element is thus the first, although the pointer returned is that of the video element, and
    // readers have to start from First().
    auto* audio = new MediaDescription("pcmu/8000", "audio", "RTP/AVP", 20, 0, "192.0.2.10", port, "", nullptr);
    return new MediaDescription("h264/90000", "video", "RTP/AVP", 0, 96, "192.0.2.10", port + 2, "", audio);
}

} // namespace

// However a listed dialog's local media changes (a new list, a port moved in place, an element
// added, removed or reordered, the dialog leaving the list), the endpoint's answer to "is this
// port in use" is what the lists hold at that moment.
TEST(SipEndPointTest, AMediaPortIsInUseExactlyWhileAListedDialogsMediaHoldsIt)
{
    testEndPoint ep;
    auto expectInUse = [&](std::initializer_list<int> used, const char* step) {
        SCOPED_TRACE(step);
        // The sweep covers the even ports 40000 to 40038, which includes every port the steps
        // below use, so ports that should be free are checked as well as those in use.
        for (int port = 40000; port < 40040; port += 2) {
            const bool expected = std::find(used.begin(), used.end(), port) != used.end();
            EXPECT_EQ(heldByListedDialog(ep, port), expected) << port;
            EXPECT_EQ(ep.IsMediaPortInUse(port), expected) << port;
        }
        // The size catches entries the sweep cannot see, such as an odd port left behind. It
        // counts distinct ports: two dialogs that both hold 40006 and 40008 add two, not four.
        EXPECT_EQ(ep.MediaPortsInUse().Size(), used.size());
    };
    SipConnection* first = ep.NewConnection("first@h");
    SipConnection* second = ep.NewConnection("second@h");
    expectInUse({}, "no media");

    first->SetLocalMedia(audioAndVideo(40000));
    expectInUse({40000, 40002}, "a list taken");
    // Both elements move by 4, from 40000 and 40002 to 40004 and 40006, without a new list being
    // set, so the endpoint has to learn of changes made inside a list it already knows.
    first->GetLocalMedia()->AdvanceListPort(4);
    expectInUse({40004, 40006}, "the list's ports moved in place");
    // First() is the audio element on 40004; it goes to 40008 and the video element keeps 40006.
    first->GetLocalMedia()->First()->SetPort(40008);
    expectInUse({40006, 40008}, "one element's port set");
    // The pointer from new is not kept, because the constructor has already linked the element
    // into the dialog's list.
    new MediaDescription("telephone-event/8000", "audio", "RTP/AVP", 20, 101, "192.0.2.10", 40010, "0-15",
                         first->GetLocalMedia());
    expectInUse({40006, 40008, 40010}, "an element appended");
    ASSERT_TRUE(first->GetLocalMedia()->MoveMediaTypeToFront("video"));
    expectInUse({40006, 40008, 40010}, "reordered");

    // Two dialogs on one port: it stays in use until both have let it go.
    second->SetLocalMedia(audioAndVideo(40006));
    expectInUse({40006, 40008, 40010}, "a second dialog on the same ports");
    // Only 40010 becomes free here. The first dialog lets go of 40006 and 40008 as well, but the
    // second still holds both, so use has to be counted per port and not kept as a plain flag.
    first->SetLocalMedia(audioAndVideo(40020));
    expectInUse({40006, 40008, 40020, 40022}, "the first dialog's list replaced");
    second->SetLocalMedia(nullptr);
    expectInUse({40020, 40022}, "the second dialog's list dropped");

    // Copies and negotiated answers count only once a dialog takes them.
    MediaDescription* copy = first->GetLocalMedia()->CloneList();
    copy->AdvanceListPort(10);
    expectInUse({40020, 40022}, "a copy moved");
    MediaDescription* offer = audioAndVideo(40020);
    MediaDescription* answer = first->GetLocalMedia()->Negotiate(offer, false, false, false, false);
    // The offer is deleted while the answer lives on, so the answer may not refer to the offer's
    // elements.
    MediaDescription::DeleteWholeList(offer);
    ASSERT_NE(answer, nullptr);
    // The copy sits on 40030 and 40032 and was never counted. Deleting it must not take anything
    // off the count either.
    MediaDescription::DeleteWholeList(copy);
    expectInUse({40020, 40022}, "a copy deleted");
    // The answer starts on the first dialog's ports, 40020 and 40022. Moving it by 10 before it is
    // taken gives it ports of its own, so the next step can tell the two dialogs apart.
    answer->AdvanceListPort(10);
    second->SetLocalMedia(answer);
    expectInUse({40020, 40022, 40030, 40032}, "a negotiated answer taken");

    // A dialog linked beside a listed one is listed and counts; one outside the list does not.
    SipConnection beside(&ep, "beside@h", second);
    beside.SetLocalMedia(audioAndVideo(40034));
    // Without a neighbour the dialog joins no list, so its port 40010 must stay free even though
    // it belongs to the same endpoint.
    auto outside = std::make_unique<SipConnection>(&ep, "outside@h", nullptr);
    outside->SetLocalMedia(audioAndVideo(40010));
    expectInUse({40020, 40022, 40030, 40032, 40034, 40036}, "beside and outside the list");
    outside.reset();

    // Removed dialogs free their ports.
    first->SetTerminate(true);
    ep.BeforeReceive();
    expectInUse({40030, 40032, 40034, 40036}, "the first dialog removed");
}

namespace {

// Ends its call when BYE or CANCEL goes out (as the peer's answer would).
class endingDialog : public SipConnection {
public:
    using SipConnection::SipConnection;
    // The hook receives ownership of the request and deletes it instead of sending it. The
    // terminate mark then lets the next BeforeReceive pass remove the dialog.
    void OnGenerateBye(XPTransaction* t) override
    {
        ++byes;
        delete t;
        SetTerminate(true);
    }
    void OnGenerateCancel(XPTransaction* t) override
    {
        ++cancels;
        delete t;
        SetTerminate(true);
    }
    // The counters belong to the class because the dialogs are gone by the time they are read.
    // They therefore last across endpoints and must be set to zero at the start of a test.
    static inline std::atomic<int> byes{0}, cancels{0};
};

class endingEndPoint : public testEndPoint {
public:
    // NewConnection gets its dialogs from this factory, so every dialog made through it on this
    // endpoint counts its BYE or CANCEL.
    SipConnection* CreateConnection(const char* callId, SipConnection* neighbour) override
    {
        return new endingDialog(this, callId, neighbour);
    }
    void OnTerminateProgress(int percent) override { progress.push_back(percent); }
    std::vector<int> progress;
};

} // namespace

TEST(SipEndPointTest, TerminateAllEndsEveryDialogWithinItsBudget)
{
    endingDialog::byes = 0;
    endingDialog::cancels = 0;
    endingEndPoint ep;
    for (int i = 0; i < 5; ++i) {
        SipConnection* d = ep.NewConnection(("call" + std::to_string(i)).c_str());
        d->SetTo("<sip:b@h>");
        d->SetFrom(("<sip:a@h>;tag=t" + std::to_string(i)).c_str());
        // Calls 0, 2 and 4 are established and end with BYE; 1 and 3 are not and end with CANCEL.
        // That gives the 3 and 2 expected below.
        d->SetSessionEstablished(i % 2 == 0);
    }
    std::atomic<bool> stop{false};
    // The hooks only mark the dialogs. This thread runs the passes that take them off the list
    // while TerminateAll waits for the list to empty.
    std::thread removal([&] {
        while (!stop) {
            ep.BeforeReceive();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_TRUE(ep.TerminateAll(true, 5000));
    stop = true;
    // The thread is joined before the list is counted, so no pass is still changing it.
    removal.join();
    EXPECT_EQ(ep.CountConnections(), 0);
    EXPECT_EQ(endingDialog::byes.load(), 3);
    EXPECT_EQ(endingDialog::cancels.load(), 2);
    for (int p : ep.progress)
        EXPECT_TRUE(p >= 0 && p <= 100) << p;

    // Registration and keep-alive dialogs are not ended by BYE; returning early reports them,
    // waiting ends them.
    testEndPoint plain;
    SipConnection* reg = plain.NewConnection("reg@h");
    reg->SetRegistrationRefresh(true);
    plain.NewConnection("other@h")->SetPeriod(30);
    // No removal thread is running yet, and both dialogs must still be listed after the call.
    EXPECT_FALSE(plain.TerminateAll(true, 100));
    EXPECT_EQ(plain.CountConnections(), 2);
    std::atomic<bool> stop2{false};
    std::thread removal2([&] {
        while (!stop2) {
            plain.BeforeReceive();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The result is false again, yet this time both dialogs were marked and the passes running
    // alongside removed them. The return value alone does not tell whether the list is empty.
    EXPECT_FALSE(plain.TerminateAll(false, 100));
    stop2 = true;
    removal2.join();
    EXPECT_EQ(plain.CountConnections(), 0);
}

TEST(SipEndPointTest, OptionsKeepTheirDefaultsAndRefuseTooLongTexts)
{
    testEndPoint ep;
    // The endpoint's side of the sip layer's key defaults (100_Reliability is 1 here; the layer
    // sets its own value when it creates the endpoint).
    const std::pair<const char*, std::pair<int, int>> rows[] = {
        {"100_Reliability", {ep.Get100Reliability(), 1}},
        {"Allow_events_Msg_Wait", {ep.GetAllowEventsMsgWait(), 0}},
        {"Allow_Events_Presence", {ep.GetAllowEventsPresence(), 0}},
        {"Allow_Events_SIP", {ep.GetAllowEventsSip(), 0}},
        {"Allow_Registrations", {ep.GetAllowRegistrations(), 0}},
        {"Do_Not_Disturb", {ep.GetDoNotDisturb(), 0}},
        {"Escape_Request", {ep.GetEscapeRequest(), 1}},
        {"Force_Registration", {ep.GetForceRegistration(), 20}},
        {"Force_Registration_Flag", {ep.GetForceRegistrationFlag(), 0}},
        {"Force_Authenticationon_Client_Registration", {ep.GetForceAuthentication(), 0}},
        {"History_Info", {ep.GetHistoryInfo(), 0}},
        {"Media_Anchor", {ep.GetMediaAnchor(), 0}},
        {"Ignore_Payload_Type_Zero", {ep.GetIgnorePayloadTypeZero(), 0}},
        {"Include_Display_Name_In_Contact", {ep.GetIncludeDisplayNameInContact(), 0}},
        {"Includer_Port", {ep.GetIncludePort(), 1}},
        {"Include_User_Type", {ep.GetIncludeUserType(), 0}},
        {"Keepalive_Include_User_Part", {ep.GetKeepaliveIncludeUserPart(), 1}},
        {"Match_Payload_Type", {ep.GetMatchPayloadType(), 0}},
        {"Moved_Temporarily", {ep.GetMovedTemporarily(), 0}},
        {"Msg_Method", {ep.GetMsgMethod(), 1}},
        {"P-Access_Network_Info_Support", {ep.GetPAccessNetworkInfoSupport(), 0}},
        {"P-Asserted_Identity_Support", {ep.GetPAssertedIdentitySupport(), 0}},
        {"P-Call_Id_Support", {ep.GetPCallIdSupport(), 0}},
        {"POC_Enabled", {ep.GetPocEnabled(), 0}},
        {"P-Preferred_Identity_Support", {ep.GetPPreferredIdentitySupport(), 0}},
        {"Register_Forever", {ep.GetRegisterForever(), 0}},
        {"Registration_Expires", {ep.GetRegistrationExpires(), 3600}},
        {"Registration_Expires_Flag", {ep.GetRegistrationExpiresFlag(), 1}},
        {"Return_to_Original_Port", {ep.GetReturnToOriginalPort(), 0}},
        {"VoLTE", {ep.GetVoLte(), 0}},
        {"R_Instance", {ep.GetRInstance(), 1}},
        {"Sdp_In_180_Ringing", {ep.GetSdpIn180Ringing(), 0}},
        {"SDP_Mimic", {ep.GetSdpMimic(), 0}},
        {"Send_Route_When_Needed", {ep.GetSendRouteWhenNeeded(), 1}},
        {"Skip_1xx", {ep.GetSkip1xx(), 0}},
        {"Symmetric_RFC2833", {ep.GetSymmetricRfc2833(), 1}},
        {"Terminate_All_Calls_When_Deactivating", {ep.GetTerminateAllCallsWhenDeactivating(), 0}},
        {"Use_Compressed_Headers", {ep.GetCompressedHeaders(), 0}},
        {"Use_Original_SDP", {ep.GetUseOriginalSdp(), 0}},
        {"Use_Qop_Single_Quote", {ep.GetUseQopSingleQuote(), 0}},
        {"Uri_Mode (sips)", {ep.GetSips(), 0}},
        {"Uri_Mode (tel)", {ep.GetTel(), 0}},
        {"subscription expiry", {ep.GetSubscriptionExpiry(), 3600}},
    };
    // The first value is what the new endpoint reports, the second the default expected; the key
    // appears only in the failure text.
    for (const auto& [key, values] : rows)
        EXPECT_EQ(values.first, values.second) << key;
    for (const std::string& text : {ep.GetRealm(), ep.GetPassword(), ep.GetAkaOp(), ep.GetAuthorizationUsername(),
                                    ep.GetDisplayName(), ep.GetMovedTemporarilyUrl(), ep.GetRegistrationDb(),
                                    ep.GetPPreferredIdentityUri(), ep.GetPPreferredIdentityDisplayName()})
        EXPECT_EQ(text, "");
    EXPECT_EQ(ep.GetDiversionCount(), 0);
    std::string server;
    ep.ServerHeader(server);
    EXPECT_EQ(server, "User-Agent: ROZAZ Server/2.105");

    EXPECT_TRUE(ep.SetPassword(std::string(1023, 'p').c_str()));
    // One character over the limit is refused as a whole, not cut, and the password set before
    // stays in force.
    EXPECT_FALSE(ep.SetPassword(std::string(1024, 'q').c_str()));
    EXPECT_EQ(ep.GetPassword(), std::string(1023, 'p'));
    EXPECT_FALSE(ep.SetRealm(std::string(5000, 'r').c_str()));
    EXPECT_TRUE(ep.SetRegistrationDb(std::string(65535, 'd').c_str()));
    EXPECT_FALSE(ep.SetRegistrationDb(std::string(65536, 'd').c_str()));

    std::string many;
    for (int i = 0; i < 1024; ++i)
        many += "<sip:d" + std::to_string(i) + "@h>,";
    // The last comma goes, so that the text holds exactly 1024 entries with nothing after the
    // final one.
    many.pop_back();
    EXPECT_TRUE(ep.SetDiversion(many.c_str()));
    EXPECT_EQ(ep.GetDiversionCount(), 1024);
    EXPECT_EQ(ep.GetDiversion(1), "<sip:d1@h>");
    // With 1025 entries the whole list is refused and the 1024 from before remain. A single
    // further entry is refused too, since the list is full.
    EXPECT_FALSE(ep.SetDiversion((many + ",<sip:one-too-many@h>").c_str()));
    EXPECT_EQ(ep.GetDiversionCount(), 1024);
    EXPECT_FALSE(ep.AddDiversion("x"));

    ep.SetAuthorizationUsername("alice");
    // This text is a keyword and not a name: the display name then reads as the authorization
    // username, "alice".
    EXPECT_TRUE(ep.SetDisplayName("SameAsAuthorizationUsername"));
    EXPECT_EQ(ep.GetDisplayName(), "alice");
    ep.SetUsername("bob@example.org");
    EXPECT_EQ(ep.GetUsername(), "bob");
    ep.SetMovedTemporarilyUrl("carol@h");
    // A bare address gets "sip:" in front. A text that already has a scheme stays as it is,
    // whatever its case and even inside angle brackets.
    EXPECT_EQ(ep.GetMovedTemporarilyUrl(), "sip:carol@h");
    ep.SetMovedTemporarilyUrl("<SIP:carol@h>");
    EXPECT_EQ(ep.GetMovedTemporarilyUrl(), "<SIP:carol@h>");

    ep.SetVoLte(true);
    EXPECT_FALSE(ep.GetRingingAnswer());
}

TEST(SipEndPointTest, SchemeAndHostPortFollowTheTransport)
{
    testEndPoint ep;
    ep.SetUriMode(1);
    EXPECT_STREQ(ep.GetUriScheme(), "sip:");
    // Flag 4 stands for TLS, as in the Via test above. It turns the scheme of mode 1 into "sips:"
    // but does not affect mode 2, which gives "tel:" with the flag still set.
    ep.SetTransportFlags(4);
    EXPECT_STREQ(ep.GetUriScheme(), "sips:");
    ep.SetUriMode(2);
    EXPECT_STREQ(ep.GetUriScheme(), "tel:");
    ep.SetUriMode(7);
    EXPECT_STREQ(ep.GetUriScheme(), "tel:");

    // A port in the text wins. Without one the transport decides and not the scheme: "SIPS:h.test"
    // over transport 2 gives 5060, while "sip:" over transport 4 gives 5061. An IPv6 host keeps
    // its brackets, which separate its colons from the port's.
    struct row {
        int transports;
        const char* text;
        const char* host;
        int port;
    } rows[] = {
        {1, "sip:alice@h.test", "h.test", 5060},  {2, "SIPS:h.test", "h.test", 5060},
        {4, "sip:alice@h.test", "h.test", 5061},  {1, "tel:+100@gw:5070", "gw", 5070},
        {1, "[2001:db8::1]:5080", "[2001:db8::1]", 5080},
    };
    for (const auto& r : rows) {
        ep.SetTransportFlags(r.transports);
        std::string host;
        // Starting from -1 makes a port that ParseHostPort leaves unwritten show up as a mismatch.
        int port = -1;
        ep.ParseHostPort(r.text, host, &port);
        EXPECT_EQ(host, r.host) << r.text;
        EXPECT_EQ(port, r.port) << r.text;
    }
    ep.OnLocalAddress("fe80::1%eth0");
    EXPECT_EQ(ep.GetLocalAddressText(), "fe80::1");
}

TEST(SipEndPointTest, RepliesFindTheirRequestAndRepeatsAreRecognised)
{
    testEndPoint ep;
    SipConnection* d = ep.NewConnection("pair@h");
    d->SetFrom("<sip:alice@h>;tag=A1");
    d->SetTo("<sip:bob@h>");
    d->SetRemoteTarget("sip:bob@192.0.2.20");
    // The dialog numbers its requests in the order they are built, so INVITE has CSeq 1 and INFO
    // CSeq 2; the replies below rely on that.
    XPTransaction* invite = d->BuildRequest("INVITE", "Invite", -1, nullptr, true);
    XPTransaction* info = d->BuildRequest("INFO", "Info", -1, nullptr, true);
    // The table lock is held for the appends and all lookups that follow. Declared after the
    // endpoint, it is released before the endpoint is destroyed.
    LockHold hold(ep.GetTableLock());
    ep.AppendTransaction(invite);
    ep.AppendTransaction(info);

    auto reply = [&](int code, const char* cseq, const char* fromTag) {
        auto t = std::make_unique<XPTransaction>(&ep, "192.0.2.20", 5060, false, "in", nullptr);
        t->Parse(std::string("SIP/2.0 ") + std::to_string(code) + " X\nFrom: <sip:alice@h>;tag=" + fromTag +
                 "\nTo: <sip:bob@h>;tag=B1\nCall-ID: pair@h\nCSeq: " + cseq + "\nContent-Length: 0\n\n");
        // The filters are set on the parsed reply before any lookup, so the From tag can take part
        // in the match.
        ep.SetTagFilters(t.get());
        return t;
    };
    auto ringing = reply(180, "1 INVITE", "A1");
    EXPECT_EQ(ep.FindRequestForReply(ringing.get()), invite);
    EXPECT_EQ(ep.FindRequestForReply(reply(200, "2 INFO", "A1").get()), info);
    // Number and method must both fit one request: 2 belongs to the INFO and INVITE to number 1,
    // so nothing matches.
    EXPECT_EQ(ep.FindRequestForReply(reply(200, "2 INVITE", "A1").get()), nullptr);
    EXPECT_EQ(ep.FindRequestForReply(reply(200, "1 INVITE", "other").get()), nullptr);
    EXPECT_EQ(ep.FindDuplicateReply(ringing.get()), nullptr);
    // Ownership passes to the endpoint's table, hence release(). The stored reply is a second
    // object with the same content, so the lookup has to recognise the repeat by what it says.
    XPTransaction* stored = reply(180, "1 INVITE", "A1").release();
    ep.AppendTransaction(stored);
    EXPECT_EQ(ep.FindDuplicateReply(ringing.get()), stored);
    // The same CSeq with another status, 183 after 180, is a new reply and not a repeat.
    EXPECT_EQ(ep.FindDuplicateReply(reply(183, "1 INVITE", "A1").get()), nullptr);
}
