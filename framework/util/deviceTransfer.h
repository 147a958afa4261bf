#pragma once
// Handheld-device file transfer over the Windows CE remote API. The wrappers load the remote
// API library ("rapi.dll" in the system folder) by name at every call; Linux has no such
// library, so each wrapper answers RAPI_MISSING and every transfer operation fails at the
// connection. A test may put a table of entry points in place of the library.
#include <cstdint>
#include <string>

namespace vq {

constexpr int32_t RAPI_MISSING = -200;
constexpr intptr_t RAPI_INVALID_HANDLE = -1;
// HRESULT_FROM_WIN32(ERROR_TIMEOUT).
constexpr int32_t RAPI_CONNECT_TIMEOUT = int32_t(0x800705B4u);

// Access, sharing, creation and attribute values of rapiCreateFile.
constexpr uint32_t RAPI_GENERIC_READ = 0x80000000u, RAPI_GENERIC_WRITE = 0x40000000u;
constexpr uint32_t RAPI_FILE_SHARE_READ = 1, RAPI_FILE_SHARE_WRITE = 2;
constexpr uint32_t RAPI_CREATE_ALWAYS = 2, RAPI_OPEN_EXISTING = 3;
constexpr uint32_t RAPI_FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t RAPI_FIND_NAMES_ONLY = 128;

// The connection record: the caller sets size to 12; the library fills the event (a descriptor
// that becomes readable when the connection is made) and the result.
struct rapiInitRecord {
    uint32_t size = 12;
    int event = -1;
    int32_t result = 0;
};

// The system-information record.
struct rapiSystemInfo {
    uint16_t processorArchitecture = 0, reserved = 0;
    uint32_t pageSize = 0;
    uint32_t minimumApplicationAddress = 0, maximumApplicationAddress = 0;
    uint32_t activeProcessorMask = 0, numberOfProcessors = 0, processorType = 0;
    uint32_t allocationGranularity = 0;
    uint16_t processorLevel = 0, processorRevision = 0;
};

struct rapiFindData; // the library's file records, never looked into here

// The library's entry points. A test installs a table with setRapiEntryPoints; the program
// ships none.
struct rapiEntryPoints {
    int32_t (*CeRapiInitEx)(rapiInitRecord* init) = nullptr;
    int32_t (*CeRapiUninit)() = nullptr;
    void (*CeGetSystemInfo)(rapiSystemInfo* info) = nullptr;
    int32_t (*CeGetDesktopDeviceCaps)(int32_t index) = nullptr;
    int32_t (*CeFindAllFiles)(const char16_t* pattern, uint32_t flags, uint32_t* count,
                              rapiFindData** found) = nullptr;
    intptr_t (*CeCreateFile)(const char16_t* path, uint32_t access, uint32_t shareMode,
                             void* security, uint32_t creation, uint32_t flags, intptr_t templateFile) = nullptr;
    int32_t (*CeCreateDirectory)(const char16_t* path, void* security) = nullptr;
    int32_t (*CeCloseHandle)(intptr_t handle) = nullptr;
    int32_t (*CeWriteFile)(intptr_t handle, const void* data, uint32_t count, uint32_t* written,
                           void* overlapped) = nullptr;
    int32_t (*CeReadFile)(intptr_t handle, void* buffer, uint32_t count, uint32_t* read,
                          void* overlapped) = nullptr;
    int32_t (*CeDeleteFile)(const char16_t* path) = nullptr;
    uint32_t (*CeGetFileSize)(intptr_t handle, uint32_t* high) = nullptr;
    int32_t (*CeRemoveDirectory)(const char16_t* path) = nullptr;
};
// Null restores loading the library.
void setRapiEntryPoints(const rapiEntryPoints* table);

// ---- wrappers: the entry point's result, or RAPI_MISSING when the library or the entry is
// missing (rapiGetSystemInfo then leaves the record untouched) ----
int32_t rapiInitEx(rapiInitRecord* init);
int32_t rapiUninit();
void rapiGetSystemInfo(rapiSystemInfo* info);
int32_t rapiGetDesktopDeviceCaps(int32_t index);
int32_t rapiFindAllFiles(const char16_t* pattern, uint32_t flags, uint32_t* count, rapiFindData** found);
intptr_t rapiCreateFile(const char16_t* path, uint32_t access, uint32_t shareMode, void* security,
                        uint32_t creation, uint32_t flags, intptr_t templateFile);
int32_t rapiCreateDirectory(const char16_t* path, void* security);
int32_t rapiCloseHandle(intptr_t handle);
int32_t rapiWriteFile(intptr_t handle, const void* data, uint32_t count, uint32_t* written, void* overlapped);
int32_t rapiReadFile(intptr_t handle, void* buffer, uint32_t count, uint32_t* read, void* overlapped);
int32_t rapiDeleteFile(const char16_t* path);
uint32_t rapiGetFileSize(intptr_t handle, uint32_t* high);
int32_t rapiRemoveDirectory(const char16_t* path);

// ---- transfer operations: each connects (5000 ms) and disconnects again ----
// Progress callbacks get whole percentages 0..100; a nonzero answer cancels a copy to the device.
using rapiProgress = int (*)(int percent);

// 0 connected; a negative result of the connection start; RAPI_CONNECT_TIMEOUT when its event
// did not fire in time; the system error otherwise. A failed wait disconnects again.
int32_t rapiConnect(int timeoutMs);
// True when the local file could be read (a cancelled copy leaves a partial device file and is
// still true); false when no connection or the device file cannot be created.
bool rapiCopyToDevice(const std::string& localPath, const std::string& devicePath, rapiProgress progress);
// Replaces the local file only when the whole device file arrived (an earlier file stays
// otherwise). False when no connection, the device file cannot be opened or the copy did not
// complete.
bool rapiCopyFromDevice(const std::string& devicePath, const std::string& localPath, rapiProgress progress);
// Writes the text as "<length + 2>#\"<text>\"" (no line break) to the device file.
bool rapiWriteTextFile(const std::string& devicePath, const std::string& text);
bool rapiCreateDirectory(const std::string& devicePath);
bool rapiRemoveDirectory(const std::string& devicePath);
bool rapiDeleteFile(const std::string& devicePath);
bool rapiFindAllFiles(const std::string& pattern);
bool rapiGetSystemInfo(rapiSystemInfo& info);
// The capability value, 0 when no connection.
int32_t rapiGetDeviceCaps(int32_t index);

} // namespace vq
