#pragma once
// Desktop services of the utility library that need no window system: the defect-report mail
// (composed as MIME and sent over SMTP with TLS), the crash report writer, the UTF message box
// with its filter and after-box hook (the box itself is shown by a presenter that a program
// with windows registers), word wrapping to a pixel width, a locked queue of texts and two
// process helpers. The window services (clipboard, file dialog, window coordinates and texts)
// live in the Qt helper library framework/desktop.
#include "core/util/platform.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vq {

class Lock;
struct deviceContext;
struct fontRecord;

// A window of the program (a QWidget* in the Qt helper library); null for none.
using windowHandle = void*;

// The result of the mail functions when no mail transfer is set up, and of every entry point
// that has no counterpart here.
constexpr int MAPI_MISSING = -200;
constexpr int MAPI_SUCCESS = 0;
constexpr int MAPI_FAILURE = 2;
constexpr int MAPI_ATTACHMENT_NOT_FOUND = 11;

// ---- mail ---------------------------------------------------------------------------------
// Registry settings (HKCU) of the mail transfer: the SMTP server URL ("smtp://host:port"; a
// bare host name means smtp://host), the user name and the password (never logged).
inline constexpr const char* MAIL_SETTINGS_KEY = "Software\\Velotra Quillmar\\Mail";

struct mapiRecipient {
    uint32_t recipientClass = 1; // 0 originator, 1 to, 2 cc, 3 bcc
    std::string name;            // display name, left out when empty
    std::string address;
};
struct mapiAttachment {
    int32_t position = -1;
    std::string path;
    std::string fileName; // the name shown to the receiver
};
struct mapiMessage {
    std::string subject;
    std::string noteText;
    std::string messageType = "text/plain";
    uint32_t flags = 4; // sent
    mapiRecipient originator{0, "", ""};
    std::vector<mapiRecipient> recipients;
    std::vector<mapiAttachment> attachments;
};

// Entry points without a counterpart here: each answers MAPI_MISSING.
int mapiResolveName(uintptr_t session, windowHandle window, const char* name, uint32_t flags,
                    uint32_t reserved, mapiRecipient** recipient);
int mapiFreeBuffer(void* buffer);
int mapiLogon(windowHandle window, const char* profileName, const char* password, uint32_t flags,
              uint32_t reserved, uintptr_t* session);
int mapiLogoff(uintptr_t session, windowHandle window, uint32_t flags, uint32_t reserved);
// Sends the message over SMTP to the mail settings, TLS required and the server's certificate
// checked (SSL_CERT_FILE names another trust file when set): From and To with their display
// names, the subject, the note as text/plain and every attachment with a path as
// application/octet-stream under its shown name. MAPI_SUCCESS when the server took it;
// MAPI_MISSING without a server setting; MAPI_ATTACHMENT_NOT_FOUND when an attachment cannot be
// read; MAPI_FAILURE for a header field holding a line break or a failed transfer.
int mapiSendMailCall(uintptr_t session, windowHandle window, const mapiMessage& message,
                     uint32_t flags, uint32_t reserved);
// Builds the message (originator class 0, one recipient class 1) and sends it with
// mapiSendMailCall. The attachment arrays (either may be null) end at the first null entry in
// either. Always true: whether the mail went out is not reported.
bool mapiSendMail(const char* originatorName, const char* originatorAddress,
                  const char* recipientName, const char* recipientAddress, const char* subject,
                  const char* noteText, const char* const* attachmentPaths,
                  const char* const* attachmentNames);
bool mapiSendMailWithFile(const char* originatorName, const char* originatorAddress,
                          const char* recipientName, const char* recipientAddress,
                          const char* subject, const char* noteText, const char* attachmentPath,
                          const char* attachmentName);

// ---- crash reports ---------------------------------------------------------------------------
// An exception record as the crash handler fills it from a signal: code = signal number,
// flags = si_code, address = si_addr, no parameters.
struct exceptionRecord {
    uint32_t code = 0;
    uint32_t flags = 0;
    const exceptionRecord* nested = nullptr;
    uintptr_t address = 0;
    uint32_t numberParameters = 0;
    uintptr_t parameters[15] = {};
};
struct exceptionPointers {
    const exceptionRecord* record = nullptr;
    const void* context = nullptr; // the signal's ucontext_t
};
struct miniDumpExceptionInformation {
    pid_t threadId = 0;
    const exceptionPointers* pointers = nullptr;
    bool clientPointers = true;
};

