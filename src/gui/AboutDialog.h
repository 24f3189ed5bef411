// The About box: the program's name and release, fixed in size, centred on the screen.
#pragma once

#include <QDialog>

namespace tarvik {

inline constexpr const char* kAboutText = "About Tarvik Newsgroup Client v.1.0.0";

class AboutDialog : public QDialog {
    Q_OBJECT

public:
    explicit AboutDialog(QWidget* parent = nullptr);
};

// About1Click: a new About box, shown modally over `parent`.
void ShowAboutBox(QWidget* parent);

} // namespace tarvik
