/*
 * Checks how Path splits a string into volume, folders and file, and how it puts the string form
 * together again. The table test covers splitting and the round trip through that form; the others
 * start from parsed or empty paths and join, compare, copy or edit them. The tests share no state,
 * so each can be read alone.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

namespace
{

using qel_base::Path;
using qel_base::UCS2String;
using Folders = std::list<UCS2String>;

TEST(Path, SplitsStrings)
{
    struct Case
    {
        const char* text;
        const char16_t* volume;
        Folders folders;
        const char16_t* file;
        const char16_t* form;
    };
    // The last slash divides folders from file: "dir/" has a folder and an empty file, "plain.png"
    // only a file. A leading slash becomes the volume, and runs of slashes collapse, so
    // "//twice//" comes back as "/twice/".
    const Case cases[] = {
        {"/usr//local/scene.qel", u"/", {u"usr", u"local"}, u"scene.qel", u"/usr/local/scene.qel"},
        {"dir/", u"", {u"dir"}, u"", u"dir/"},
        {"", u"", {}, u"", u""},
        {"/", u"/", {}, u"", u"/"},
        {"a/b/c.inc", u"", {u"a", u"b"}, u"c.inc", u"a/b/c.inc"},
        {"plain.png", u"", {}, u"plain.png", u"plain.png"},
        {"//twice//", u"/", {u"twice"}, u"", u"/twice/"},
    };
    for (const Case& c : cases)
    {
        const Path p(c.text);
        EXPECT_EQ(p.GetVolume(), c.volume) << c.text;
        EXPECT_EQ(p.HasVolume(), *c.volume != 0) << c.text;
        EXPECT_EQ(p.GetAllFolders(), c.folders) << c.text;
        EXPECT_EQ(p.GetFile(), c.file) << c.text;
        EXPECT_EQ(p(), c.form) << c.text;
        EXPECT_EQ(p.Empty(), *c.text == 0) << c.text;
        // Every string form agrees.
        EXPECT_EQ(Path(std::string(c.text)), p);
        // The form may differ from the input text, yet parsing it again must give an equal path.
        EXPECT_EQ(Path(p()), p);
        EXPECT_EQ(Path(p().c_str()), p);
    }
}

TEST(Path, BytesWidenOneToOne)
{
    // A byte above 0x7F must widen without its sign: 0xE9 becomes U+00E9, not U+FFE9.
    const Path plain("/d\xE9j\xE0/caf\xE9.qel");
    EXPECT_EQ(plain(), u"/d\u00E9j\u00E0/caf\u00E9.qel");
    // URL form does no %-decoding.
    const Path url("http/a%20b.png", Path::URL);
    EXPECT_EQ(url.GetFile(), u"a%20b.png");
    EXPECT_EQ(Path::URLToUCS2String("x%2F\xFF"), u"x%2F\u00FF");
    // The casts pick one pointer overload; a bare nullptr would fit both.
    EXPECT_TRUE(Path(static_cast<const char*>(nullptr)).Empty());
    EXPECT_TRUE(Path(static_cast<const char16_t*>(nullptr)).Empty());
}

TEST(Path, JoinsFolderAndFile)
{
    // The first path's file is dropped, and the second path's folders follow the first's.
    const Path folder("/scenes/include/ignored.txt");
    const Path file("sub/dir/chess.inc");
    const Path joined(folder, file);
    EXPECT_EQ(joined(), u"/scenes/include/sub/dir/chess.inc");
    EXPECT_EQ(joined.GetFolder(), u"dir");
    // The second path's volume is not taken.
    EXPECT_EQ(Path(Path("rel/"), Path("/abs/x")).operator()(), u"rel/abs/x");
}

TEST(Path, ComparesExactly)
{
    // Equality looks at the parsed parts, so a doubled slash makes no difference, while case,
    // volume and an empty file do.
    EXPECT_EQ(Path("/a/b/c"), Path("/a//b/c"));
    EXPECT_NE(Path("/a/b/c"), Path("/a/B/c"));
    EXPECT_NE(Path("/a/b/c"), Path("a/b/c"));
    EXPECT_NE(Path("/a/b/c"), Path("/a/b/"));
    EXPECT_NE(Path("/a/b/c"), Path("/a/bc"));
    EXPECT_FALSE(Path("x") != Path("x"));

    Path copy(Path("/one/two"));
    Path assigned;
    assigned = copy;
    EXPECT_EQ(assigned, copy);
    // Changing the copy must leave the path assigned from it alone.
    copy.SetFile("three");
    EXPECT_NE(assigned, copy);
    EXPECT_EQ(assigned(), u"/one/two");
}

TEST(Path, EditsPartsUnchanged)
{
    Path p;
    EXPECT_TRUE(p.Empty());
    EXPECT_EQ(p.GetFolder(), u"");
    p.RemoveFolder(); // nothing to remove
    EXPECT_TRUE(p.Empty());

    p.SetVolume("/");
    p.AppendFolder("usr");
    p.AppendFolder(u"share");
    p.AppendFolder(std::string("a/b")); // kept as one folder
    p.SetFile(u"x.ttf");
    EXPECT_EQ(p(), u"/usr/share/a/b/x.ttf");
    // "a/b" counts once here, and the next RemoveFolder takes it away whole. Parsing the string
    // form again would split it into two folders.
    EXPECT_EQ(p.GetAllFolders().size(), 3u);
    EXPECT_EQ(p.GetFolder(), u"a/b");

    p.RemoveFolder();
    EXPECT_EQ(p(), u"/usr/share/x.ttf");
    p.SetFile(std::string("y.ttf"));
    // An empty volume makes the path relative and keeps its folders.
    p.SetVolume(UCS2String());
    EXPECT_EQ(p(), u"usr/share/y.ttf");
    EXPECT_FALSE(p.HasVolume());
    p.RemoveAllFolders();
    EXPECT_EQ(p(), u"y.ttf");
    p.Clear();
    EXPECT_TRUE(p.Empty());
}

} // namespace
