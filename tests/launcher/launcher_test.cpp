// The launcher's run against stand-ins: fake ip, ethtool, pkexec and setcap in a folder of their
// own, a stand-in main program, a private work folder, and injected privileges, answers and time.
#include "launcher/launcher.h"
#include "launcher/launcherFiles.h"
#include "launcherTestUtil.h"
#include "ui/softwareUpdate.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>

using namespace vq;
using namespace vq::test;

namespace {

const std::string LISTED = "lo               UNKNOWN        00:00:00:00:00:00 <LOOPBACK,UP,LOWER_UP>\n"
                           "VQM@VQM-agent    UP             aa:bb:cc:dd:ee:01 <BROADCAST,MULTICAST,UP,LOWER_UP>\n"
                           "VQM-agent@VQM    UP             aa:bb:cc:dd:ee:02 <BROADCAST,MULTICAST,UP,LOWER_UP>\n";
const std::string NOT_LISTED = "lo               UNKNOWN        00:00:00:00:00:00 <LOOPBACK,UP,LOWER_UP>\n"
                               "VQM2@VQM-x       UP             aa:bb:cc:dd:ee:01 <BROADCAST,MULTICAST,UP,LOWER_UP>\n";

class launcherRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeStandInMain(program / "vqm");
        writeScript(program / "vqm-launcher", "exit 0\n");
        ::mkdir((program / "work").c_str(), 0700);
        options.selfPath = program / "vqm-launcher";
        options.mainProgram = program / "vqm";
        options.workFolder = program / "work";
        options.runner = commandRunner({tools.folder()});
        options.admin = [this] { return admin; };
        options.runsAsRoot = [] { return true; };
        options.captureLibrary = [] { return true; };
        options.ask = [this](const std::string& q) {
            questions.push_back(q);
            return answer;
        };
        options.warn = [this](const std::string& text) { warnings.push_back(text); };
        options.pause = [](std::chrono::milliseconds) {};
    }
    std::string log() const { return readFile(program / "work/Velotra Quillmar.log"); }
    // The stand-in's arguments once it ran.
    std::vector<std::string> mainArguments() const
    {
        EXPECT_TRUE(waitForFile(program / "vqm.args")) << "the main program did not start";
        return fileLines(program / "vqm.args");
    }
    bool mainStarted() const { return ::access((program / "vqm.args").c_str(), F_OK) == 0; }
    std::vector<std::string> callsOf(const std::string& tool) const
    {
        std::vector<std::string> out;
        for (const std::string& c : tools.calls())
            if (c.rfind(tool + "|", 0) == 0 || c == tool) out.push_back(c);
        return out;
    }

    fakeTools tools;
    tempDir program;
    launcherOptions options;
    bool admin = true;
    launcherAnswer answer = launcherAnswer::yes;
    std::vector<std::string> questions, warnings;
};

TEST_F(launcherRun, privilegedFirstStartSetsUpThePairAndStartsTheMainProgramWithItsArguments)
{
    tools.links(NOT_LISTED);
    const std::vector<std::string> args{"-load", "my project.prj"};
    EXPECT_EQ(prepareAndLaunch(args, options), 0);
    EXPECT_EQ(mainArguments(), args);
    EXPECT_EQ(callsOf("ip"), (std::vector<std::string>{
                                 "ip|-br|link|show",
                                 "ip|link|add|VQM|type|veth|peer|name|VQM-agent",
                                 "ip|addr|add|192.168.21.5/24|dev|VQM",
                                 "ip|-6|addr|add|2001::21:5/64|dev|VQM|nodad",
                                 "ip|link|set|VQM|up",
                                 "ip|link|set|VQM-agent|up",
                             }));
    EXPECT_EQ(callsOf("ethtool"), std::vector<std::string>{"ethtool|-K|VQM|tx|off"});
    EXPECT_TRUE(callsOf("pkexec").empty());
    EXPECT_TRUE(questions.empty());
    const std::string text = log();
    EXPECT_EQ(text.rfind("->" + options.mainProgram + "\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nDidn't find VQM keyword\nAlready in admin mode"), std::string::npos) << text;
    EXPECT_NE(text.find("\n1< ip link add VQM type veth peer name VQM-agent\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n6< ethtool -K VQM tx off\n"), std::string::npos) << text;
    EXPECT_EQ(readFile(program / "work/path.vq"), "\"" + options.selfPath + "\"");
}

