#include "gui/MessageBoxPrompter.h"

#include "gui/WaitCursor.h"

#include <QApplication>
#include <QMessageBox>

namespace tarvik {

void MessageBoxPrompter::showMessage(const std::string& text) {
    CursorPause normal;
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationDisplayName(), QString::fromStdString(text),
                    QMessageBox::Ok, parent_);
    box.exec();
}

bool MessageBoxPrompter::askYesNo(const std::string& text, const std::string& caption) {
    CursorPause normal;
    return QMessageBox::question(parent_, QString::fromStdString(caption), QString::fromStdString(text),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

} // namespace tarvik
