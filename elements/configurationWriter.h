#pragma once
// Writes the blocks of a configuration file (".cfg"), the form that configurationReader.h reads:
// one block per layer box with its record line, its group, its type, its parameter lines and,
// when the element keeps its dynamic configuration, the run-time listing after "--------".
#include <string>

namespace vq {

class networkElement;

// Appends the block of one box: its record line (line feed included), its group name and the
// element's type, parameters and (with "Save_Dynamic_Config" on and a listing kept) its
// run-time listing. Lines end with a single line feed.
void appendConfigurationBlock(std::string& out, const std::string& recordLine, const std::string& group,
                              networkElement* element);

} // namespace vq
