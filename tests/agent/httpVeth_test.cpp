// The http layer of an agent stack against curl, socat and python's web server on the kernel end
// of a veth pair in a network namespace of the test's own: files, pushed content, forms, 404s,
// held requests, persistent connections, reassembly of split, chunked and pipelined requests,
// fetches with their time-out, HTTPS through a tls layer, and the pages of a gpio board and a bmp280 above the layer. Needs root, curl, socat and python3; skipped otherwise.
#include "applayers/http.h"
#include "applayers/tlsTestCerts.h"
#include "core/util/files.h"
#include "core/util/textConversion.h"
#include "httpVethStack.h"
#include "iot/io.h"
#include "iot/peripheralStack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace vq::test {
namespace {

class httpStacks : public vethStack {
protected:
    void SetUp() override {
        vethStack::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        session->ok("new/t1 h1 tcp 8080");
        ASSERT_NE(session->ok("new/w1 t1 http").find("/w1"), std::string::npos);
        ASSERT_NE(session->waitEvent("event t1 listening"), "");
    }
    // An http layer w2 over a tls layer s2 with the server's certificate on a tcp layer t2 on port
    // 8443 of the same stack; its URL, or "" when it could not be made.
    std::string startHttps(tlsTestCerts& certs) {
        const std::string folder = getTempFolder();
        if (folder.empty() || !certs.make(folder.substr(0, folder.size() - 1))) return std::string();
        session->ok("new/t2 h1 tcp 8443");
        session->ok("new/s2 t2 tls " + quoteCommandWord(certs.ca()) + " " + quoteCommandWord(certs.serverKey()) + " " +
                    quoteCommandWord(certs.serverCert()));
        if (session->ok("new/w2 s2 http").find("/w2") == std::string::npos) return std::string();
        if (session->waitEvent("event t2 listening").empty()) return std::string();
        return std::string("https://") + stackAddress + ":8443";
    }
};

// Pushed content, files of the base folder byte for byte, the 404 page for paths that leave the
// folder, and a posted form.
TEST_F(httpStacks, serverAnswersPushedContentFilesAndForms) {
    EXPECT_EQ(session->ok("query w1 \"Push_Content none hello-vq\""), "ok");
    const std::string answer = curl("-i " + site + "/a.txt");
    EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Length: 8\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 8), "hello-vq");
    const size_t request = eventIndex("event w1 request rx GET /a.txt HTTP/1.1");
    const size_t response = eventIndex("event w1 response tx 200 /a.txt HTTP/1.1");
    EXPECT_LT(request, response);
    EXPECT_LT(response, session->allEvents().size());

    // Files of the base folder (inside the home folder); pushed content off again.
    EXPECT_EQ(session->ok("query w1 \"Push_Content none\""), "ok");
    const std::string folder = home() + "site";
    ASSERT_EQ(shell("mkdir -p '" + folder + "/sub' && head -c 102400 /dev/urandom >'" + folder + "/sub/big.bin'"), 0);
    ASSERT_TRUE(writeFile(root + "/outside.txt", "secret"));
    ASSERT_EQ(shell("ln -s '" + root + "/outside.txt' '" + folder + "/link.txt'"), 0);
    session->ok("set w1 \"Base_Path\" \"site\"");
    EXPECT_EQ(listed(session->ok("get w1"), "Base_Path"), "\"site\"");
    const std::string got = root + "/got.bin";
    curl("-o " + got + " " + site + "/sub/big.bin");
    EXPECT_EQ(sha256Of(got), sha256Of(folder + "/sub/big.bin"));
    EXPECT_EQ(sha256Of(got).size(), 64u);

    struct missing {
        const char* path;
    };
    for (const missing& m : {missing{"/../outside.txt"}, {"/sub/../sub/big.bin"}, {"/link.txt"}, {"/none.html"}}) {
        SCOPED_TRACE(m.path);
        const std::string page = curl("-i --path-as-is " + site + m.path);
        EXPECT_NE(page.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << page;
        EXPECT_NE(page.find("Content-Type: text/html\r\n"), std::string::npos) << page;
        EXPECT_TRUE(page.ends_with("</body></html>")) << page;
        EXPECT_EQ(page.find("secret"), std::string::npos);
    }
    // A base folder outside the allowed folders is refused.
    std::string reply;
    EXPECT_FALSE(session->command("set w1 \"Base_Path\" \"/etc\"", reply));

    const std::string posted = curl("-d abc " + site + "/form");
    EXPECT_NE(posted.find("<title>Posted</title>"), std::string::npos) << posted;
    EXPECT_NE(posted.find("\"abc\" posted!"), std::string::npos) << posted;
    EXPECT_TRUE(posted.ends_with("</body></html>")) << posted;
    EXPECT_NE(session->waitEvent("event w1 response postBodyRx 6 /form 616263"), "");
}

