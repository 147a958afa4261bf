#pragma once
// Registry values and a few system helpers. The registry is a key-value file of the user,
// "~/.config/Velotra Quillmar/registry.conf", rewritten atomically on every change. Key paths
// use '\' between their parts; key and value names compare without regard to ASCII letter case.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vq {

using RegistryRoot = uint32_t;
constexpr RegistryRoot REGISTRY_CLASSES_ROOT = 0x80000000u;
constexpr RegistryRoot REGISTRY_CURRENT_USER = 0x80000001u;
constexpr RegistryRoot REGISTRY_LOCAL_MACHINE = 0x80000002u;

constexpr uint32_t REGISTRY_TEXT = 1;
constexpr uint32_t REGISTRY_BINARY = 3;
constexpr uint32_t REGISTRY_DWORD = 4;

constexpr size_t REGISTRY_DATA_MAX = 1024;

// The file that holds the values; another path may be set (an empty path restores the default).
std::string registryFilePath();
void setRegistryFilePath(const std::string& path);

// Clears the first output byte, then copies the value's data when the value exists and fits the
// buffer; stores its length and type when asked.
bool readRegistryValue(const std::string& subKey, const std::string& valueName, void* output,
                       size_t outputSize, RegistryRoot root, uint32_t* length = nullptr,
                       uint32_t* type = nullptr);
// Name of the value at that index of the key.
bool enumRegistryValueName(uint32_t index, RegistryRoot root, const std::string& subKey,
                           std::string& name);
// Deletes a key with its values; a key that has sub-keys is not deleted.
bool deleteRegistryKey(const std::string& subKey, RegistryRoot root);
// Without the create flag only a value that can already be read is written. With it the key
// (and its parents) are created when missing. At most REGISTRY_DATA_MAX bytes.
bool writeRegistryValue(const std::string& subKey, const std::string& valueName, uint32_t type,
                        const void* data, size_t length, RegistryRoot root, bool create);
// Writes only over an existing 32-bit number value.
bool updateRegistryDword(const std::string& subKey, const std::string& valueName, uint32_t value,
                         RegistryRoot root);

// Low 32 bits of the high-resolution clock (nanoseconds): a cheap varying number.
uint32_t getPerformanceCount();
// "Error [%X]: %s" with errno and its message.
std::string& formatLastError(std::string& output);
// Starts the mail program registered as the default value of "mailto\shell\open\command" under
// the classes root, with the address in place of "%1" (any '%' and digit). No shell is involved:
// blanks outside double quotes separate the arguments. False when nothing is registered or the
// program cannot be started.
bool openMailClient(const std::string& address);
// Waits the given time in 100 steps (there is no window message queue to serve).
void pumpMessages(int milliseconds);
// The n-th readable value of that name under "SOFTWARE\Mozilla\<product>\Extensions".
bool findMozillaExtensionValue(std::string& output, int n, const std::string& valueName);
// The systems these tests name are all older than every system this program runs on.
bool isWindowsVersionAtLeast(bool vista);
bool isWindows7OrLater();

} // namespace vq