TEST_F(launcherRun, aListedAdapterIsNotMadeAgain)
{
    tools.links(LISTED);
    admin = false;
    EXPECT_EQ(prepareAndLaunch({"a b"}, options), 0);
    EXPECT_EQ(mainArguments(), std::vector<std::string>{"a b"});
    EXPECT_EQ(tools.calls(), std::vector<std::string>{"ip|-br|link|show"});
    EXPECT_TRUE(questions.empty());
    EXPECT_NE(log().find("\nFound VQM keyword"), std::string::npos) << log();
}

TEST_F(launcherRun, aMissingCaptureLibraryIsReportedAndTheMainProgramStillStarts)
{
    tools.links(LISTED);
    options.captureLibrary = [] { return false; };
    EXPECT_EQ(prepareAndLaunch({}, options), 0);
    EXPECT_NE(log().find("\nPacket capture library libpcap.so.0.8 not found: install the package libpcap0.8"),
              std::string::npos) << log();
    EXPECT_TRUE(questions.empty());
    mainArguments();
}

TEST_F(launcherRun, withoutRightsItAsksThenRunsPkexecOnItselfWithTheFixedArgument)
{
    tools.links(NOT_LISTED);
    admin = false;
    EXPECT_EQ(prepareAndLaunch({"-load", "x.prj"}, options), 0);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], adminQuestion(false));
    EXPECT_NE(questions[0].find("install a network driver"), std::string::npos);
    EXPECT_EQ(callsOf("pkexec"), std::vector<std::string>{"pkexec|" + options.selfPath + "|--elevated-set-up"});
    // The elevated copy does the set-up; this one only starts the main program, as the user.
    EXPECT_EQ(callsOf("ip"), std::vector<std::string>{"ip|-br|link|show"});
    EXPECT_EQ(mainArguments(), (std::vector<std::string>{"-load", "x.prj"}));
    const std::string text = log();
    EXPECT_NE(text.find("\nNot admin mode"), std::string::npos) << text;
    EXPECT_NE(text.find("\nE: elevated\n"), std::string::npos) << text;
}

// Without a display there is no one to ask: nothing is set up and no elevation is tried, but the
// main program still starts.
TEST_F(launcherRun, withoutRightsAndNoOneToAskItSetsNothingUpAndStillStartsTheMainProgram)
{
    tools.links(NOT_LISTED);
    admin = false;
    options.ask = nullptr;
    EXPECT_EQ(prepareAndLaunch({"-load", "x.prj"}, options), 0);
    EXPECT_EQ(tools.calls(), std::vector<std::string>{"ip|-br|link|show"});
    EXPECT_EQ(mainArguments(), (std::vector<std::string>{"-load", "x.prj"}));
    EXPECT_NE(log().find("\nNot admin mode\nNo one to ask for administrator rights: nothing set up"), std::string::npos)
        << log();
}

// A declined question, a refused or failed pkexec and a missing pkexec all end with 1 before
// the main program starts.
TEST_F(launcherRun, declinedOrRefusedElevationEndsWithStatusOneAndExiting)
{
    struct {
        const char* name;
        launcherAnswer answer;
        const char* pkexecStatus;   // nullptr: pkexec is missing
        bool pkexecRuns;
    } cases[] = {
        {"declined", launcherAnswer::no, "0", false},
        {"dismissed", launcherAnswer::yes, "126", true},
        {"failed", launcherAnswer::yes, "1", true},
        {"no pkexec", launcherAnswer::yes, nullptr, false},
    };
    tools.links(NOT_LISTED);
    admin = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(tools.dir / "calls");
        answer = c.answer;
        if (c.pkexecStatus) writeFile(tools.dir / "pkexec.status", c.pkexecStatus);
        else std::filesystem::remove(tools.dir / "pkexec");
        EXPECT_EQ(prepareAndLaunch({}, options), 1);
        EXPECT_EQ(callsOf("pkexec").size(), c.pkexecRuns ? 1u : 0u);
        EXPECT_NE(log().find("\nEXITING"), std::string::npos) << log();
        EXPECT_FALSE(mainStarted());
        EXPECT_FALSE(std::filesystem::exists(program / "work/path.vq"));
    }
}

