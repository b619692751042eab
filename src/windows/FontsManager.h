#pragma once
// The fonts every agent window uses: one family (DejaVu Sans, shipped with
// the system, so windows and their screenshots look the same everywhere) in
// five sizes and three styles. Each window makes its own instance.

#include <QFont>
#include <QString>

namespace quillon {

class FontsManager {
  public:
    static constexpr int EXTRA_SMALL_FONT = 8;
    static constexpr int SMALL_FONT = 9;
    static constexpr int MEDIUM_FONT = 10;
    static constexpr int LARGE_FONT = 11;
    static constexpr int EXTRA_LARGE_FONT = 15;
    static constexpr const char* FONT_NAME = "DejaVu Sans";

    // Nothing to release: the fonts are values.
    void disposeFonts() {}

    QFont getExtraSmallNormalFont() const { return font(EXTRA_SMALL_FONT, false, false); }
    QFont getExtralargeBoldFont() const { return font(EXTRA_LARGE_FONT, true, false); }
    QFont getExtralargeNormalFont() const { return font(EXTRA_LARGE_FONT, false, false); }
    QFont getLargeBoldFont() const { return font(LARGE_FONT, true, false); }
    QFont getLargeItalicFont() const { return font(LARGE_FONT, false, true); }
    QFont getLargeNormalFont() const { return font(LARGE_FONT, false, false); }
    QFont getMediumBoldFont() const { return font(MEDIUM_FONT, true, false); }
    QFont getMediumItalicFont() const { return font(MEDIUM_FONT, false, true); }
    QFont getMediumNormalFont() const { return font(MEDIUM_FONT, false, false); }
    QFont getSmallBoldFont() const { return font(SMALL_FONT, true, false); }
    QFont getSmallItalicFont() const { return font(SMALL_FONT, false, true); }
    QFont getSmallNormalFont() const { return font(SMALL_FONT, false, false); }

  private:
    static QFont font(int points, bool bold, bool italic) {
        QFont f{QString::fromLatin1(FONT_NAME), points, bold ? QFont::Bold : QFont::Normal, italic};
        return f;
    }
};

}  // namespace quillon
