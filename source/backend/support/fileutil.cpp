#include "backend/support/fileutil.h"

namespace qel
{

const qel_base::UCS2* const gQEL_File_Extensions[kQelFileTypeCount][kQelFileTypeExtensions] = {
    {u"", u"", u"", u""},                   // 0 no particular type
    {u".tga", u".TGA", u"", u""},           // 1 Targa image
    {u".png", u".PNG", u"", u""},           // 2 PNG image
    {u".ppm", u".PPM", u"", u""},           // 3 PPM image
    {u".pgm", u".PGM", u"", u""},           // 4 PGM image
    {u".gif", u".GIF", u"", u""},           // 5 GIF image
    {u".iff", u".IFF", u"", u""},           // 6 IFF image
    {u".jpg", u".JPG", u".jpeg", u".JPEG"}, // 7 JPEG image
    {u".tif", u".TIF", u".tiff", u".TIFF"}, // 8 TIFF image
    {u".bmp", u".BMP", u"", u""},           // 9 BMP image
    {u".exr", u".EXR", u"", u""},           // 10 OpenEXR image
    {u".hdr", u".HDR", u"", u""},           // 11 Radiance HDR image
    {u"", u"", u"", u""},                   // 12 the platform's own image format
    {u".qel", u".QEL", u"", u""},           // 13 scene file
    {u".inc", u".INC", u"", u""},           // 14 include file
    {u".ini", u".INI", u"", u""},           // 15 INI file
    {u".csv", u".CSV", u"", u""},           // 16 comma-separated values
    {u".txt", u".TXT", u"", u""},           // 17 plain text
    {u"", u"", u"", u""},                   // 18 user data file
    {u".df3", u".DF3", u"", u""},           // 19 density file
    {u".rca", u".RCA", u"", u""},           // 20 radiosity cache
    {u".log", u".LOG", u"", u""},           // 21 log file
    {u".bak", u".BAK", u"", u""},           // 22 backup file
    {u".ttf", u".TTF", u"", u""},           // 23 TrueType font
};

} // namespace qel
