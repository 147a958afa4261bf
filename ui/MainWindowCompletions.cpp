// The script engines' completion entries and the words handed to every script run.
#include "controller/client.h"
#include "controller/coordinator.h"
#include "controller/scriptEngineIf.h"
#include "elements/networkElement.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/localMonitor.h"

namespace vq {

namespace {

// Every engine of the window's coordinator, each held while fn runs.
template <typename Fn>
void forEachEngine(MainWindow* window, Fn fn) {
    localMonitor* monitor = window->getMonitor();
    if (!monitor) return;
    auto owner = monitor->getCoordinator();
    if (!owner) return;
    for (int i = 0; i < coordinator::engineCount; ++i)
        if (auto engine = owner->getScriptEngine(i)) fn(*engine);
}

std::string qualifiedName(client* link, networkElement* element) {
    return link->getAgentName() + "_" + element->getRawName();
}

} // namespace

void MainWindow::addCompletionEntryAll(const std::string& name, const std::string& help) {
    forEachEngine(this, [&](scriptEngineIf& e) { e.addCompletionEntry(name, help); });
}

void MainWindow::removeCompletionEntryAll(const std::string& name) {
    forEachEngine(this, [&](scriptEngineIf& e) { e.removeCompletionEntry(name); });
}

void MainWindow::addElementCompletions(networkElement* element) {
    if (!element) return;
    const std::string& type = element->getTypeKey();
    addCompletionEntryAll(element->getRawName(), type);
    auto* link = dynamic_cast<client*>(element->getClient());
    if (link) addCompletionEntryAll(qualifiedName(link, element), type);
    if (!element->getAlias().empty()) addCompletionEntryAll(element->getAlias(), type);
}

void MainWindow::removeElementCompletions(client* link, networkElement* element) {
    if (!element) return;
    // From every engine, as they were added: stale names would stay coloured and offered.
    removeCompletionEntryAll(element->getRawName());
    if (link) removeCompletionEntryAll(qualifiedName(link, element));
}

void MainWindow::addConfigurationWords(AgentClient* window) {
    if (!window) return;
    std::vector<networkElement*> elements;
    for (ShapeItem* box : window->boxes())
        if (box && box->getElement()) elements.push_back(box->getElement());
    addConfigurationWords(elements);
}

void MainWindow::addConfigurationWords(const std::vector<networkElement*>& elements) {
    std::lock_guard hold(wordsLock);
    for (networkElement* element : elements) {
        if (!element) continue;
        const QString name = QString::fromStdString(element->getRawName());
        if (!scriptWords.contains(name)) {
            scriptWords << name;
            if (!element->getAlias().empty()) scriptWords << QString::fromStdString(element->getAlias());
        }
        if (auto* link = dynamic_cast<client*>(element->getClient())) {
            const QString qualified = QString::fromStdString(qualifiedName(link, element));
            if (!scriptWords.contains(qualified)) scriptWords << qualified;
        }
    }
}

void MainWindow::addScriptWord(const QString& word) {
    std::lock_guard hold(wordsLock);
    if (!scriptWords.contains(word)) scriptWords << word;
}

QStringList MainWindow::getScriptWords() {
    std::lock_guard hold(wordsLock);
    return scriptWords;
}

// ---- the links' hooks ----------------------------------------------------------------------------------

void localMonitor::nameAdded(client*, const std::string& alias, const std::string& typeKey) {
    if (window) window->addCompletionEntryAll(alias, typeKey);
}

void localMonitor::nameRemoved(client*, const std::string& name) {
    if (window) window->removeCompletionEntryAll(name);
}

void localMonitor::elementAdded(client*, networkElement* element) {
    if (window) window->addElementCompletions(element);
}

void localMonitor::elementRemoved(client* link, networkElement* element) {
    if (window) window->removeElementCompletions(link, element);
}

} // namespace vq
