#pragma once
// The parts of the software update that need no window: the order of version texts, the
// signature check of a downloaded package against the configured public key, the launcher path
// file, and the installation of an inflated package over the launcher.
#include "core/util/productVersion.h"

#include <string>

namespace vq {

// The running program's version.
inline constexpr const char* PROGRAM_VERSION = productVersionText;

// Orders version texts such as "1.00b2134k": runs of digits compare as numbers, other runs as
// text, piece by piece; a text that ends first is the older. Negative, 0 or positive as a < b,
// a == b or a > b.
int compareVersions(const std::string& a, const std::string& b);

// True when the signature file holds a valid signature (SHA-256, as "openssl dgst -sha256 -sign"
// writes it) of the data file under the public key in the PEM file. Every failure (a missing or
// unreadable file, a key that does not load, a wrong signature) is false.
bool verifyFileSignature(const std::string& dataPath, const std::string& signaturePath,
                         const std::string& publicKeyPemPath);

// The launcher's file from "path.vq" in the private temporary folder: at most 1023 bytes,
// without double quotes and without the blanks and line ends around it. Empty when the file
// cannot be read.
std::string readLauncherPath(const std::string& pathFile);

// Inflates the zlib stream of the package into a new file beside the launcher and renames it
// over the launcher only when the whole stream inflated; the launcher keeps its permissions.
// False (nothing replaced) on any failure.
bool installPackage(const std::string& packagePath, const std::string& launcherPath);

} // namespace vq
