#include "gui/ProgramIcon.h"

#include <array>

// The resources of a static library are linked only when something refers to them. Outside any
// namespace, as the resource's initialiser is declared there.
static void initialiseIconResource() {
    Q_INIT_RESOURCE(ProgramIcon);
}

namespace tarvik {

QIcon ProgramIcon() {
    static const bool ready = (initialiseIconResource(), true);
    (void)ready;
    QIcon icon;
    for (int size : std::array{16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/%1/tarvik.png").arg(size), QSize(size, size));
    return icon;
}

} // namespace tarvik
