#pragma once
// The example projects and the certificate files of the home folder, as relative paths.
#include <string>
#include <vector>

namespace vq {

// The 49 folders, parents before their children.
const std::vector<std::string>& exampleFolders();
// The 163 files: the projects, configurations, scripts and media of the examples (Qt resources
// under ":/" and the same path) and the certificate files made at first start.
const std::vector<std::string>& exampleFiles();

} // namespace vq
