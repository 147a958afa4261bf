#include "framework/Lock.h"
#include "framework/util/desktopServices.h"
#include "framework/util/drawing.h"
#include "framework/util/processSettings.h"
#include "framework/util/registry.h"

#include "common/smtpTestServer.h"
#include "common/tempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using vq::test::readFile;
using vq::test::tempDir;

// ---- message box ----

struct boxRecord {
    int shown = 0, after = 0;
    std::u16string text, caption;
    uint32_t type = 0;
};
boxRecord boxes;

struct hooksInPlace {
    hooksInPlace()
    {
        boxes = boxRecord();
        vq::setAfterMessageBoxHook([](uintptr_t v) { boxes.after += int(v); }, 1);
    }
    ~hooksInPlace()
    {
        vq::setMessageBoxFilter(nullptr, 0);
        vq::setAfterMessageBoxHook(nullptr, 0);
        vq::setMessageBoxPresenter(nullptr);
    }
};

TEST(desktopServices, messageBoxFilterPresenterAndAfterHook)
{
    hooksInPlace restore;
    // Without a presenter (the agent) nothing is shown and the answer is 0.
    EXPECT_FALSE(vq::hasMessageBoxPresenter());
    EXPECT_EQ(vq::messageBoxUtf(nullptr, "Continue?", "Title", vq::BOX_YES_NO), 0);
    EXPECT_EQ(boxes.after, 1);

    vq::setMessageBoxPresenter([](vq::windowHandle, const std::u16string& text, const std::u16string& caption,
                                  uint32_t type) {
        ++boxes.shown;
        boxes.text = text;
        boxes.caption = caption;
        boxes.type = type;
        return vq::ANSWER_YES;
    });
    EXPECT_EQ(vq::messageBoxUtf(nullptr, "Price &#8364;5 \xC3\xBC", nullptr, vq::BOX_YES_NO | vq::BOX_ICON_QUESTION),
              vq::ANSWER_YES);
    EXPECT_EQ(boxes.shown, 1);
    EXPECT_EQ(boxes.text, u"Price \u20AC5 \u00FC");
    EXPECT_EQ(boxes.caption, u"");
    EXPECT_EQ(boxes.type, vq::BOX_YES_NO | vq::BOX_ICON_QUESTION);
    EXPECT_EQ(boxes.after, 2);

    // A filter that answers false: OK, no box and no after-box hook. One that answers true lets
    // the box through.
    vq::setMessageBoxFilter([](const char* text, uintptr_t) { return std::strcmp(text, "quiet") != 0; }, 0);
    EXPECT_EQ(vq::messageBoxUtf(nullptr, "quiet", "Title", vq::BOX_YES_NO), vq::ANSWER_OK);
    EXPECT_EQ(boxes.shown, 1);
    EXPECT_EQ(boxes.after, 2);
    EXPECT_EQ(vq::messageBoxUtf(nullptr, "loud", std::string(2000, 'c').c_str(), vq::BOX_OK), vq::ANSWER_YES);
    EXPECT_EQ(boxes.shown, 2);
    EXPECT_EQ(boxes.caption.size(), 1023u); // the caption buffer's size
}

// ---- text queue ----

