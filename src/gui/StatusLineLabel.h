// A single-line status bar of one area of the window.
#pragma once

#include "core/interfaces/Prompter.h"

#include <QColor>
#include <QLabel>

namespace tarvik {

// Dark enough that the Search Area's red and the Download Area's white read well on it.
inline const QColor kStatusLineBackground{0x2E, 0x32, 0x44};

class StatusLineLabel : public QLabel, public StatusLine {
public:
    StatusLineLabel(const QString& name, const QColor& textColour, QWidget* parent);

    // Runs on the UI thread.
    void setStatusText(const std::string& text) override;
};

} // namespace tarvik
