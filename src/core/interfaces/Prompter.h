// What the engine asks of a person: plain messages and yes/no questions. The window answers with
// message boxes; the command-line tool and the tests answer in their own way.
#pragma once

#include <string>

namespace tarvik {

class Prompter {
public:
    virtual ~Prompter() = default;
    virtual void showMessage(const std::string& text) = 0;
    // `caption` names the question where it is shown apart from its text (a message box's title).
    virtual bool askYesNo(const std::string& text, const std::string& caption) = 0;
};

// The one-line status text of an area of the window.
class StatusLine {
public:
    virtual ~StatusLine() = default;
    virtual void setStatusText(const std::string& text) = 0;
};

} // namespace tarvik
