// What the NZB tests put in place of the person and of the window: a prompter with scripted
// answers that keeps every text it was shown, and a status line that keeps its texts.
#pragma once

#include "core/interfaces/LoginCheck.h"
#include "core/interfaces/ManagerHold.h"
#include "core/interfaces/Prompter.h"
#include "support/TempDir.h"

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvik::test {

class ScriptedPrompter : public Prompter {
public:
    // Answers the questions in order; a question past the script is answered no.
    explicit ScriptedPrompter(std::deque<bool> answers = {}) : answers_(std::move(answers)) {}

    void showMessage(const std::string& text) override { messages.push_back(text); }
    bool askYesNo(const std::string& text, const std::string& caption) override {
        questions.push_back(text);
        captions.push_back(caption);
        if (answers_.empty())
            return false;
        bool answer = answers_.front();
        answers_.pop_front();
        return answer;
    }

    std::vector<std::string> messages;
    std::vector<std::string> questions;
    std::vector<std::string> captions;

private:
    std::deque<bool> answers_;
};

class RecordingStatusLine : public StatusLine {
public:
    void setStatusText(const std::string& text) override { texts.push_back(text); }
    std::vector<std::string> texts;
};

class FixedLoginCheck : public LoginCheck {
public:
    explicit FixedLoginCheck(bool accepted) : accepted_(accepted) {}
    bool CheckLogin() override {
        ++calls;
        return accepted_;
    }
    int calls = 0;

private:
    bool accepted_;
};

// Stands in for the download manager, which keeps only whether it is held; the log shows the
// order of holds and releases.
class RecordingManagerHold : public ManagerHold {
public:
    void Hold() override {
        held = true;
        log.push_back("hold");
    }
    void Release() override {
        held = false;
        log.push_back("release");
    }
    bool IsHeld() const override { return held; }

    bool held = false;
    std::vector<std::string> log;
};

inline std::filesystem::path FixturePath(const std::string& name) {
    return std::filesystem::path(TARVIK_SOURCE_DIR) / "tests" / "nzb" / "data" / name;
}

// Copies a fixture into `folder` and returns the copy's path.
inline std::filesystem::path CopyFixture(const TempDir& folder, const std::string& name) {
    auto target = folder / name;
    std::filesystem::copy_file(FixturePath(name), target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

} // namespace tarvik::test
