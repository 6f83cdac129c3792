#pragma once

// The window's rounded corners. With a compositing window manager (or on a system that always
// composites) the window is translucent and the shell's rounded frame draws its own corners.
// Without one, translucent pixels come out black, so the window is opaque instead and its
// corners are cut away by a shape mask.

#include <QRegion>
#include <QSize>
#include <QString>

namespace kestrane {

// The corner radius of the launcher's shell, as the style sheet draws it.
inline constexpr int kShellRadius = 14;

// True when the desktop blends translucent windows: on X11, when a compositing manager holds
// the screen's "_NET_WM_CM_S{n}" selection; every other platform Qt runs on blends.
bool desktop_composites();

// "_NET_WM_CM_S{n}" for the screen that DISPLAY (such as ":0" or "host:1.2") names.
QString compositing_selection_name(const QString& display);

// The window's area with its corners rounded by `radius`, for a shape mask.
QRegion rounded_window_region(QSize size, int radius);

}  // namespace kestrane
