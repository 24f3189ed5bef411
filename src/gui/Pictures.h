// The window's pictures, drawn at run time: the small cross of the monitor close button, the
// picture under the "move to download" button and the face of the flat buttons.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QPixmap>
#include <QSize>

#include <string>

namespace tarvik {

// A picture from the bytes of an image file (the marks that result records carry).
QPixmap PictureFromBytes(const std::string& bytes);

// The small cross under the monitor close button.
QPixmap CloseMonitorPicture();

// The picture under the button that moves search results to the Download Area.
QPixmap GrabPicture(QSize size);

enum class ButtonFace { Normal, Hover, Pressed, Disabled };
// The face of a flat button of the given size.
QPixmap ButtonPicture(QSize size, ButtonFace face);

} // namespace tarvik
