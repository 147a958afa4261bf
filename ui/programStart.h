#pragma once
// What the controller program does before its main window: the options of its command line, the
// home folder with its examples and certificates, the single-instance rule and the registration
// of the project file type with the desktop.
#include <QObject>
#include <QString>

#include <memory>
#include <string>
#include <vector>

class QLocalServer;

namespace vq {

// ---- options -----------------------------------------------------------------------------------------
struct startOptions {
    bool newInstance = false;     // -ni
    bool noAgent = false;         // -na
    bool noCrashHandler = false;  // -nc
    bool clearSettings = false;   // -cs
    bool multipleAccess = true;   // -ma changes nothing
    std::string projectPath;      // -run, -load, -silent
    bool loadOnly = false;        // -load
    bool silent = false;          // -silent
    bool missingPath = false;     // -run, -load or -silent without its path
    std::string missingAfter;     // the option whose path is missing
    std::string toolOption;       // a generator or file tool met (the process ends there)
    std::vector<std::string> toolArguments;   // the words after it
};
// Every argument is compared, argv[0] included; the loop stops at a tool option or a missing path.
startOptions parseOptions(const std::vector<std::string>& args);
inline constexpr const char* USAGE_TEXT = "Hmmm... something missing here; usage: -run/load [full path to .prj file]";
// The exit status for options that end the program before its window (-1: none): a missing
// project path shows the usage box (1); a generator or file tool runs and answers 1, or 2 with a
// line on standard error when it could not do its work.
int optionsExitStatus(const startOptions& options);
// The warning of a missing home folder; the status 1.
int homeFolderMissing(const std::string& path);

// ---- home folder -------------------------------------------------------------------------------------
// Makes "projects", "logs" and the example folders under the home folder, copies every example
// file that is missing from the resources (an existing file stays as it is), and makes the
// certificate files that are missing. Failures are skipped; false only when the home folder
// itself cannot be made.
bool prepareHomeFolder(const std::string& home);
// Registers the program's resources (images, examples) of the static library.
void registerResources();

// Makes a certificate authority and a server certificate for "localhost" and 127.0.0.1 signed by
// it: CA.pem, server.pem and server.key (mode 0600) in the folder. False with the reason when a
// step fails.
bool makeCertificates(const std::string& folder, std::string& error);

// ---- desktop registration -------------------------------------------------------------------------
// The desktop entry ("velotra-quillmar.desktop", opening a project with "-load %f") and the MIME
// type of "*.prj" files under ~/.local/share, refreshed at every start; the desktop databases
// are updated when their tools are present. Silent on failure.
void registerFileType(const QString& programPath);
// The desktop entry's Exec value for the program (quoted and escaped as the entry format wants).
QString desktopExec(const QString& programPath);
inline constexpr const char* PROJECT_MIME_TYPE = "application/x-velotra-quillmar-project";

// ---- single instance ------------------------------------------------------------------------------------
// The first instance listens on a user-only local socket in the private temporary folder; a
// second start without "-ni" sends "raise" to it and ends. Every instance holds a numbered lock
// file beside the socket; the number of other instances holding one is the instance count.
class instanceGuard : public QObject {
    Q_OBJECT
public:
    instanceGuard();
    ~instanceGuard() override;
    // True when another instance took the "raise" (this one is to end).
    bool raiseOther();
    // Starts listening for "raise" (after a stale socket of a killed instance is removed).
    bool listen();
    // Takes the lowest free slot; the number of slots other instances hold.
    int takeSlot();
    static QString socketPath();
signals:
    void raiseRequested();

private:
    QLocalServer* server = nullptr;
    int slotFd = -1;
};

} // namespace vq
