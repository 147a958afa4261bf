#!/usr/bin/env python3
# A small SIP user agent for the strict peer tests: it plays one call against the sip layer, as
# caller or callee, and does what a strict phone or proxy path does where sipp cannot (crossing
# re-INVITEs, a second forked answer, an offer in the 200 answered in the ACK). It checks what it
# receives, prints each message's start line with its time, and exits 1 with the reason on the
# first answer it did not expect.
#
#   sipStrictUa.py SCENARIO OWN_ADDRESS LAYER_ADDRESS
import random
import select
import socket
import sys
import time

scenario, own, layer = sys.argv[1], sys.argv[2], sys.argv[3]
LAYER = (layer, 5060)
PORT, FORK_PORT, MEDIA_PORT = 5070, 5072, 6000


def fail(why):
    print("FAIL " + why, flush=True)
    sys.exit(1)


def bound(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((own, port))
    return s


sockets = {PORT: bound(PORT), FORK_PORT: bound(FORK_PORT)}


class message:
    def __init__(self, data, port):
        text = data.decode("utf-8", "replace")
        head, _, self.body = text.partition("\r\n\r\n")
        lines = head.split("\r\n")
        self.start, self.port, self.headers = lines[0], port, []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name.strip(), value.strip()))

    def all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def get(self, name):
        values = self.all(name)
        return values[0] if values else ""

    def method(self):
        return "" if self.start.startswith("SIP/2.0") else self.start.split(" ")[0]

    def code(self):
        return int(self.start.split(" ")[1]) if self.start.startswith("SIP/2.0") else 0

    def tag(self, name):
        value = self.get(name)
        at = value.find(";tag=")
        return "" if at < 0 else value[at + 5:].split(";")[0].split(">")[0]


waiting = []


def receive(want, seconds=10.0, what="a message"):
    """The first message (kept or arriving) for which want holds; others are kept."""
    end = time.monotonic() + seconds
    while True:
        for m in waiting:
            if want(m):
                waiting.remove(m)
                return m
        left = end - time.monotonic()
        if left <= 0:
            fail("no " + what + " within %.1f s" % seconds)
        ready, _, _ = select.select(list(sockets.values()), [], [], left)
        for s in ready:
            data, _ = s.recvfrom(65535)
            m = message(data, s.getsockname()[1])
            print("%.3f <- %d %s" % (time.time(), m.port, m.start), flush=True)
            waiting.append(m)


def send(text, port=PORT):
    text = text.replace("\n", "\r\n")
    head, _, body = text.partition("\r\n\r\n")
    data = (head + "\r\nContent-Length: %d\r\n\r\n" % len(body) + body).encode()
    print("%.3f -> %d %s" % (time.time(), port, text.split("\r\n")[0]), flush=True)
    sockets[port].sendto(data, LAYER)


def sdp(port=MEDIA_PORT, direction="sendrecv", version=1):
    return ("v=0\no=ua 1 %d IN IP4 %s\ns=-\nc=IN IP4 %s\nt=0 0\nm=audio %d RTP/AVP 0\n"
            "a=rtpmap:0 PCMU/8000\na=%s\n" % (version, own, own, port, direction))


def branch():
    return "z9hG4bK-ua-%08x" % random.getrandbits(32)


call_id = "%08x@%s" % (random.getrandbits(32), own)
own_tag = "ua%06x" % random.getrandbits(24)
layer_uri = "sip:service@%s:5060" % layer


def request(method, cseq, uri, to_tag="", body="", extra="", contact="<sip:alice@%s:%d>" % (own, PORT), via=None):
    return ("%s %s SIP/2.0\nVia: SIP/2.0/UDP %s:%d;branch=%s\nFrom: <sip:alice@%s>;tag=%s\n"
            "To: <%s>%s\nCall-ID: %s\nCSeq: %d %s\nContact: %s\nMax-Forwards: 70\n%s%s\n%s"
            % (method, uri, own, PORT, via or branch(), own, own_tag, layer_uri, ";tag=" + to_tag if to_tag else "",
               call_id, cseq, method, contact, extra, "Content-Type: application/sdp\n" if body else "", body))


