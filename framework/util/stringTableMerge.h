#pragma once
// The merge tool of the translation string tables: entries open with a line beginning
// "<string id=" and close with a line beginning "</string".
#include <string>

namespace vq {

// Copies the base table to the output, each line ended with CR LF. After the opening line of an
// entry it inserts the first line of the same entry in the second table (opening lines equal
// without regard to case) that contains the text (without regard to case). The output replaces
// an older file only once it is complete. Always false.
bool mergeStringTable(const std::string& basePath, const std::string& secondPath, const std::string& outputPath,
                      const std::string& text);

} // namespace vq
