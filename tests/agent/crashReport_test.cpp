// Crash reports: the agent killed by SIGSEGV, a child that faults in a named function, and the
// next start that compresses the report, asks and mails it.
#include "agent/crashReport.h"
#include "agent/server.h"
#include "core/localThread.h"
#include "framework/BasicObject.h"
#include "framework/TimerObject.h"
#include "framework/UniThread.h"
#include "framework/util/registry.h"
#include "framework/util/zpipe.h"

#include "agentTestUtil.h"
#include "common/smtpTestServer.h"
#include "tempHome.h"

#include <gtest/gtest.h>

#include "lwip/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

extern "C" __attribute__((noinline, used)) void vqCrashReportProbe()
{
    // A store to an unmapped page: a real fault, not a sent signal.
    volatile int* unmapped = reinterpret_cast<volatile int*>(uintptr_t(8));
    *unmapped = 1;
}

volatile bool vqCrashReportStop = false;

extern "C" __attribute__((noinline, used)) int vqCrashReportRecurse(int depth)
{
    // Frames that stay until the thread's stack is used up.
    volatile char frame[512];
    frame[0] = char(depth);
    if (vqCrashReportStop)
        return 0;
    return vqCrashReportRecurse(depth + 1) + frame[0];
}

namespace vq::test {
namespace {

class crashReports : public tempHome {
protected:
    void TearDown() override {
        setMessageBoxPresenter(nullptr);
        unsetenv("SSL_CERT_FILE");
        tempHome::TearDown();
    }

    std::string profile() const { return root + "/home/"; }

    // Names in the folder that start with the prefix and end with the suffix.
    static std::vector<std::string> filesLike(const std::string& folder, const std::string& prefix,
                                              const std::string& suffix) {
        std::vector<std::string> names;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n.size() >= prefix.size() + suffix.size() && n.compare(0, prefix.size(), prefix) == 0 &&
                    n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                    names.push_back(n);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static int modeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    }

    // A child that installs the reporter and faults in vqCrashReportProbe; the crash time.
    uint32_t crashChild() {
        const uint32_t before = uint32_t(time(nullptr));
        pid_t child = fork();
        if (child == 0) {
            installCrashReporter("Agent");
            vqCrashReportProbe();
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not crash";
        return before;
    }

    // The one report in the temporary folder: its crash time.
    uint32_t reportTime() {
        auto reports = filesLike(temp(), "Velotra Quillmar", ".dmp");
        EXPECT_EQ(reports.size(), 1u);
        if (reports.empty()) return 0;
        return uint32_t(std::stoul(reports[0].substr(16, reports[0].size() - 20)));
    }
};

// Quoted-printable text (the mail's note) decoded.
std::string fromQuotedPrintable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=' && i + 2 < text.size()) {
            if (text[i + 1] == '\r' && text[i + 2] == '\n') {
                i += 2;
                continue;
            }
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The body of the MIME part that holds the marker, up to its boundary.
std::string partBody(const std::string& mail, const std::string& marker) {
    const size_t at = mail.find(marker);
    if (at == std::string::npos) return std::string();
    const size_t body = mail.find("\r\n\r\n", at);
    const size_t end = mail.find("\r\n--", body);
    return mail.substr(body + 4, end - body - 4);
}

class runningProgram {
public:
    // Starts quillmar with the test's environment; waits for its listening line.
    bool start(const std::string& program) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const char* argv[] = {program.c_str(), nullptr};
        int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char**>(argv), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        output = out[0];
        if (rc != 0) {
            pid = -1;
            return false;
        }
        std::string seen;
        const bool up = eventually(
            [&] {
                pollfd p{output, POLLIN, 0};
                char buffer[512];
                if (poll(&p, 1, 50) == 1) {
                    ssize_t n = read(output, buffer, sizeof buffer);
                    if (n > 0) seen.append(buffer, size_t(n));
                }
                return seen.find("listening") != std::string::npos;
            },
            30000);
        return up;
    }
    // Waits for the end; the wait status.
    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    ~runningProgram() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (output >= 0) close(output);
    }
    pid_t pid = -1;
    int output = -1;
};

TEST_F(crashReports, agentKilledBySigsegvLeavesItsReportAndTheNextStartCompressesIt) {
    const std::string program = std::string(VQ_BINARY_DIR) + "/bin/quillmar";
    if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
    const int offset = freePortOffset();
    ASSERT_GE(offset, 0);
    const std::string configFolder = root + "/home/.config/Velotra Quillmar";
    std::filesystem::create_directories(configFolder);
    ASSERT_TRUE(writeFile(configFolder + "/agent.conf",
                          "port_offset = " + std::to_string(offset) + "\nserial_ports = none\n"));

    uint32_t before, after;
    {
        runningProgram agent;
        ASSERT_TRUE(agent.start(program));
        before = uint32_t(time(nullptr));
        ASSERT_EQ(kill(agent.pid, SIGSEGV), 0);
        const int status = agent.wait();
        after = uint32_t(time(nullptr));
        // Ended as it would have: by the signal, or by the sanitizer's report of it.
        EXPECT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == SIGSEGV : WEXITSTATUS(status) != 0);
    }
    const uint32_t t = reportTime();
    ASSERT_GE(t, before);
    ASSERT_LE(t, after);
    const std::string name = "Velotra Quillmar" + std::to_string(t) + ".dmp";
    const std::string report = readFile(temp() + name), kept = readFile(profile() + name);
    EXPECT_EQ(modeOf(temp() + name), 0600);
    EXPECT_EQ(modeOf(profile() + name), 0600);
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(kept, report);
    EXPECT_NE(report.find("\nLabel: Agent\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nSignal: 11\n"), std::string::npos);
    EXPECT_NE(report.find("\nBacktrace:\n"), std::string::npos);
    EXPECT_NE(report.find("End of report\n"), std::string::npos);
    EXPECT_TRUE(filesLike(temp(), "Velotra Quillmar", ".dz").empty());

