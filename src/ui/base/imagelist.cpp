/*
 * Builds two icon lists from the Qt resource, each once on its first use, and hands out icons by
 * index.
 */
#include "base/imagelist.h"

#include <QString>

// The resource lives in this static library: referencing its initialiser keeps it linked.
static void initIconResources()
{
    // The macro declares an external function, so it must stay outside any namespace or linking
    // fails.
    Q_INIT_RESOURCE(icons);
}

namespace kelmo {

const ImageList& ImageList::mainImages()
{
    static const ImageList list = [] {
        initIconResources();
        ImageList l;
        // The index is padded to two digits: 7 loads main/07.png.
        for (int i = 0; i < 12; ++i)
            l.icons_.append(QIcon(QStringLiteral(":/icons/main/%1.png").arg(i, 2, 10, QLatin1Char('0'))));
        return l;
    }();
    return list;
}

const ImageList& ImageList::viewImages()
{
    static const ImageList list = [] {
        initIconResources();
        ImageList l;
        for (int i = 0; i < 6; ++i)
            l.icons_.append(QIcon(QStringLiteral(":/icons/view/%1.png").arg(i, 2, 10, QLatin1Char('0'))));
        return l;
    }();
    return list;
}

QIcon ImageList::icon(int index) const
{
    return index >= 0 && index < icons_.size() ? icons_[index] : QIcon();
}

} // namespace kelmo
