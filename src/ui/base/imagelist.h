// Image lists: the program's small 16 x 16 icons, kept in the Qt resource icons.qrc
// (drawn by icons/makeicons.py). Index as in the form definitions.
#pragma once

#include <QIcon>
#include <QList>

namespace kelmo {

class ImageList {
public:
    // The main window's list (12 images): 0 connect, 1 quit, 2 table, 3 load file, 4 save report,
    // 5 settings, 6 help, 7 about, 8 auto-search, 9 template, 10 device info, 11 clear log.
    static const ImageList& mainImages();
    // The table editor view's list (6 images): 0 save, 1 read, 2 export, 3 import, 4 ranges, 5 close.
    static const ImageList& viewImages();

    int count() const { return int(icons_.size()); }
    // The image at index; an empty icon for an index outside the list.
    QIcon icon(int index) const;

private:
    QList<QIcon> icons_;
};

} // namespace kelmo
