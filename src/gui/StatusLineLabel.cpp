#include "gui/StatusLineLabel.h"

namespace tarvik {

StatusLineLabel::StatusLineLabel(const QString& name, const QColor& textColour, QWidget* parent)
    : QLabel(parent) {
    setObjectName(name);
    setFixedHeight(19);
    setContentsMargins(4, 0, 4, 0);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, kStatusLineBackground);
    colours.setColor(QPalette::WindowText, textColour);
    setPalette(colours);
    QFont arial(QStringLiteral("Arial"));
    arial.setStyleHint(QFont::SansSerif);
    arial.setPointSize(9);
    setFont(arial);
    setTextFormat(Qt::PlainText);
}

void StatusLineLabel::setStatusText(const std::string& text) {
    setText(QString::fromStdString(text));
}

} // namespace tarvik
