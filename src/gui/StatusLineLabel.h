// A single-line status bar of one area of the window.
#pragma once

#include "core/interfaces/Prompter.h"

#include <QLabel>

namespace tarvik {

class StatusLineLabel : public QLabel, public StatusLine {
public:
    StatusLineLabel(const QString& name, const QColor& textColour, QWidget* parent);

    // Runs on the UI thread.
    void setStatusText(const std::string& text) override;
};

} // namespace tarvik