// "Wait_To_Respond": two requests wait; each "Respond" answers the newest; "Respond" with none
// waiting fails.
TEST_F(httpStacks, heldRequestsAreAnsweredNewestFirst) {
    session->ok("query w1 \"Push_Content none held\"");
    session->ok("set w1 \"Wait_To_Respond\" 1");
    const std::string one = root + "/one.txt", two = root + "/two.txt";
    child first("curl -s --max-time 20 -o " + one + " " + site + "/one");
    ASSERT_NE(session->waitEvent("request rx GET /one"), "");
    child second("curl -s --max-time 20 -o " + two + " " + site + "/two");
    ASSERT_NE(session->waitEvent("request rx GET /two"), "");
    EXPECT_EQ(session->countEvents("response tx"), 0u);
    EXPECT_EQ(session->ok("query w1 \"Respond\""), "ok");
    EXPECT_NE(session->waitEvent("response tx 200 /two"), "");
    EXPECT_TRUE(eventually([&] { return readFile(two) == "held"; }));
    EXPECT_FALSE(exists(one) && readFile(one) == "held");
    EXPECT_EQ(session->ok("query w1 \"Respond\""), "ok");
    EXPECT_TRUE(eventually([&] { return readFile(one) == "held"; }));
    std::string reply;
    EXPECT_FALSE(session->command("query w1 \"Respond\"", reply));
}

