#pragma once
// The main window's project: every change of the entry lists reaches the Project Explorer tree.
#include "controller/vyxProject.h"

namespace vq {

class MainWindow;

class localProject : public vyxProject {
public:
    explicit localProject(MainWindow* window) : window(window) {}

    bool scriptAdded(const std::string& file, const std::string& entry, const std::string& configuration,
                     int32_t priority, uint8_t enabled, uint8_t open) override;
    bool configurationAdded(const std::string& name, const std::string& file, const std::string& agentAddress,
                            uint8_t open) override;
    void cleared() override;
    void scriptRemoved(const std::string& file) override;
    void configurationRemoved(const std::string& name, const std::string& file,
                              const std::string& agentAddress) override;

private:
    MainWindow* window;
};

} // namespace vq
