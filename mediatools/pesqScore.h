#pragma once
// The file entries of the speech quality measurement: raw 16-bit mono files in host byte
// order, without a header.
#include <string>

namespace vq {

// The raw score of the degraded file against the reference at 8000 or 16000 Hz; -5.0 when a
// file cannot be read, does not hold whole 16-bit samples, or the measurement cannot run
// (another rate, a signal shorter than a quarter of a second). Safe on any thread.
float pesqCompare(const std::string& referencePath, const std::string& degradedPath, int rate);

// pesqCompare under the process-wide scoring lock; -0.5 when the reference holds fewer than
// 11 bytes.
double pesqScore(const std::string& referencePath, const std::string& degradedPath, int rate);

} // namespace vq
