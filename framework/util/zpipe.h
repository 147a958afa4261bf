#pragma once
// Whole-file zlib streams (RFC 1950).
#include <string>

namespace vq {

// Mode 0 compresses the input file into the output file as one zlib stream at the default
// level; mode 1 inflates the input's zlib stream into the output. Returns 0 on success, -1 when
// a file cannot be opened, read or written, otherwise a negative zlib status (Z_DATA_ERROR for a
// damaged or truncated stream, Z_STREAM_ERROR for an unknown mode).
int zpipeFile(int mode, const std::string& input, const std::string& output);

} // namespace vq
