// Shared by the widget tests.
#pragma once

#include <QDir>
#include <QRect>
#include <QString>
#include <QWidget>
#include <ostream>

// Saves what `widget` shows as build/.../screenshots/<name>.png, for a person to look at.
inline bool SaveScreenshot(QWidget& widget, const QString& name) {
    const QString folder = QStringLiteral(ZORVAN_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    return widget.grab().save(folder + "/" + name + ".png");
}

// Readable failures; gtest finds these beside the types.
inline void PrintTo(const QRect& r, std::ostream* out) {
    *out << "QRect(" << r.x() << "," << r.y() << " " << r.width() << "x" << r.height() << ")";
}
inline void PrintTo(const QSize& s, std::ostream* out) { *out << s.width() << "x" << s.height(); }
inline void PrintTo(const QPoint& p, std::ostream* out) { *out << "(" << p.x() << "," << p.y() << ")"; }