def response(req, status, to_tag="", body="", contact=""):
    to = req.get("To")
    if to_tag and ";tag=" not in to:
        to += ";tag=" + to_tag
    lines = ["SIP/2.0 " + status] + ["Via: " + v for v in req.all("Via")] + [
        "From: " + req.get("From"), "To: " + to, "Call-ID: " + req.get("Call-ID"), "CSeq: " + req.get("CSeq")]
    if contact:
        lines.append("Contact: " + contact)
    if body:
        lines.append("Content-Type: application/sdp")
    return "\n".join(lines) + "\n\n" + body


def uri_of(contact):
    return contact[contact.find("<") + 1:contact.find(">")] if "<" in contact else contact.split(";")[0]


def final(cseq_method):
    return lambda m: m.code() >= 200 and m.get("CSeq").endswith(" " + cseq_method)


def answer_of(cseq):
    return lambda m: m.code() >= 200 and m.get("CSeq") == "%d INVITE" % cseq


def is_request(method, port=PORT):
    return lambda m: m.method() == method and m.port == port


def placed_call(offer=sdp(), extra="", contact=None):
    """Calls the layer; the 200 and the layer's tag and target, ACKed (with the answer, for a delayed offer)."""
    send(request("INVITE", 1, layer_uri, body=offer, extra=extra,
                 **({"contact": contact} if contact else {})))
    ok = receive(answer_of(1), what="final answer to the INVITE")
    if ok.code() != 200:
        fail("INVITE answered " + ok.start)
    tag, target = ok.tag("To"), uri_of(ok.get("Contact"))
    send(request("ACK", 1, target, tag, body="" if offer else sdp()))
    return ok, tag, target


def end_call(tag, target, cseq):
    send(request("BYE", cseq, target, tag))
    if receive(final("BYE"), what="answer to the BYE").code() != 200:
        fail("BYE refused")


def answered_call(contact="<sip:bob@%s:%d>" % (own, PORT)):
    """Takes the layer's INVITE with a 200; the INVITE and our tag."""
    invite = receive(is_request("INVITE"), 15, "INVITE from the layer")
    send(response(invite, "200 OK", "callee1", sdp(), contact))
    receive(is_request("ACK"), what="ACK of the 200")
    return invite, "callee1"


def answer_bye(port=PORT):
    bye = receive(is_request("BYE", port), 15, "BYE on port %d" % port)
    send(response(bye, "200 OK"), port)
    return bye


def glare():
    # Our re-INVITE goes out while the layer's hold waits for its answer; the layer must refuse
    # ours with 491, take our 491 for its own, ACK it and send its hold again after the wait.
    invite, tag = answered_call()
    hold = receive(is_request("INVITE"), 15, "the layer's hold re-INVITE")
    if "a=sendonly" not in hold.body:
        fail("the hold offers no sendonly")
    def callee_request(method, cseq, body=""):
        return ("%s %s SIP/2.0\nVia: SIP/2.0/UDP %s:%d;branch=%s\nFrom: %s\nTo: %s\nCall-ID: %s\nCSeq: %d %s\n"
                "Contact: <sip:bob@%s:%d>\nMax-Forwards: 70\n%s\n%s"
                % (method, uri_of(invite.get("Contact")), own, PORT, branch(), hold.get("To"), hold.get("From"),
                   hold.get("Call-ID"), cseq, method, own, PORT,
                   "Content-Type: application/sdp\n" if body else "", body))
    ours = callee_request("INVITE", 7, sdp(version=2))
    send(ours)
    refused = receive(answer_of(7), what="answer to our crossing re-INVITE")
    if refused.code() != 491:
        fail("our crossing re-INVITE answered " + refused.start)
    ack = ours.split("\nContent-Type")[0].replace("INVITE ", "ACK ", 1).replace("CSeq: 7 INVITE", "CSeq: 7 ACK")
    send(ack + "\n\n")
    send(response(hold, "491 Request Pending", tag))
    cseq = hold.get("CSeq")
    receive(lambda m: m.method() == "ACK" and m.get("CSeq").split(" ")[0] == cseq.split(" ")[0],
            what="ACK of our 491")
    again = receive(lambda m: m.method() == "INVITE" and m.get("CSeq") != cseq, 12, "the hold sent again")
    if "a=sendonly" not in again.body:
        fail("the hold sent again offers no sendonly")
    send(response(again, "200 OK", tag, sdp(direction="recvonly", version=3), "<sip:bob@%s:%d>" % (own, PORT)))
    receive(lambda m: m.method() == "ACK" and m.get("CSeq").split(" ")[0] == again.get("CSeq").split(" ")[0],
            what="ACK of the hold's 200")
    send(callee_request("BYE", 8))
    if receive(final("BYE"), what="answer to the BYE").code() != 200:
        fail("BYE refused")


