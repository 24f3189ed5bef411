// The window's prompter: real message boxes, answered by a timer as a person would click them.
#include "gui/MessageBoxPrompter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <string>

namespace tarvik::test {
namespace {

// Filled by the timer below when it catches a box; the width lets a test compare the box against
// the room its title needs.
struct SeenBox {
    std::string title;
    std::string text;
    int width = 0;
};

// Clicks `button` on the next message box that opens and tells what the box showed.
void answerNextBox(QMessageBox::StandardButton button, SeenBox& seen) {
    // The box is modal, so the prompter call blocks; only a timer on the event loop the box runs
    // can answer it. It polls every 10 ms until a box shows up.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, button, &seen] {
        // Before the box opens, the active modal widget is null or not a message box; the cast
        // then yields null and this tick just waits.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        // The caller's SeenBox is captured by reference and filled before the click, so it is
        // complete by the time the prompter call returns.
        seen = {box->windowTitle().toStdString(), box->text().toStdString(), box->width()};
        box->button(button)->click();
        // Stopping first keeps a pending tick from clicking a later box; the parentless timer then
        // deletes itself.
        poll->stop();
        poll->deleteLater();
    });
    poll->start(10);
}

TEST(MessageBoxPrompterTest, AQuestionsBoxBearsItsCaptionAndGivesTheAnswer) {
    const struct {
        QMessageBox::StandardButton click;
        bool answer;
    } cases[] = {{QMessageBox::Yes, true}, {QMessageBox::No, false}};
    MessageBoxPrompter prompter(nullptr);
    // Each case arms a fresh timer before the blocking askYesNo, so Yes must yield true and No
    // false.
    for (const auto& c : cases) {
        SeenBox seen;
        answerNextBox(c.click, seen);
        EXPECT_EQ(prompter.askYesNo("Shall we?", "Encode Prompt"), c.answer);
        EXPECT_EQ(seen.title, "Encode Prompt");
        EXPECT_EQ(seen.text, "Shall we?");
    }
}

TEST(MessageBoxPrompterTest, AMessagesBoxBearsTheProgramsName) {
    const QString before = QApplication::applicationDisplayName();
    // Changed for this test only and restored at the end; the EXPECTs do not stop the test, so the
    // restore always runs.
    QApplication::setApplicationDisplayName("Tarvik Newsgroup Client v.1.0.0");
    MessageBoxPrompter prompter(nullptr);
    SeenBox seen;
    answerNextBox(QMessageBox::Ok, seen);
    prompter.showMessage("Import Failed!");
    EXPECT_EQ(seen.title, "Tarvik Newsgroup Client v.1.0.0");
    EXPECT_EQ(seen.text, "Import Failed!");
    QApplication::setApplicationDisplayName(before);
}

// A short text made a box too narrow for its title, which the title bar then cut.
TEST(MessageBoxPrompterTest, ABoxIsWideEnoughForItsTitle) {
    const QString before = QApplication::applicationDisplayName();
    QApplication::setApplicationDisplayName("Tarvik Newsgroup Client v.1.0.0");
    MessageBoxPrompter prompter(nullptr);
    SeenBox message;
    answerNextBox(QMessageBox::Ok, message);
    prompter.showMessage("Done!");
    EXPECT_GE(message.width, TitleRoomOf(QString::fromStdString(message.title)));
    SeenBox question;
    answerNextBox(QMessageBox::No, question);
    prompter.askYesNo("Now?", "Latest Version Prompt");
    // The title the box shows joins the caption and the program's display name.
    EXPECT_EQ(ShownBoxTitle("Latest Version Prompt").toStdString(),
              "Latest Version Prompt \u2014 Tarvik Newsgroup Client v.1.0.0");
    EXPECT_GE(question.width, TitleRoomOf(QString::fromStdString(question.title)));
    QApplication::setApplicationDisplayName(before);
}

} // namespace
} // namespace tarvik::test
