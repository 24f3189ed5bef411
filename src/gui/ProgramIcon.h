// Tarvik's own icon for the window, the tray and the message boxes, built into the program, so that
// a copy run from its build folder shows it as an installed one does.
#pragma once

#include <QIcon>

namespace tarvik {

QIcon ProgramIcon();

} // namespace tarvik
