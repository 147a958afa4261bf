#pragma once
// Crash reporting of the agent and the controller.
//
// A fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) runs a handler on an alternate
// signal stack that writes the crash report "Velotra Quillmar<t>.dmp" (t: the calendar second of
// the crash) into the private temporary folder and its kept copy into the profile folder, both
// mode 0600, then lets the signal end the process as it would have. The handler is
// async-signal-safe and the report holds no process memory: label, signal, code, fault address,
// thread and a backtrace. The installing thread and every thread started afterwards through
// localThread or UniThread have an alternate stack, so a thread that overflows its own stack
// still leaves a report.
//
// The next start of a program that installs the reporter compresses each report it finds to
// "Velotra Quillmar<n>.dz" in the temporary folder (one zlib stream) and deletes the report.
// When a support address is set (HKCU "Software\Velotra Quillmar\Support" "Address", empty by
// default) it asks whether to send a defect report and, on Yes, mails the report text with the
// compressed file to that address. Without an address nothing is asked or sent; the files stay.
#include "core/util/productVersion.h"
#include "framework/util/desktopServices.h"

#include <cstdint>
#include <string>

namespace vq {

inline constexpr const char* CRASH_PRODUCT_NAME = productNameText;
inline constexpr const char* CRASH_PRODUCT_VERSION = productVersionText;
inline constexpr const char* CRASH_COMPANY_NAME = "Harlowmede";
inline constexpr const char* SUPPORT_SETTINGS_KEY = "Software\\Velotra Quillmar\\Support";

// Installs the handler for the process with the label ("Agent", "Controller"; at most 63
// characters). The first installation in a process also deals with the reports an earlier run
// left (processCrashReports). Installing again replaces the label and the folders.
void installCrashReporter(const char* label);
// Restores the signal actions that were in place before installCrashReporter.
void removeCrashReporter();
bool crashReporterInstalled();

// Writes the report files for the exception (signal context safe). 1: the process is to end.
int reportCrash(const char* label, const exceptionPointers* exception);

// The next-start steps for every report in the private temporary folder; the label is used when
// a report names none. Returns the number of reports dealt with.
int processCrashReports(const std::string& label);

// What the next start takes from a report: the label its header names (the fallback label when
// it names none that can be shown) and the signal, code and fault address of its header lines.
struct crashReportHeader {
    std::string label;
    exceptionRecord record;
};
crashReportHeader readCrashReportHeader(const std::string& header, const std::string& fallbackLabel);
// True for a report's file name ("Velotra Quillmar<t>.dmp"), with its crash time t.
bool isCrashReportName(const std::string& name, uint32_t& crashTime);

// The report text of the mail (lines end with CR LF): product line, one block per exception
// record of the chain (outer first), computer and user name, address, version and system info.
std::string crashReportText(const exceptionRecord* chain);

// The name the compressed report is shown under: "Velotra_Quillmar_<t in lower-case hex>.dz".
std::string crashAttachmentName(uint32_t crashTime);

} // namespace vq