TEST_F(launcherRun, anElevatedCopyThatNeverEndsIsKilledAfterNinetySecondsWithTheRebootMessage)
{
    tools.links(NOT_LISTED);
    admin = false;
    writeFile(tools.dir / "pkexec.hang", "1");
    // Every look at the clock moves it on by 10 s.
    auto t = commandRunner::clock::now();
    int looks = 0;
    options.runner.now = [&] {
        ++looks;
        t += std::chrono::seconds(10);
        return t;
    };
    EXPECT_EQ(prepareAndLaunch({}, options), 1);
    ASSERT_TRUE(waitForFile(tools.dir / "pkexec.pid"));
    const pid_t helper = std::stoi(readFile(tools.dir / "pkexec.pid"));
    EXPECT_EQ(::kill(helper, 0), -1) << "the hanging helper still runs";
    EXPECT_EQ(errno, ESRCH);
    EXPECT_GE(looks, 9);   // not given up before 90 s had passed on its clock
    EXPECT_EQ(warnings, std::vector<std::string>{REBOOT_TEXT});
    EXPECT_NE(log().find("\nEXITING"), std::string::npos) << log();
    EXPECT_FALSE(mainStarted());
}

// Remove modes are chosen by an argument of its own, never by a part of one.
TEST_F(launcherRun, removeModesTakeThePairAwayAndEndWithOne)
{
    struct {
        const char* name;
        std::vector<std::string> args;
        bool admin;
        int questions;
        std::vector<std::string> pkexec, ip;
    } cases[] = {
        {"removeIf as root", {"removeIf"}, true, 0, {}, {"ip|-br|link|show", "ip|link|del|VQM"}},
        {"uninstall as root", {"uninstall"}, true, 0, {}, {"ip|-br|link|show", "ip|link|del|VQM"}},
        {"removeIf as user", {"removeIf"}, false, 1, {"--elevated-remove"}, {"ip|-br|link|show"}},
        {"uninstall as user", {"uninstall"}, false, 0, {"--elevated-remove"}, {"ip|-br|link|show"}},
    };
    tools.links(LISTED);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(tools.dir / "calls");
        questions.clear();
        admin = c.admin;
        EXPECT_EQ(prepareAndLaunch(c.args, options), 1);
        EXPECT_EQ(callsOf("ip"), c.ip);
        std::vector<std::string> pkexec;
        for (const std::string& word : c.pkexec) pkexec.push_back("pkexec|" + options.selfPath + "|" + word);
        EXPECT_EQ(callsOf("pkexec"), pkexec);
        ASSERT_EQ(int(questions.size()), c.questions);
        if (c.questions) {
            EXPECT_NE(questions[0].find("remove a network driver"), std::string::npos);
        }
        EXPECT_FALSE(mainStarted());
    }
}

TEST_F(launcherRun, aProjectPathHoldingTheModeWordsStartsTheMainProgram)
{
    tools.links(LISTED);
    const std::vector<std::string> args{"-load", "/home/u/uninstall/removeIf.prj"};
    EXPECT_EQ(prepareAndLaunch(args, options), 0);
    EXPECT_EQ(mainArguments(), args);
    EXPECT_EQ(tools.calls(), std::vector<std::string>{"ip|-br|link|show"});
}

TEST_F(launcherRun, aMissingOrNotExecutableMainProgramEndsWithTwo)
{
    tools.links(LISTED);
    ::chmod((program / "vqm").c_str(), 0644);
    EXPECT_EQ(prepareAndLaunch({}, options), 2);
    options.mainProgram = program / "nothing-here";
    EXPECT_EQ(prepareAndLaunch({}, options), 2);
    EXPECT_NE(log().find("main program not found: " + options.mainProgram), std::string::npos) << log();
    EXPECT_TRUE(tools.calls().empty());
}

