#include "mediatools/ghostscriptBinding.h"

#include "framework/util/libraryLoader.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace vq {

namespace {

// The interpreter interface as the library exports it.
using newInstanceEntry = int (*)(void** instance, void* callerHandle);
using deleteInstanceEntry = void (*)(void* instance);
using initWithArgsEntry = int (*)(void* instance, int count, char** arguments);
using exitEntry = int (*)(void* instance);
using outputEntry = int (*)(void* callerHandle, const char* text, int length);
using inputEntry = int (*)(void* callerHandle, char* buffer, int length);
using setStdioEntry = int (*)(void* instance, inputEntry in, outputEntry out, outputEntry err);

// The interpreter's answer when a batch run has executed "quit".
constexpr int kQuit = -101;

int noInput(void*, char*, int) { return 0; }
int dropOutput(void*, const char*, int length) { return length; }

template <typename F> F entryOf(moduleHandle module, const char* name)
{
    return reinterpret_cast<F>(getLibraryEntry(module, name));
}

} // namespace

bool ghostscriptRun(const std::vector<std::string>& arguments)
{
    moduleHandle module = loadLibrary("gsdll32.dll");
    if (!module)
        return false;
    const auto newInstance = entryOf<newInstanceEntry>(module, "gsapi_new_instance");
    const auto deleteInstance = entryOf<deleteInstanceEntry>(module, "gsapi_delete_instance");
    const auto initWithArgs = entryOf<initWithArgsEntry>(module, "gsapi_init_with_args");
    const auto exitInstance = entryOf<exitEntry>(module, "gsapi_exit");
    const auto setStdio = entryOf<setStdioEntry>(module, "gsapi_set_stdio");
    bool rendered = false;
    void* instance = nullptr;
    if (newInstance && deleteInstance && initWithArgs && exitInstance && newInstance(&instance, nullptr) == 0) {
        // The agent's own output must not carry the interpreter's messages.
        if (setStdio)
            setStdio(instance, noInput, dropOutput, dropOutput);
        std::vector<std::string> copies = arguments;
        std::vector<char*> vector;
        for (std::string& a : copies)
            vector.push_back(a.data());
        vector.push_back(nullptr);
        const int initialised = initWithArgs(instance, int(copies.size()), vector.data());
        // Every instance is ended and then deleted, whatever the run answered.
        const int ended = exitInstance(instance);
        rendered = (initialised == 0 || initialised == kQuit) && (ended == 0 || ended == kQuit);
        deleteInstance(instance);
    }
    freeLibrary(module);
    return rendered;
}

bool ghostscriptToFaxTiff(const std::string& document, const std::string& tiffPath, int dotsPerInch,
                          FaxProgress progress, void* user, FaxCallback start, FaxCallback end)
{
    static std::mutex oneAtATime;
    std::lock_guard<std::mutex> hold(oneAtATime);
    std::atomic<bool> running{true};
    std::thread worker;
    try {
        worker = std::thread([&] {
            if (start)
                start();
            // An A4 page rendered at 200 dots per inch is 1653 pixels wide; fax pages are 1728, so
            // the rendering is widened to that (white on the right).
            ghostscriptRun({"null", "-r" + std::to_string(dotsPerInch), "-dNOPAUSE", "-dNOPAGEPROMPT", "-dBATCH",
                            "-sDEVICE=tiffg3", "-dAdjustWidth=1728", "-sOutputFile=" + tiffPath, "-sPAPERSIZE=a4",
                            document});
            if (end)
                end();
            running = false;
        });
    } catch (...) {
        return false;
    }
    int percent = 0;
    while (running) {
        if (progress)
            progress(percent, user);
        percent = percent >= 100 ? 0 : percent + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    worker.join();
    return true;
}

} // namespace vq