    // The next start compresses the report, deletes it and serves as usual.
    runningProgram again;
    ASSERT_TRUE(again.start(program));
    udpClient probe(uint16_t(server::basePort + offset));
    ASSERT_TRUE(probe.send("ping 5\n"));
    EXPECT_EQ(probe.receive().rfind("pong 5 ", 0), 0u);
    EXPECT_FALSE(exists(temp() + name));
    EXPECT_EQ(readFile(profile() + name), kept);
    const auto compressed = filesLike(temp(), "Velotra Quillmar", ".dz");
    ASSERT_EQ(compressed.size(), 1u);
    EXPECT_EQ(modeOf(temp() + compressed[0]), 0600);
    const std::string inflater = haveTool("pigz") ? "pigz -dz" : haveTool("zlib-flate") ? "zlib-flate -uncompress" : "";
    if (inflater.empty()) GTEST_SKIP() << "neither pigz nor zlib-flate is installed";
    EXPECT_EQ(commandOutput(inflater + " < '" + temp() + compressed[0] + "'"), kept);
    ASSERT_EQ(kill(again.pid, SIGTERM), 0);
    const int status = again.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(crashReports, theBacktraceNamesTheFaultingFunction) {
    const uint32_t before = crashChild();
    const uint32_t t = reportTime();
    ASSERT_GE(t, before);
    const std::string report = readFile(temp() + "Velotra Quillmar" + std::to_string(t) + ".dmp");
    EXPECT_NE(report.find("\nSignal: 11\nCode: 1\nAddress: 0x0000000000000008\n"), std::string::npos) << report;
    EXPECT_NE(report.find("vqCrashReportProbe"), std::string::npos) << report;
}

TEST_F(crashReports, theNextStartAsksAndMailsTheReportToTheSupportAddress) {
    vq::test::smtpTestServer smtp;
    std::string why;
    if (!smtp.start(root + "/smtp", why)) GTEST_SKIP() << why;
    auto setText = [](const char* key, const char* name, const std::string& value) {
        ASSERT_TRUE(writeRegistryValue(key, name, REGISTRY_TEXT, value.c_str(), value.size() + 1,
                                       REGISTRY_CURRENT_USER, true));
    };
    setText(MAIL_SETTINGS_KEY, "Server", smtp.url());
    setText(MAIL_SETTINGS_KEY, "User", smtp.user);
    setText(MAIL_SETTINGS_KEY, "Password", smtp.password);
    setenv("SSL_CERT_FILE", smtp.caFile().c_str(), 1);

    static int asked;
    static int answer;
    static std::u16string question, title;
    static uint32_t boxType;
    asked = 0;
    setMessageBoxPresenter([](windowHandle, const std::u16string& text, const std::u16string& caption, uint32_t type) {
        ++asked;
        question = text;
        title = caption;
        boxType = type;
        return answer;
    });

    // No support address: nothing is asked or sent; the compressed file and the copy stay.
    crashChild();
    uint32_t t = reportTime();
    answer = ANSWER_YES;
    EXPECT_EQ(processCrashReports("Agent"), 1);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(smtp.count(), 0);
    EXPECT_EQ(filesLike(temp(), "Velotra Quillmar", ".dz").size(), 1u);
    EXPECT_TRUE(exists(profile() + "Velotra Quillmar" + std::to_string(t) + ".dmp"));

    // With the address set and Yes: exactly one mail.
    setText(SUPPORT_SETTINGS_KEY, "Address", "support@example.org");
    sleep(1); // a crash in another second, so the reports have different names
    crashChild();
    t = reportTime();
    const std::string kept = readFile(profile() + "Velotra Quillmar" + std::to_string(t) + ".dmp");
    EXPECT_EQ(processCrashReports("Controller"), 1);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(question, u"Velotra Quillmar (Agent) has detected an application problem.\n\nA report file that captures "
                        u"the system status at the moment has been created.\n\nDo you wish to send the report to "
                        u"Harlowmede for further analysis?");
    EXPECT_EQ(title, u"Velotra Quillmar");
    EXPECT_EQ(boxType, BOX_YES_NO | BOX_ICON_QUESTION);
    ASSERT_EQ(smtp.count(), 1);
    const std::string mail = smtp.message(1);
    EXPECT_NE(mail.find("from:support@example.org\nrcpt:support@example.org\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Subject: Velotra Quillmar (Agent) Defect Report\r\n"), std::string::npos);
    EXPECT_NE(mail.find("From: \"Velotra Quillmar\" <support@example.org>\r\n"), std::string::npos);
    EXPECT_NE(mail.find("To: \"Velotra Quillmar\" <support@example.org>\r\n"), std::string::npos);
    const std::string note = fromQuotedPrintable(partBody(mail, "Content-Type: text/plain"));
    EXPECT_EQ(note.rfind("Velotra Quillmar v1.00b2134k Linux\r\n\r\nExceptionCode: B\r\nExceptionFlags: 1\r\n"
                         "ExceptionAddress: 8\r\nNumberParameters: 0\r\n",
                         0),
              0u)
        << note;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_NE(note.find(std::string("\r\nComputerName: ") + host + "\r\n"), std::string::npos) << note;
    EXPECT_NE(note.find("\r\nSystem Info:\r\n"), std::string::npos);
    char shown[64];
    snprintf(shown, sizeof shown, "Velotra_Quillmar_%x.dz", t);
    EXPECT_EQ(crashAttachmentName(t), shown);
    EXPECT_NE(mail.find(std::string("filename=\"") + shown + "\""), std::string::npos) << mail;
    // The attachment is the compressed report, which inflates to the kept copy.
    std::string b64;
    for (char c : partBody(mail, std::string("filename=\"") + shown))
        if (c != '\r' && c != '\n') b64 += c;
    ASSERT_TRUE(writeFile(root + "/attachment.b64", b64));
    ASSERT_EQ(system(("base64 -d '" + root + "/attachment.b64' > '" + root + "/attachment.dz'").c_str()), 0);
    ASSERT_EQ(zpipeFile(1, root + "/attachment.dz", root + "/attachment.dmp"), 0);
    EXPECT_EQ(readFile(root + "/attachment.dmp"), kept);
    EXPECT_EQ(filesLike(temp(), "Velotra Quillmar", ".dz").size(), 2u);

    // No sends nothing and keeps both files.
    answer = ANSWER_NO;
    sleep(1);
    crashChild();
    t = reportTime();
    EXPECT_EQ(processCrashReports("Agent"), 1);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(smtp.count(), 1);
    EXPECT_EQ(filesLike(temp(), "Velotra Quillmar", ".dz").size(), 3u);
    EXPECT_TRUE(exists(profile() + "Velotra Quillmar" + std::to_string(t) + ".dmp"));
    EXPECT_TRUE(filesLike(temp(), "Velotra Quillmar", ".dmp").empty());
}

TEST(crashReportText, listsNestedRecordsOuterFirst) {
    exceptionRecord inner;
    inner.code = 0xC0000005;
    inner.address = 0x1000;
    inner.numberParameters = 2;
    inner.parameters[0] = 1;
    inner.parameters[1] = 0xABC;
    exceptionRecord outer;
    outer.code = 6;
    outer.flags = 0xFFFFFFFA;
    outer.nested = &inner;
    const std::string text = crashReportText(&outer);
    EXPECT_EQ(text.rfind("Velotra Quillmar v1.00b2134k Linux\r\n\r\n"
                         "ExceptionCode: 6\r\nExceptionFlags: FFFFFFFA\r\nExceptionAddress: 0\r\nNumberParameters: 0\r\n\r\n"
                         "ExceptionCode: C0000005\r\nExceptionFlags: 0\r\nExceptionAddress: 1000\r\nNumberParameters: 2\r\n"
                         "1 ABC \r\n\r\n",
                         0),
              0u)
        << text;
    // Version: the kernel release packed as major | minor << 8 | patch << 16.
    utsname system{};
    ASSERT_EQ(uname(&system), 0);
    unsigned major = 0, minor = 0, patch = 0;
    sscanf(system.release, "%u.%u.%u", &major, &minor, &patch);
    EXPECT_NE(text.find("\r\nVersion: " + std::to_string(int(major | minor << 8 | patch << 16)) + "\r\n\r\nSystem Info:\r\n"),
              std::string::npos)
        << text;
    // System info: 36 bytes, page size at 4 and processors at 20.
    const std::string info = text.substr(text.find("System Info:\r\n") + 14);
    std::vector<unsigned> bytes;
    for (size_t i = 0; i < info.size();) {
        size_t blank = info.find(' ', i);
        if (blank == std::string::npos) break;
        bytes.push_back(unsigned(std::stoul(info.substr(i, blank - i), nullptr, 16)));
        i = blank + 1;
    }
    ASSERT_EQ(bytes.size(), 36u);
    const long page = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24, unsigned(page));
    EXPECT_EQ(bytes[20], unsigned(sysconf(_SC_NPROCESSORS_ONLN)) & 0xFF);
}

