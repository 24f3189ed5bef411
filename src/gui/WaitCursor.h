// The hourglass while a command works or waits for a service, and the normal pointer while a
// message box inside such a command waits for the person.
#pragma once

#include <QApplication>
#include <QCursor>

namespace tarvik {

class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

class CursorPause {
public:
    CursorPause() { QApplication::setOverrideCursor(Qt::ArrowCursor); }
    ~CursorPause() { QApplication::restoreOverrideCursor(); }
    CursorPause(const CursorPause&) = delete;
    CursorPause& operator=(const CursorPause&) = delete;
};

} // namespace tarvik