def fork():
    # A second branch answers 0.3 s after the first, with a tag and a target of its own: the
    # layer ACKs it and ends it with a BYE to that target; the call stays with the first.
    invite, tag = answered_call()
    time.sleep(0.3)
    # The second branch answers from its own address, which its Contact names.
    send(response(invite, "200 OK", "callee2", sdp(), "<sip:bob2@%s:%d>" % (own, FORK_PORT)), FORK_PORT)
    ack = receive(is_request("ACK", FORK_PORT), what="ACK of the second branch's 200")
    bye = answer_bye(FORK_PORT)
    for m, what in ((ack, "ACK"), (bye, "BYE")):
        if m.tag("To") != "callee2":
            fail(what + " of the second branch names tag " + m.tag("To"))
    bye = answer_bye()
    if bye.tag("To") != "callee1":
        fail("the call's BYE names tag " + bye.tag("To"))


def inactive():
    # An inactive re-offer: answered inactive; the layer's RTP stops (counted by the test).
    ok, tag, target = placed_call()
    time.sleep(1.5)
    send(request("INVITE", 2, target, tag, sdp(direction="inactive", version=2)))
    answer = receive(answer_of(2), what="answer to the inactive re-offer")
    if answer.code() != 200 or "a=inactive" not in answer.body:
        fail("the inactive re-offer answered " + answer.start + "\n" + answer.body)
    send(request("ACK", 2, target, tag))
    time.sleep(1.5)
    end_call(tag, target, 3)


def delayed():
    # No offer in the INVITE: the layer offers in its 200, we answer in the ACK and send media.
    ok, tag, target = placed_call(offer="")
    ports = [line.split(" ")[1] for line in ok.body.split("\r\n") if line.startswith("m=audio ")]
    if not ports:
        fail("the 200 of a delayed offer carries no audio offer\n" + ok.body)
    media = bound(MEDIA_PORT)
    for i in range(50):
        media.sendto(bytes([0x80, 0, i >> 8, i & 255, 0, 0, (i * 160) >> 8, (i * 160) & 255, 1, 2, 3, 4]) +
                     b"\xff" * 160, (layer, int(ports[0])))
        time.sleep(0.02)
    time.sleep(1.5)
    end_call(tag, target, 2)


def target():
    # Our Contact carries parameters: the layer's BYE names the whole remote target.
    placed_call(contact="<sip:alice@%s:%d;line=x42;transport=udp>" % (own, PORT))
    bye = answer_bye()
    if bye.start != "BYE sip:alice@%s:%d;line=x42;transport=udp SIP/2.0" % (own, PORT):
        fail("the BYE names " + bye.start)


def require():
    # An INVITE requiring an extension the layer lacks: 420 naming it, ACKed on the INVITE's branch.
    via = branch()
    send(request("INVITE", 1, layer_uri, body=sdp(), extra="Require: foo-bar\n", via=via))
    refused = receive(answer_of(1), what="final answer to the INVITE")
    if refused.code() != 420 or refused.get("Unsupported") != "foo-bar":
        fail("Require: foo-bar answered " + refused.start + ", Unsupported: " + refused.get("Unsupported"))
    send(request("ACK", 1, layer_uri, refused.tag("To"), via=via))
    time.sleep(0.5)


{"glare": glare, "fork": fork, "inactive": inactive, "delayed": delayed, "target": target,
 "require": require}[scenario]()
print("DONE", flush=True)
