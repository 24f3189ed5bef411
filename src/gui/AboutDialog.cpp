/*
 * Builds the About box as a centred label in a padded vertical layout. Shows it modally after
 * sizing it and centring its frame on the parent's screen, or on the primary screen when there is
 * no parent or the parent has no screen.
 */
#include "gui/AboutDialog.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace tarvik {

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("AboutDialog"));
    setWindowTitle(QStringLiteral("About Tarvik"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 24, 32, 24);
    auto* label = new QLabel(QString::fromUtf8(kAboutText), this);
    label->setObjectName(QStringLiteral("Label1"));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    // A fixed dialog border: the box cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void ShowAboutBox(QWidget* parent) {
    AboutDialog box(parent);
    // Sized first, so that the frame geometry used for centring already has the final size.
    box.adjustSize();
    // With no screen at all, the box stays wherever Qt places it.
    const QScreen* screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        QRect place = box.frameGeometry();
        place.moveCenter(screen->availableGeometry().center());
        box.move(place.topLeft());
    }
    box.exec();
}

} // namespace tarvik