TEST(desktopServices, textQueueKeepsOrderAndCapacity)
{
    vq::textQueueEntries entries;
    int count = 0;
    vq::Lock lock;
    for (const char* t : {"one", "two", "three"})
        ASSERT_TRUE(vq::textQueuePush(t, entries, count, lock));
    EXPECT_EQ(entries[0], "three"); // newest first
    std::string out;
    for (const char* t : {"one", "two", "three"}) {
        ASSERT_TRUE(vq::textQueuePop(entries, count, lock, out));
        EXPECT_EQ(out, t);
    }
    EXPECT_FALSE(vq::textQueuePop(entries, count, lock, out));
    EXPECT_EQ(count, 0);

    for (int i = 0; i < vq::TEXT_QUEUE_CAPACITY; ++i)
        ASSERT_TRUE(vq::textQueuePush(std::to_string(i), entries, count, lock));
    EXPECT_FALSE(vq::textQueuePush("full", entries, count, lock));
    ASSERT_TRUE(vq::textQueuePop(entries, count, lock, out));
    EXPECT_EQ(out, "0");

    // Several producers and one consumer: every text arrives once.
    vq::textQueueEntries shared;
    int sharedCount = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < 200; ++i)
                while (!vq::textQueuePush(std::to_string(p * 1000 + i), shared, sharedCount, lock))
                    std::this_thread::yield();
        });
    std::vector<int> seen(4000, 0);
    int taken = 0;
    while (taken < 800) {
        if (vq::textQueuePop(shared, sharedCount, lock, out)) {
            ++seen[size_t(std::stoi(out))];
            ++taken;
        }
    }
    for (auto& t : producers)
        t.join();
    for (int p = 0; p < 4; ++p)
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(seen[size_t(p * 1000 + i)], 1);
}

// ---- word wrapping ----

// Every line of the text, wrapping at the limit.
std::vector<std::string> wrapAll(std::string text, int limit, vq::deviceContext* dc = nullptr,
                                 const vq::fontHandle& font = nullptr)
{
    std::vector<std::string> lines;
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    char* rest = buffer.data();
    std::string line;
    while (rest) {
        rest = vq::wrapTextLine(rest, limit, dc, font, line);
        lines.push_back(line);
        if (lines.size() > 100)
            break;
    }
    return lines;
}

