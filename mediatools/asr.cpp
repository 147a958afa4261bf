#include "mediatools/asr.h"

#include "core/util/platform.h"
#include "core/util/safePath.h"
#include "emulation/parameterText.h"
#include "mediatools/speechEngine.h"

namespace vq {

namespace {

std::mutex& recognitionLock() {
    static std::mutex lock;
    return lock;
}

} // namespace

asr::asr() : recorder("asr") {}

std::string asr::getText() {
    std::lock_guard g(textLock);
    return text;
}

bool asr::set(const std::string& key, const std::string& value) {
    bool failed = false;
    protocol* instance = checkAccessId(failed, false, std::string());
    if (failed) return false;
    if (instance && instance != this) return instance->set(key, value);
    return recorder::set(key, value);
}

std::string asr::get() {
    std::string listing = protocol::get();
    if (listing.empty()) return listing;
    std::lock_guard g(textLock);
    return listing + "\nread " + getId() + " Text " + quotedValue(text) + "\n";
}

bool asr::query(const std::vector<std::string>& words, std::string& result) {
    if (recorder::query(words, result)) return true;
    if (words.size() != 1 || words[0] != "Recognize") return false;
    recognize();
    result = "recognizing";
    return true;
}

void asr::recognize() {
    {
        std::lock_guard g(recognitionLock());
        // A bare name is a file of the private temporary folder; paths lead only into it or
        // the home folder.
        std::string path, error, recognised;
        const std::string name = getFilename();
        if (name.empty() || !resolveSafePath(name, path, error, privateTempFolder())) {
            log(3, "%s: %s", "asr::recognize", error.empty() ? "no file" : error.c_str());
        } else if (sapiRecognizeFile(path, recognised)) {
            {
                std::lock_guard t(textLock);
                text = recognised;
            }
            event("%s:%s\n", "recognized", recognised.c_str());
        } else {
            log(3, "%s: nothing recognised in %s", "asr::recognize", path.c_str());
        }
    }
    event("%s\n", "finished");
}

protocol* asr::clone() {
    auto* twin = new asr();
    copySettingsTo(*twin);
    return twin;
}

} // namespace vq
