#include "gui/MessageBoxPrompter.h"

#include "gui/WaitCursor.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace tarvik {

QString ShownBoxTitle(const QString& title) {
    // The desktop's title bar adds the program's name to a title that does not end with it.
    const QString program = QApplication::applicationDisplayName();
    if (program.isEmpty() || title.endsWith(program))
        return title;
    return title.isEmpty() ? program : title + QStringLiteral(" \u2014 ") + program;
}

int TitleRoomOf(const QString& title) {
    const QFontMetrics titleFont(QApplication::font("QMdiSubWindowTitleBar"));
    // The title bar's icon and its buttons take this much beside the text.
    constexpr int kTitleBarFurniture = 140;
    return titleFont.horizontalAdvance(ShownBoxTitle(title)) + kTitleBarFurniture;
}

namespace {

// A message box is as wide as its text asks; a short text would cut its title.
void makeRoomForTitle(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid)
        return;
    grid->addItem(
        new QSpacerItem(TitleRoomOf(box.windowTitle()), 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
        grid->rowCount(), 0, 1, grid->columnCount());
}

} // namespace

void MessageBoxPrompter::showMessage(const std::string& text) {
    CursorPause normal;
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationDisplayName(), QString::fromStdString(text),
                    QMessageBox::Ok, parent_);
    makeRoomForTitle(box);
    box.exec();
}

bool MessageBoxPrompter::askYesNo(const std::string& text, const std::string& caption) {
    CursorPause normal;
    QMessageBox box(QMessageBox::Question, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No, parent_);
    makeRoomForTitle(box);
    return box.exec() == QMessageBox::Yes;
}

} // namespace tarvik
