// Messages and yes/no questions of the engine shown as message boxes over the main window; a
// message's box bears the program's name, a question's box its own caption.
#pragma once

#include "core/interfaces/Prompter.h"

#include <QString>

class QWidget;

namespace tarvik {

// The title as the desktop's title bar shows it, and the width a box needs to show it whole.
QString ShownBoxTitle(const QString& title);
int TitleRoomOf(const QString& title);

class MessageBoxPrompter : public Prompter {
public:
    explicit MessageBoxPrompter(QWidget* parent) : parent_(parent) {}
    void showMessage(const std::string& text) override;
    bool askYesNo(const std::string& text, const std::string& caption) override;

private:
    QWidget* parent_;
};

} // namespace tarvik