// Writes this system's crash report to the open file: the label, process and thread ids,
// signal number and code, fault address and a backtrace of the calling thread. Safe inside a
// signal handler (no allocation, no stdio, no locks). Nonzero when everything was written.
int writeMiniDump(pid_t processId, int file, int dumpType,
                  const miniDumpExceptionInformation* exception, const char* label);
// Prepares writeMiniDump for use inside a signal handler (loads what backtrace needs).
void prepareMiniDump();

// Linux has no COM registration: false.
bool registerComServer(bool registerFlag, const std::string& libraryPath);

// ---- message box ------------------------------------------------------------------------------
// Box types: buttons in the low four bits, icon in the next four.
constexpr uint32_t BOX_OK = 0, BOX_OK_CANCEL = 1, BOX_ABORT_RETRY_IGNORE = 2,
                   BOX_YES_NO_CANCEL = 3, BOX_YES_NO = 4, BOX_RETRY_CANCEL = 5;
constexpr uint32_t BOX_ICON_ERROR = 0x10, BOX_ICON_QUESTION = 0x20, BOX_ICON_WARNING = 0x30,
                   BOX_ICON_INFORMATION = 0x40;
// Answers.
constexpr int ANSWER_OK = 1, ANSWER_CANCEL = 2, ANSWER_ABORT = 3, ANSWER_RETRY = 4,
              ANSWER_IGNORE = 5, ANSWER_YES = 6, ANSWER_NO = 7;

// Shows a box and returns the answer (0 when it cannot be shown).
using messageBoxPresenter =
    std::function<int(windowHandle owner, const std::u16string& text, const std::u16string& caption,
                      uint32_t type)>;
// Registers the presenter (an empty function removes it). The Qt helper library registers one;
// without a presenter, as in the agent, no box is shown and the answer is 0.
void setMessageBoxPresenter(messageBoxPresenter presenter);
bool hasMessageBoxPresenter();
// A message-box filter that answers false suppresses the box: the answer is ANSWER_OK and the
// after-box hook is not called. Otherwise text and caption (null: empty) are converted with
// textToUtf16, the presenter shows the box and the after-box hook runs.
int messageBoxUtf(windowHandle owner, const char* text, const char* caption, uint32_t type);

// ---- word wrapping ------------------------------------------------------------------------------
// One line of the text that fits the width, measured with getTextExtent in the font (selected
// into the context for the measurement; null keeps the context's own). When the text holds a
// CR LF or LF CR pair every LF is removed from it first (in place). The line ends at the first
// CR or LF, or at the first blank (or the last character) whose text up to it is wider than the
// limit; it is copied to line (at most 65,535 characters). Returns where the rest of the text
// begins (after the line breaks and blanks that follow, stopping before a repeated one, so two
// breaks in a row give an empty line), or null when nothing is left.
char* wrapTextLine(char* text, int widthLimit, deviceContext* context,
                   const std::shared_ptr<const fontRecord>& font, std::string& line);

// ---- text queue -----------------------------------------------------------------------------------
constexpr int TEXT_QUEUE_CAPACITY = 1024;
using textQueueEntries = std::array<std::string, TEXT_QUEUE_CAPACITY>;
// Newest entry at index 0. False when the queue holds TEXT_QUEUE_CAPACITY entries.
bool textQueuePush(const std::string& text, textQueueEntries& entries, int& count, Lock& lock);
// Takes the oldest entry; false when the queue is empty.
bool textQueuePop(textQueueEntries& entries, int& count, Lock& lock, std::string& output);

// ---- process helpers ------------------------------------------------------------------------------
// trimWorkingSet() (core/util/platform.h) gives unused heap back to the system.
// The 32-bit monotonic millisecond tick.
uint32_t getMilliseconds();

} // namespace vq
