#pragma once
// What the element classes share for their actions and for reading each other: the four forms
// of an action operation with their flag rules, the table of the action words each class
// registers (and when), the table of the plain query operations behind those words, and the
// codec names an rtp element offers for its codec list.
#include "elements/clientIf.h"

#include <functional>
#include <string>
#include <vector>

namespace vq {

class networkElement;

// How an operation turns the reply of its query into its result and its run-time flag.
//   start: flag := success; returns the flag.
//   stop:  flag := failure (a stop the agent did not confirm stays offered); returns success.
//   plain: returns success; no flag.
//   fixed: returns success; no flag (the words whose outcome the agent's layer does not report
//          beyond the reply: a failed reply still counts as failed, so the editor warns).
// Success: the query's reply text is not empty (not for a negative reply, a time-out, a link
// that is down, an abort, or a reply callback).
enum class actionForm { start, stop, plain, fixed };

// Sends "query" with the words (the action word, then its arguments, each quoted apart) through
// the element, abortable false, and applies the form; the flag is read only by start and stop
// forms and may be null for the others.
bool runActionForm(networkElement& element, actionForm form, const std::vector<std::string>& words, bool* flag,
                   replyCallback callback);
bool startForm(networkElement& element, const std::vector<std::string>& words, bool& flag, replyCallback callback);
bool stopForm(networkElement& element, const std::vector<std::string>& words, bool& flag, replyCallback callback);
bool plainForm(networkElement& element, const std::vector<std::string>& words, replyCallback callback);
bool fixedForm(networkElement& element, const std::vector<std::string>& words, replyCallback callback);
// The audio element's form: sets one run-time parameter (no reply callback), sets the flag to
// the given state whatever the set answered, and returns true.
bool parameterForm(networkElement& element, const std::string& name, const std::string& value, bool& flag,
                   bool state);

// When a class appends its words to its action list (after the common actions).
enum class actionMoment {
    construction,         // once, in the constructor
    constructionAndStop,  // in the constructor and at every stop, the list first reset
    menuRefresh,          // each time the editor is about to open the element's menu
    sessionEvent,         // per session, from the class's event handlers ("<word> [<session>]")
};

struct actionRegistration {
    std::string className;   // "ethernetElement"; a row may serve its subclasses
    actionMoment moment;
    std::vector<std::string> words;   // in menu order
};

// Every class's registration rows.
const std::vector<actionRegistration>& actionRegistrations();
// The words of the class at that moment, in order; empty when it registers none then.
std::vector<std::string> actionWordsOf(const std::string& className, actionMoment moment = actionMoment::construction);

// Appends to the element's action list each word of the class at that moment, with the handler
// the class gives for the word; a word for which it gives none is skipped. The number appended.
using actionHandler = std::function<bool(networkElement*)>;
size_t appendActionWords(networkElement& element, const std::string& className, actionMoment moment,
                         const std::function<actionHandler(const std::string& word)>& handlerFor);

// One query operation behind an action word whose action text is fixed.
struct actionOperation {
    std::string className;
    std::string word;
    std::vector<std::string> text;   // the action word and its fixed arguments
    actionForm form;
};
const std::vector<actionOperation>& actionOperations();
// The operation of that class and word; null when the table has none.
const actionOperation* findActionOperation(const std::string& className, const std::string& word);
// Runs that operation with the class's flag (null for plain and fixed forms); false when the
// table has no such operation.
bool runActionOperation(networkElement& element, const std::string& className, const std::string& word, bool* flag,
                        replyCallback callback);

// What an element with a codec list offers the elements that read it (the rtp element: the sip
// validator reads the list, the command-file loader appends to it). Changes through the
// reference change the element.
class codecListOwner {
public:
    virtual ~codecListOwner() = default;
    virtual std::vector<std::string>& getCodecList() = 0;
};

// The codec names an rtp element offers (new lists each time): 26 audio, 8 video.
std::vector<std::string> audioCodecNames();
std::vector<std::string> videoCodecNames();
// The names of the media type's list (0 audio, 1 video; none for other values), in list order,
// whose presence in the assigned list equals `assigned`; compared exactly, case included.
std::vector<std::string> codecChoices(int32_t mediaType, const std::vector<std::string>& assignedCodecs, bool assigned);

} // namespace vq