TEST(crashReporter, theServerInstallsItAndRemoveCrashHandlerTakesItOut) {
    server::removeCrashHandler();
    struct sigaction before {};
    sigaction(SIGSEGV, nullptr, &before);
    {
        server agent(0, nullptr);
        EXPECT_TRUE(crashReporterInstalled());
        // The agent shows no boxes: a question gets the answer 0.
        EXPECT_FALSE(hasMessageBoxPresenter());
        EXPECT_EQ(messageBoxUtf(nullptr, "Send?", "Velotra Quillmar", BOX_YES_NO | BOX_ICON_QUESTION), 0);
        for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
            struct sigaction now {};
            sigaction(signal, nullptr, &now);
            EXPECT_TRUE((now.sa_flags & SA_ONSTACK) && (now.sa_flags & SA_SIGINFO)) << signal;
            EXPECT_NE(reinterpret_cast<void*>(now.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
        }
        stack_t stack{};
        ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
        EXPECT_FALSE(stack.ss_flags & SS_DISABLE);
    }
    server::removeCrashHandler();
    EXPECT_FALSE(crashReporterInstalled());
    struct sigaction after {};
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(reinterpret_cast<void*>(after.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
}

// The kinds of thread the program starts, each running a body that overflows its stack.
const char* const overflowingThreads[] = {"localThread", "UniThread", "lwipThread", "sharedTimer"};

// Runs only as the child process of the test below: installs the reporter, then a thread of the
// kind named by VQ_CRASH_THREAD overflows its stack.
TEST(crashReportChild, aThreadOverflowsItsStack) {
    const char* kindText = getenv("VQ_CRASH_THREAD");
    if (!kindText) GTEST_SKIP() << "runs only as the child of crashReports.aThreadThatOverflowsItsStackLeavesAReport";
    const std::string kind = kindText;
    installCrashReporter("Agent");
    if (kind == "localThread") {
        localThread thread;
        thread.start([](void*) { vqCrashReportRecurse(0); }, nullptr);
        thread.join();
    } else if (kind == "UniThread") {
        UniThread thread;
        thread.Start([](void*) -> uint32_t { return uint32_t(vqCrashReportRecurse(0)); }, nullptr);
        thread.Join();
    } else if (kind == "lwipThread") {
        sys_thread_new("overflow", [](void*) { vqCrashReportRecurse(0); }, nullptr, 0, 0);
    } else if (kind == "sharedTimer") {
        class overflowing : public BasicObject {
        public:
            void OnTimer() override { vqCrashReportRecurse(0); }
        };
        static overflowing ticked;
        ticked.SetTimerRate(100);
        ticked.SetSharedTimer(true);
        if (!ticked.Activate() || !StartSharedTimer()) _exit(3);
    }
    // The process ends with the thread's fault; a thread that ends without one leaves this.
    sleep(60);
    _exit(0);
}

TEST_F(crashReports, aThreadThatOverflowsItsStackLeavesAReport) {
    // The child runs without the sanitizer's own per-thread signal stacks, as a release build.
    std::string sanitizer = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    sanitizer += std::string(sanitizer.empty() ? "" : ":") + "use_sigaltstack=0:detect_leaks=0";
    for (const char* kind : overflowingThreads) {
        SCOPED_TRACE(kind);
        pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            setenv("VQ_CRASH_THREAD", kind, 1);
            setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
            execl("/proc/self/exe", "test_agent", "--gtest_filter=crashReportChild.aThreadOverflowsItsStack",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 127)) << status;
        const auto reports = filesLike(temp(), "Velotra Quillmar", ".dmp");
        ASSERT_EQ(reports.size(), 1u);
        const std::string report = readFile(temp() + reports[0]);
        EXPECT_NE(report.find("\nSignal: 11\n"), std::string::npos) << report;
        EXPECT_NE(report.find("vqCrashReportRecurse"), std::string::npos) << report;
        unlink((temp() + reports[0]).c_str());
        unlink((profile() + reports[0]).c_str());
    }
}

} // namespace
} // namespace vq::test