TEST_F(launcherRun, theMainProgramKeepsTheCallersWorkingDirectory)
{
    tools.links(LISTED);
    writeScript(program / "vqm", "pwd > \"$0.args\"\n");
    const std::string here = std::filesystem::current_path().string();
    EXPECT_EQ(prepareAndLaunch({}, options), 0);
    EXPECT_EQ(mainArguments(), std::vector<std::string>{here});
}

TEST_F(launcherRun, theLogIsReplacedEachRunAndNeverFollowsALink)
{
    tools.links(LISTED);
    writeFile(program / "work/Velotra Quillmar.log", "an older run's text that is longer than this one's\n");
    EXPECT_EQ(prepareAndLaunch({}, options), 0);
    EXPECT_EQ(log().find("older"), std::string::npos);
    mainArguments();
    std::filesystem::remove(program / "vqm.args");
    struct stat st {};
    ASSERT_EQ(::stat((program / "work/Velotra Quillmar.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::filesystem::remove(program / "work/Velotra Quillmar.log");
    writeFile(program / "victim", "keep");
    std::filesystem::create_symlink(program / "victim", program / "work/Velotra Quillmar.log");
    EXPECT_EQ(prepareAndLaunch({}, options), 0);
    EXPECT_EQ(readFile(program / "victim"), "keep");
    mainArguments();
}

// The capture rights are asked for only where the elevated copy would give them: a main program
// owned by root in a folder owned by root, neither writable by others.
TEST_F(launcherRun, captureRightsAreAskedForOnlyWhereTheyMayBeGiven)
{
    struct {
        const char* name;
        mode_t file, folder;
        bool asks;
    } cases[] = {
        {"owned by root", 0755, 0755, true},
        {"writable by others", 0757, 0755, false},
        {"in a folder writable by others", 0755, 0777, false},
    };
    tools.links(LISTED);
    options.runsAsRoot = [] { return false; };
    admin = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(tools.dir / "calls");
        std::filesystem::remove(program / "vqm.args");
        questions.clear();
        ::chmod((program / "vqm").c_str(), c.file);
        ::chmod(program.path.c_str(), c.folder);
        EXPECT_EQ(prepareAndLaunch({}, options), 0);
        EXPECT_EQ(questions.size(), c.asks ? 1u : 0u);
        EXPECT_EQ(callsOf("pkexec").size(), c.asks ? 1u : 0u);
        if (!c.asks) {
            EXPECT_NE(log().find("\nPacket capture rights not given: "), std::string::npos) << log();
        }
        mainArguments();
    }
    ::chmod(program.path.c_str(), 0700);
}

// The main program's software update finds the launcher through the file the launcher wrote.
TEST(handOverFile, roundTripsThroughTheMainProgramsReader)
{
    tempDir work;
    for (const std::string path : {"/opt/velotra quillmar/bin/vqm-launcher", "/usr/bin/vqm-launcher"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(writeHandOverFile(work.path.string(), path));
        const std::string text = readFile(work / "path.vq");
        EXPECT_EQ(text, "\"" + path + "\"");
        EXPECT_EQ(readLauncherPath(work / "path.vq"), path);
    }
    // Only path.vq is left: the new file was renamed over it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work.path), {}), 1);
    EXPECT_FALSE(writeHandOverFile(work / "missing-folder", "/usr/bin/vqm-launcher"));
}

TEST(launcherTempFolder, isPrivateAndRefusesAFolderOfSomeoneElse)
{
    tempDir runtime;
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    EXPECT_EQ(launcherTempFolder(), runtime / "velotra-quillmar");
    struct stat st {};
    ASSERT_EQ(::stat((runtime / "velotra-quillmar").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A link in its place is refused: the folder beside $TMPDIR serves instead.
    std::filesystem::remove(runtime / "velotra-quillmar");
    std::filesystem::create_directory(runtime / "elsewhere");
    std::filesystem::create_directory_symlink(runtime / "elsewhere", runtime / "velotra-quillmar");
    const char* tmp = std::getenv("TMPDIR");
    const std::string keepTmp = tmp ? tmp : "";
    ::setenv("TMPDIR", runtime.path.c_str(), 1);
    EXPECT_EQ(launcherTempFolder(), runtime / ("velotra-quillmar-" + std::to_string(::getuid())));
    if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    if (tmp) ::setenv("TMPDIR", keepTmp.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

} // namespace