// "Persistent_Connection": curl fetches two URLs over one connection; without it each answer
// closes its connection.
TEST_F(httpStacks, persistentConnectionsCarrySeveralRequests) {
    session->ok("query w1 \"Push_Content none kept\"");
    const std::string closing = commandOutput("curl -sv --max-time 10 " + site + "/x " + site + "/y 2>&1");
    auto connections = [](const std::string& log) {
        size_t n = 0;
        for (size_t at = log.find("Connected to"); at != std::string::npos; at = log.find("Connected to", at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(connections(closing), 2u) << closing;
    session->ok("set w1 \"Persistent_Connection\" 1");
    EXPECT_EQ(listed(session->ok("get w1"), "Persistent_Connection"), "\"1\"");
    const std::string kept = commandOutput("curl -sv --max-time 10 " + site + "/x " + site + "/y 2>&1");
    EXPECT_EQ(connections(kept), 1u) << kept << allEvents();
    EXPECT_NE(kept.find("Re-using existing connection"), std::string::npos) << kept;
    // Events arrive on their own: wait until both answers to /y are in.
    for (int i = 0; i < 100 && session->countEvents("response tx 200 /y") < 2; ++i) session->collect(100);
    EXPECT_EQ(session->countEvents("response tx 200 /y"), 2u);
}

// A client that resets its connection (RST) halfway through a request: the http layer lets go of
// what it held of that request.
TEST_F(httpStacks, aResetConnectionLeavesNothingHeld) {
    auto* layer = dynamic_cast<http*>(protocol::findByTag("w1"));
    ASSERT_NE(layer, nullptr);
    const std::string script = root + "/reset.py";
    ASSERT_TRUE(writeFile(script, std::string("import socket, struct, time\n"
                                              "c = socket.create_connection(('") + stackAddress + "', 8080))\n"
                                  "c.sendall(b'GET /half HTTP/1.1\\r\\nHost: vq\\r\\n')\n"
                                  "time.sleep(3)\n"
                                  "c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
                                  "c.close()\n"));
    child client("python3 " + script);
    EXPECT_TRUE(eventually([&] { return layer->pendingBytes() > 0; }, 3000)) << "the half request is held";
    EXPECT_TRUE(eventually([&] { return layer->pendingBytes() == 0; }, 10000)) << layer->pendingBytes() << " bytes held";
}

// Many short connections, eight at a time (ab without keep-alive, as a load tool opens them):
// every request is answered, none is left waiting for an answer that never comes.
TEST_F(httpStacks, everyRequestOfManyConcurrentConnectionsIsAnswered) {
    if (!haveTool("ab")) GTEST_SKIP() << "ab (apache2-utils) missing";
    session->ok("set t1 \"No_Events\" 1");
    session->ok("query w1 \"Push_Content none " + std::string(1024, 'x') + "\"");
    // ab's own time-out ends a run with a lost request instead of letting it hang.
    const std::string out = commandOutput("ab -q -c 8 -n 5000 -s 20 " + site + "/index.html 2>&1");
    EXPECT_NE(out.find("Complete requests:      5000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed requests:        0\n"), std::string::npos) << out;
}

// Limits against the real clients: ab's HTTP/1.0 keep-alive runs through one connection with
// Persistent_Connection set; a POST past the 1 MB buffer gets 413 and a 64 KB request line 414
// from curl, each at once instead of when the client gives up.
TEST_F(httpStacks, keepAliveOfHttp10AndRequestsTooLargeAreAnswered) {
    if (!haveTool("ab")) GTEST_SKIP() << "ab (apache2-utils) missing";
    session->ok("set t1 \"No_Events\" 1");
    session->ok("set w1 \"Persistent_Connection\" 1");
    session->ok("query w1 \"Push_Content none kept\"");
    const std::string out = commandOutput("ab -q -k -n 200 -s 20 " + site + "/index.html 2>&1");
    EXPECT_NE(out.find("Complete requests:      200\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Keep-Alive requests:    200\n"), std::string::npos) << out;

    const std::string big = root + "/big.bin";
    ASSERT_TRUE(writeFile(big, std::string(2 * 1024 * 1024, 'b')));
    struct row {
        const char* what;
        std::string arguments;
        const char* status;
    };
    const row rows[] = {
        {"POST past the buffer", "--data-binary @" + big + " " + site + "/form", "413"},
        {"request line of 64 KB", site + "/" + std::string(65536, 'a'), "414"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(commandOutput("curl -s --max-time 10 -o /dev/null -w '%{http_code}' " + r.arguments), r.status);
    }
}

// HTTPS: the http layer over a tls layer with the server's certificate, on a second tcp layer of
// the same stack; curl (certificate not checked, as for a test bench's own certificate) gets the
// pushed page and a file of the base folder, and a posted form is answered.
TEST_F(httpStacks, httpOverTlsServesPagesToCurl) {
    const std::string folder = getTempFolder();
    ASSERT_FALSE(folder.empty());
    tlsTestCerts certs;
    if (!certs.make(folder.substr(0, folder.size() - 1))) GTEST_SKIP() << "the openssl program cannot make certificates";
    session->ok("new/t2 h1 tcp 8443");
    ASSERT_NE(session->ok("new/s2 t2 tls " + quoteCommandWord(certs.ca()) + " " + quoteCommandWord(certs.serverKey()) +
                          " " + quoteCommandWord(certs.serverCert()))
                  .find("/s2"),
              std::string::npos);
    ASSERT_NE(session->ok("new/w2 s2 http").find("/w2"), std::string::npos);
    ASSERT_NE(session->waitEvent("event t2 listening"), "");
    const std::string secure = std::string("https://") + stackAddress + ":8443";

    EXPECT_EQ(session->ok("query w2 \"Push_Content none hello-tls\""), "ok");
    const std::string answer = curl("-k -i " + secure + "/a.txt");
    EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.size() - std::min<size_t>(answer.size(), 9)), "hello-tls");
    EXPECT_NE(session->waitEvent("event w2 response tx 200 /a.txt HTTP/1.1"), "");
    // Checked against the test's CA, the certificate names the stack's address.
    EXPECT_EQ(curl("--cacert '" + certs.ca() + "' " + secure + "/a.txt"), "hello-tls");

    EXPECT_EQ(session->ok("query w2 \"Push_Content none\""), "ok");
    ASSERT_EQ(shell("mkdir -p '" + home() + "site' && head -c 102400 /dev/urandom >'" + home() + "site/big.bin'"), 0);
    session->ok("set w2 \"Base_Path\" \"site\"");
    const std::string got = root + "/got-tls.bin";
    curl("-k -o " + got + " " + secure + "/big.bin");
    EXPECT_EQ(sha256Of(got), sha256Of(home() + "site/big.bin"));
    EXPECT_EQ(sha256Of(got).size(), 64u);

    const std::string posted = curl("-k -d abc " + secure + "/form");
    EXPECT_NE(posted.find("\"abc\" posted!"), std::string::npos) << posted;
    EXPECT_NE(session->waitEvent("event w2 response postBodyRx 6 /form 616263"), "");
    // The plain server beside it still answers.
    EXPECT_NE(curl(site + "/none.html").find("not found"), std::string::npos);
}

// Without "Persistent_Connection" an HTTPS answer ends its connection with close_notify: curl as
// an HTTP/1.0 client ends at once, ab gets every answer of 200 over 20 connections at a time, and
// tshark sees the server's alert records.
TEST_F(httpStacks, httpsConnectionsCloseAfterTheAnswer) {
    for (const char* tool : {"ab", "tcpdump", "tshark"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " missing";
    tlsTestCerts certs;
    const std::string secure = startHttps(certs);
    if (secure.empty()) GTEST_SKIP() << "the openssl program cannot make certificates";
    session->ok("set t2 \"No_Events\" 1");
    session->ok("set s2 \"No_Events\" 1");
    EXPECT_EQ(session->ok("query w2 \"Push_Content none hello-tls\""), "ok");
    const std::string capture = root + "/https.pcap";
    auto tcpdump = std::make_unique<child>(std::string("tcpdump -i ") + kernelEnd + " -U -B 8192 -s 0 -w " + capture +
                                           " tcp port 8443 2>/dev/null");
    ASSERT_TRUE(eventually([&] { return readFile(capture).size() >= 24; }));

    // A connection that stayed open would hold curl until its own limit.
    EXPECT_EQ(shell("curl -s -k --http1.0 --max-time 10 -o /dev/null " + secure + "/a.txt"), 0);
    const std::string out = commandOutput("ab -q -n 200 -c 20 -s 20 " + secure + "/a.txt 2>&1");
    EXPECT_NE(out.find("Complete requests:      200\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed requests:        0\n"), std::string::npos) << out;
    // tcpdump writes what it has taken: the file stops growing before it is stopped.
    size_t size = 0;
    eventually([&] {
        const size_t now = readFile(capture).size();
        const bool still = now == size;
        size = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return still;
    });
    tcpdump.reset();
    // Every connection that got an answer (application data, content type 23) carries an alert
    // record (content type 21) from the server after it: its close_notify. (A loaded machine's
    // capture may miss some of the 201 connections; those it holds are compared.)
    auto streams = [&](const std::string& filter) {
        return std::atoi(commandOutput("tshark -r " + capture + " -d tcp.port==8443,tls -Y '" + filter +
                                       "' -T fields -e tcp.stream 2>/dev/null | sort -u | wc -l")
                             .c_str());
    };
    const int answered = streams("tls.record.content_type == 23 && tcp.srcport == 8443");
    EXPECT_GT(answered, 0);
    EXPECT_EQ(streams("tls.record.content_type == 21 && tcp.srcport == 8443"), answered);
}

// HEAD is answered with the header fields of the GET, without the body, and the connection ends.
TEST_F(httpStacks, headIsAnsweredAsGetWithoutTheBody) {
    session->ok("query w1 \"Push_Content none kept\"");
    const std::string answer = commandOutput("printf 'HEAD /x.txt HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' | socat -t10 - TCP:" +
                                             std::string(stackAddress) + ":8080");
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\n");
    EXPECT_NE(session->waitEvent("event w1 request rx HEAD /x.txt HTTP/1.1"), "");
    EXPECT_NE(session->waitEvent("event w1 response tx 200 /x.txt HTTP/1.1"), "");
    const std::string viaCurl = curl("-I " + site + "/x.txt");
    EXPECT_NE(viaCurl.find("Content-Length: 4"), std::string::npos) << viaCurl;
}

// A request in single-byte segments, a chunked POST and two pipelined requests: one message each.
TEST_F(httpStacks, splitChunkedAndPipelinedRequestsArriveWhole) {
    session->ok("query w1 \"Push_Content none whole\"");
    session->ok("set w1 \"Persistent_Connection\" 1");
    const std::string split = commandOutput(
        "printf 'GET /split HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' | socat -b1 -t3 - TCP:" + std::string(stackAddress) +
        ":8080,nodelay");
    EXPECT_NE(split.find("whole"), std::string::npos) << split;
    EXPECT_NE(session->waitEvent("request rx GET /split HTTP/1.1"), "");
    EXPECT_EQ(session->countEvents("request rx GET /split HTTP/1.1"), 1u);

    const std::string chunked = curl("-H 'Transfer-Encoding: chunked' -d abc " + site + "/chunk");
    EXPECT_NE(chunked.find("posted!"), std::string::npos) << chunked;
    EXPECT_NE(session->waitEvent("request rx POST /chunk HTTP/1.1"), "");
    // The body stays chunk-coded: "3\r\nabc\r\n0\r\n\r\n".
    EXPECT_NE(session->waitEvent("postBodyRx 26 /chunk 330D0A6162630D0A300D0A0D0A"), "") << allEvents();
    EXPECT_EQ(session->countEvents("request rx POST /chunk"), 1u);

    const std::string piped = commandOutput(
        "printf 'GET /p1 HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nGET /p2 HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' | socat -t3 - TCP:" +
        std::string(stackAddress) + ":8080");
    size_t answers = 0;
    for (size_t at = piped.find("HTTP/1.1 200 OK"); at != std::string::npos; at = piped.find("HTTP/1.1 200 OK", at + 1))
        ++answers;
    EXPECT_EQ(answers, 2u) << piped;
    EXPECT_NE(session->waitEvent("response tx 200 /p2"), "");
}

// "Get" fetches a 200 KB file from python's web server into a file of the home folder; a fetch
// that gets no answer times out after 30 to 32 s (a loaded machine may add a little).
TEST_F(httpStacks, getStoresTheBodyOrTimesOut) {
    const std::string served = root + "/served";
    ASSERT_EQ(shell("mkdir -p " + served + " && head -c 204800 /dev/urandom >" + served + "/f.bin"), 0);
    child server("python3 -m http.server 8000 --bind " + std::string(kernelAddress) + " --directory " + served +
                 " >/dev/null 2>&1");
    ASSERT_TRUE(eventually([&] { return shell("ss -ltn | grep -q ':8000 '") == 0; }));
    EXPECT_EQ(session->ok(std::string("query w1 \"Get got.bin http://") + kernelAddress + ":8000/f.bin\""), "ok");
    EXPECT_NE(session->waitEvent("event w1 request tx GET /f.bin HTTP/1.1"), "");
    EXPECT_NE(session->waitEvent("event w1 response rx OK 200"), "");
    EXPECT_NE(session->waitEvent(std::string("event w1 stored ") + kernelAddress + ":8000 /f.bin got.bin"), "");
    EXPECT_EQ(sha256Of(home() + "got.bin"), sha256Of(served + "/f.bin"));

    // Outside the allowed folders: refused, nothing sent.
    std::string reply;
    EXPECT_FALSE(session->command(std::string("query w1 \"Get /etc/x http://") + kernelAddress + ":8000/f.bin\"",
                                  reply));

    child silent(std::string("socat -u TCP-LISTEN:8001,bind=") + kernelAddress + ",reuseaddr OPEN:/dev/null");
    ASSERT_TRUE(eventually([&] { return shell("ss -ltn | grep -q ':8001 '") == 0; }));
    const auto start = std::chrono::steady_clock::now();
    session->ok(std::string("query w1 \"Get late.bin http://") + kernelAddress + ":8001/never\"");
    // The session asks something now and then: an idle controller session would expire.
    std::string timedOut;
    for (int i = 0; i < 45 && timedOut.empty(); ++i) {
        timedOut = session->waitEvent("event w1 timeout late.bin", 1000);
        session->ok("get w1 count");
    }
    EXPECT_NE(timedOut, "") << allEvents();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(30));
    EXPECT_LE(waited, std::chrono::seconds(40));
    EXPECT_FALSE(exists(home() + "late.bin"));
    auto* layer = dynamic_cast<http*>(protocol::findByTag("w1"));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->openFetches(), 0u);
}

// On a fresh account the home folder does not exist yet: "Get" makes it and stores the body.
TEST_F(httpStacks, getStoresIntoAHomeFolderThatDoesNotExistYet) {
    const std::string served = root + "/served";
    ASSERT_EQ(shell("mkdir -p " + served + " && printf fresh >" + served + "/f.txt"), 0);
    child server("python3 -m http.server 8000 --bind " + std::string(kernelAddress) + " --directory " + served +
                 " >/dev/null 2>&1");
    ASSERT_TRUE(eventually([&] { return shell("ss -ltn | grep -q ':8000 '") == 0; }));
    ASSERT_EQ(shell("rm -rf '" + home() + "'"), 0);
    EXPECT_EQ(session->ok(std::string("query w1 \"Get pages/got.txt http://") + kernelAddress + ":8000/f.txt\""), "ok");
    EXPECT_NE(session->waitEvent(std::string("event w1 stored ") + kernelAddress + ":8000 /f.txt pages/got.txt"), "")
        << allEvents();
    EXPECT_EQ(readFile(home() + "pages/got.txt"), "fresh");
}

// A gpio board on the http layer: its page lists the input ports as links and the output port as
// a form, and a posted form drives the output port. A bmp280 on an i2c bus beside it answers its
// readout path: "N/A" while the bus is not Virtual, then its readouts.
TEST_F(httpStacks, gpioBoardAndBmp280AboveServeTheirPagesAndForms) {
    session->ok("new/g1 w1 gpio");
    auto* board = dynamic_cast<io*>(protocol::findByTag("g1"));
    ASSERT_NE(board, nullptr);
    auto access = std::make_shared<recordingPortAccess>();
    board->setPortAccess(access);
    session->ok("set g1 \"Input_Port_List\" \"Port 3,Port 4\"");
    session->ok("set g1 \"Output_Port_List\" \"Port 5\"");
    const std::string page =
        "get <a href=\"port_3\">port 3</a><br>\n"
        "get <a href=\"port_4\">port 4</a><br>\n"
        "<form action=\"port_5\" method=\"post\">set port 5 value: <input type=\"text\" name=\"value\">"
        "<input type=\"submit\" value=\"set\"></form>\n";
    EXPECT_EQ(curl(site + "/index.html"), page);
    EXPECT_EQ(curl(site + "/"), page);
    const std::string posted = curl("-d value=1 " + site + "/port_5");
    EXPECT_NE(posted.find("<title>Posted</title>"), std::string::npos) << posted;
    EXPECT_EQ(access->of("high"), std::vector<int>{5});
    access->clear();
    curl("-d value=1 " + site + "/port_70");
    EXPECT_TRUE(access->of("high").empty());

    session->ok("new/i1 w1 i2c 118 \"/dev/i2c-1\" \"Temperature\"");
    session->ok("new/b1 i1 bmp280 1000");
    EXPECT_EQ(curl(site + "/temperature"), "N/A");
    session->ok("set i1 \"Virtual\" 1");
    ASSERT_NE(session->waitEvent("readout  27.43C"), "");
    const std::string readout = curl(site + "/temperature");
    const std::vector<std::string> drift = {"27.43C", "30.24C", "33.34C", "36.75C", "40.52C", "36.57C", "33.00C"};
    EXPECT_NE(std::find(drift.begin(), drift.end(), readout), drift.end()) << readout;
    EXPECT_EQ(curl(site + "/index.html"), page) << "the chip adds nothing to the board's page";
}

} // namespace
} // namespace vq::test
