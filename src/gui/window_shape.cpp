/*
 * Decides whether the window may be translucent and builds the mask that rounds it when it may
 * not. The platform layer's answer wins if it has one; otherwise an X11 session is asked whether
 * its compositing selection has an owner.
 */
#include "gui/window_shape.h"

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>
#include <QPainterPath>
#include <QPolygon>
#include <optional>

#include "platform/system.h"

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#endif

namespace kestrane {

QString compositing_selection_name(const QString& display) {
    // DISPLAY is "[host]:display[.screen]"; the screen defaults to 0.
    const int colon = display.lastIndexOf(':');
    // Searched from the colon on, because a host name may hold dots too: "a.b:1.2" gives screen 2,
    // while "a.b:1" has no dot after the colon and stays at 0.
    const int dot = display.indexOf('.', colon < 0 ? 0 : colon);
    int screen = 0;
    if (colon >= 0 && dot > colon) {
        bool ok = false;
        const int parsed = display.mid(dot + 1).toInt(&ok);
        if (ok && parsed >= 0) screen = parsed;
    }
    return QString("_NET_WM_CM_S%1").arg(screen);
}

bool desktop_composites() {
    if (const std::optional<bool> system = platform::desktop_composes_windows()) return *system;
#if QT_CONFIG(xcb)
    if (QGuiApplication::platformName() != "xcb") return true;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr) return true;
    const char* display = std::getenv("DISPLAY");
    const QByteArray name =
        compositing_selection_name(display != nullptr ? display : "").toLatin1();
    // The 0 lets the server create the atom if nobody has yet, so a missing compositor shows up as
    // a selection without owner. Replies are malloc'ed by xcb, hence the deleters with free.
    const xcb_intern_atom_cookie_t atom_cookie =
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.constData());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection, atom_cookie, nullptr), &std::free);
    if (!atom) return true;
    const xcb_get_selection_owner_cookie_t owner_cookie =
        xcb_get_selection_owner(connection, atom->atom);
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, owner_cookie, nullptr), &std::free);
    return owner && owner->owner != XCB_NONE;
#else
    return true;
#endif
}

QRegion rounded_window_region(QSize size, int radius) {
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, size.width(), size.height()), radius, radius);
    // Curves become short straight lines and then whole pixels, so the mask's edge is not
    // antialiased.
    return QRegion(path.toFillPolygon().toPolygon());
}

}  // namespace kestrane