TEST(desktopServices, wrapTextLineWithACallbackMeasure)
{
    // Ten pixels per character.
    vq::setTextExtentCallback(
        [](int, const char* text, int* w, int* h, uintptr_t) {
            *w = int(std::strlen(text)) * 10;
            *h = 12;
            return true;
        },
        0);
    struct {
        std::string text;
        int limit;
        std::vector<std::string> lines;
    } cases[] = {
        // A line ends with the word that makes it too wide, blank included.
        {"one two three four", 75, {"one two ", "three four"}},
        {"one two three four", 1000, {"one two three four"}},
        // Two CRs in a row leave an empty line.
        {"alpha\r\rbeta", 1000, {"alpha", "", "beta"}},
        {"alpha\r\r\rbeta", 1000, {"alpha", "", "", "beta"}},
        // CR LF pairs lose their LF first.
        {"alpha\r\nbeta\r\n\r\ngamma", 1000, {"alpha", "beta", "", "gamma"}},
        {"alpha\nbeta", 1000, {"alpha", "beta"}},
        {"abc\r", 1000, {"abc"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wrapAll(c.text, c.limit), c.lines) << c.text;
    vq::setTextExtentCallback(nullptr, 0);
}

TEST(desktopServices, wrapTextLineMeasuresWithDejaVuSans)
{
    vq::deviceContext dc(1, 1);
    auto font = vq::createFont(-16, 0, 0, 0, 400, false, false, false, 0, 0, 0, 0, 0, "DejaVu Sans");
    ASSERT_TRUE(font);
    EXPECT_EQ(wrapAll("alpha\r\rbeta", 1000, &dc, font), (std::vector<std::string>{"alpha", "", "beta"}));
    // A limit a little wider than "word word " takes the third word that overflows it.
    vq::textSize two;
    vq::selectFont(dc, font);
    vq::getTextExtent(&dc, "word word ", 0, &two);
    vq::selectFont(dc, nullptr);
    const auto lines = wrapAll("word word word word word", two.cx + 2, &dc, font);
    EXPECT_EQ(lines, (std::vector<std::string>{"word word word ", "word word"}));
    EXPECT_EQ(wrapAll("word word word word word", two.cx + 2, nullptr, font), lines);
    // The font is selected only for the measurement.
    EXPECT_FALSE(dc.font);
}

// ---- mail ----

TEST(desktopServices, mailWithoutAServerAndTheMissingEntryPoints)
{
    tempDir dir;
    vq::setRegistryFilePath(dir / "registry.conf");
    vq::mapiMessage m;
    m.originator = {0, "Me", "me@example.org"};
    m.recipients.push_back({1, "You", "you@example.org"});
    EXPECT_EQ(vq::mapiSendMailCall(0, nullptr, m, 1, 0), vq::MAPI_MISSING);
    EXPECT_TRUE(vq::mapiSendMail("Me", "me@example.org", "You", "you@example.org", "S", "N", nullptr, nullptr));
    uintptr_t session = 7;
    EXPECT_EQ(vq::mapiLogon(nullptr, "p", "x", 0, 0, &session), vq::MAPI_MISSING);
    EXPECT_EQ(vq::mapiLogoff(session, nullptr, 0, 0), vq::MAPI_MISSING);
    EXPECT_EQ(vq::mapiResolveName(session, nullptr, "n", 0, 0, nullptr), vq::MAPI_MISSING);
    EXPECT_EQ(vq::mapiFreeBuffer(nullptr), vq::MAPI_MISSING);
    EXPECT_EQ(session, 7u);
    vq::setRegistryFilePath("");
}

void writeText(const std::string& key, const std::string& name, const std::string& value)
{
    ASSERT_TRUE(vq::writeRegistryValue(key, name, vq::REGISTRY_TEXT, value.c_str(), value.size() + 1,
                                       vq::REGISTRY_CURRENT_USER, true));
}

// SSL_CERT_FILE for the length of a test.
struct trustFile {
    explicit trustFile(const std::string& path) { setenv("SSL_CERT_FILE", path.c_str(), 1); }
    ~trustFile() { unsetenv("SSL_CERT_FILE"); }
};

TEST(desktopServices, mapiSendMailCallComposesMimeOverStartTls)
{
    tempDir dir;
    vq::test::smtpTestServer smtp;
    std::string why;
    if (!smtp.start(dir / "smtp", why))
        GTEST_SKIP() << why;
    vq::setRegistryFilePath(dir / "registry.conf");
    writeText(vq::MAIL_SETTINGS_KEY, "Server", smtp.url());
    writeText(vq::MAIL_SETTINGS_KEY, "User", smtp.user);
    writeText(vq::MAIL_SETTINGS_KEY, "Password", smtp.password);
    const std::string payload = std::string("\x00\x01zip\xFF", 6) + std::string(3000, 'q');
    vq::test::writeFile(dir / "report.bin", payload);

    vq::mapiMessage m;
    m.subject = "Defect \"42\"";
    m.noteText = "First line\r\nSecond line";
    m.originator = {0, "Velotra \"Q\"", "support@example.org"};
    m.recipients = {{1, "Ann", "ann@example.org"}, {2, "", "cc@example.org"}};
    m.attachments = {{-1, dir / "report.bin", "Shown_Name.dz"}, {-1, "", "left out"}};
    {
        trustFile trust(smtp.caFile());
        ASSERT_EQ(vq::mapiSendMailCall(0, nullptr, m, 1, 0), vq::MAPI_SUCCESS);
    }
    ASSERT_EQ(smtp.count(), 1); // the server takes mail only after a login over TLS
    const std::string mail = smtp.message(1);
    EXPECT_NE(mail.find("from:support@example.org\nrcpt:ann@example.org cc@example.org\ntls:True\n"),
              std::string::npos)
        << mail;
    EXPECT_NE(mail.find("From: \"Velotra \\\"Q\\\"\" <support@example.org>\r\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("To: \"Ann\" <ann@example.org>\r\n"), std::string::npos);
    EXPECT_NE(mail.find("Cc: <cc@example.org>\r\n"), std::string::npos);
    EXPECT_NE(mail.find("Subject: Defect \"42\"\r\n"), std::string::npos);
    EXPECT_NE(mail.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
    EXPECT_NE(mail.find("First line\r\nSecond line"), std::string::npos);
    EXPECT_NE(mail.find("Content-Type: application/octet-stream"), std::string::npos);
    EXPECT_NE(mail.find("filename=\"Shown_Name.dz\""), std::string::npos);
    EXPECT_EQ(mail.find("left out"), std::string::npos);
    // The attachment's base64 body decodes to the file.
    const size_t body = mail.find("\r\n\r\n", mail.find("filename=\"Shown_Name.dz\""));
    ASSERT_NE(body, std::string::npos);
    const size_t end = mail.find("\r\n--", body);
    std::string b64;
    for (char c : mail.substr(body + 4, end - body - 4))
        if (c != '\r' && c != '\n')
            b64 += c;
    vq::test::writeFile(dir / "b64.txt", b64);
    EXPECT_EQ(std::system(("base64 -d '" + dir / "b64.txt" + "' > '" + dir / "decoded.bin" + "'").c_str()), 0);
    EXPECT_EQ(readFile(dir / "decoded.bin"), payload);

    {
        trustFile trust(smtp.caFile());
        // Header fields with line breaks are refused before anything is sent.
        vq::mapiMessage bad = m;
        bad.subject = "S\r\nBcc: x@example.org";
        EXPECT_EQ(vq::mapiSendMailCall(0, nullptr, bad, 1, 0), vq::MAPI_FAILURE);
        bad = m;
        bad.recipients[0].name = "Ann\n";
        EXPECT_EQ(vq::mapiSendMailCall(0, nullptr, bad, 1, 0), vq::MAPI_FAILURE);
        // A missing attachment is reported as such.
        bad = m;
        bad.attachments[0].path = dir / "missing.bin";
        EXPECT_EQ(vq::mapiSendMailCall(0, nullptr, bad, 1, 0), vq::MAPI_ATTACHMENT_NOT_FOUND);
    }
    // Without trusting the test CA the certificate check fails the transfer.
    EXPECT_EQ(vq::mapiSendMailCall(0, nullptr, m, 1, 0), vq::MAPI_FAILURE);
    EXPECT_EQ(smtp.count(), 1);
    vq::setRegistryFilePath("");
}

// ---- crash report writer, process helpers ----

extern "C" __attribute__((noinline)) int vqDumpWriterProbe(int fd)
{
    vq::exceptionRecord record;
    record.code = 11;
    record.flags = 1;
    record.address = 0x1234;
    vq::exceptionPointers pointers{&record, nullptr};
    vq::miniDumpExceptionInformation info;
    info.pointers = &pointers;
    return vq::writeMiniDump(getpid(), fd, 1, &info, "Agent");
}

TEST(desktopServices, writeMiniDumpWritesTheReport)
{
    tempDir dir;
    vq::prepareMiniDump();
    const int fd = ::open((dir / "r.dmp").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_NE(vqDumpWriterProbe(fd), 0);
    ::close(fd);
    const std::string report = readFile(dir / "r.dmp");
    EXPECT_EQ(report.rfind("Velotra Quillmar crash report\nLabel: Agent\nProcess: " + std::to_string(getpid()) +
                               "\nThread: " + std::to_string(syscall(SYS_gettid)) +
                               "\nSignal: 11\nCode: 1\nAddress: 0x0000000000001234\nBacktrace:\n",
                           0),
              0u)
        << report;
    EXPECT_NE(report.find("vqDumpWriterProbe"), std::string::npos) << report;
    EXPECT_NE(report.find("End of report\n"), std::string::npos);
    EXPECT_EQ(vq::writeMiniDump(getpid(), -1, 1, nullptr, "Agent"), 0);
}

TEST(desktopServices, processHelpers)
{
    EXPECT_FALSE(vq::registerComServer(true, "/usr/lib/whatever.so"));
    EXPECT_TRUE(vq::trimWorkingSet());
    const uint32_t a = vq::getMilliseconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint32_t b = vq::getMilliseconds();
    EXPECT_GE(b - a, 19u);
    EXPECT_LT(b - a, 5000u);
}

} // namespace
