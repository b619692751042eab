#pragma once
// Labels whose "<a>...</a>" parts open as links. The product's link texts
// name no address, and Qt draws an anchor without one as plain text that a
// click does not reach: each anchor gets the address "#" here.

#include <QLabel>
#include <QString>
#include <string_view>

namespace quillon {

inline QString linkMarkup(std::string_view text) {
    QString markup = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    markup.replace(QStringLiteral("<a>"), QStringLiteral("<a href=\"#\">"));
    return markup;
}

inline QLabel* linkLabel(std::string_view text, QWidget* parent = nullptr) {
    auto* label = new QLabel(linkMarkup(text), parent);
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    return label;
}

}  // namespace quillon
