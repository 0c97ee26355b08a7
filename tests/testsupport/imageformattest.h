// Helpers of the image file format tests: committed fixtures, reading from
// bytes in memory, writing to memory, the error a reader raises and the
// tables of expected pixels that the fixture scripts write.
#ifndef QEL_TESTS_TESTSUPPORT_IMAGEFORMATTEST_H
#define QEL_TESTS_TESTSUPPORT_IMAGEFORMATTEST_H

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/image.h"
#include "testsupport/memostream.h"

namespace qel_test
{

typedef std::vector<std::uint8_t> Bytes;
typedef qel_base::Image* (*ImageReader)(qel_base::IStream*, const qel_base::Image::ReadOptions&);
typedef void (*ImageWriter)(qel_base::OStream*, const qel_base::Image*, const qel_base::Image::WriteOptions&);

inline Bytes Fixture(const std::string& name)
{
    const std::string path = std::string(QEL_TEST_SOURCE_DIR) + "/base/image/data/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fixture's row of an expected-pixels table in base/image/data: the file
// name, width and height, then the samples the fixture script wrote.
template <typename T> struct ExpectedPixels
{
    unsigned int width = 0;
    unsigned int height = 0;
    std::vector<T> samples;
};

template <typename T> ExpectedPixels<T> ExpectedPixelsFor(const std::string& table, const std::string& name)
{
    std::ifstream in(std::string(QEL_TEST_SOURCE_DIR) + "/base/image/data/" + table);
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string file;
        ExpectedPixels<T> e;
        fields >> file >> e.width >> e.height;
        if (file != name)
            continue;
        e.samples.assign(std::istream_iterator<T>(fields), std::istream_iterator<T>());
        return e;
    }
    ADD_FAILURE() << "no expected pixels for " << name << " in " << table;
    return ExpectedPixels<T>();
}

inline std::unique_ptr<qel_base::Image> ReadBytes(ImageReader reader, const Bytes& bytes,
                                                  const qel_base::Image::ReadOptions& options = {})
{
    qel_base::IMemStream in(bytes.data(), bytes.size(), 0);
    return std::unique_ptr<qel_base::Image>(reader(&in, options));
}

// The reader's failure; a read that succeeds is a test failure.
struct ReadFailure
{
    std::string text;
    int code = 0;
};

inline ReadFailure ReadError(ImageReader reader, const Bytes& bytes,
                             const qel_base::Image::ReadOptions& options = {})
{
    qel_base::IMemStream in(bytes.data(), bytes.size(), 0);
    try
    {
        std::unique_ptr<qel_base::Image> image(reader(&in, options));
        ADD_FAILURE() << "read succeeded";
    }
    catch (const qel_base::Exception& e)
    {
        return ReadFailure{e.what(), e.error_code()};
    }
    return ReadFailure{};
}

inline Bytes WriteBytes(ImageWriter writer, const qel_base::Image* image,
                        const qel_base::Image::WriteOptions& options)
{
    MemOStream out;
    writer(&out, image, options);
    return out.Bytes();
}

// The write's failure text when the output takes only capacity bytes; empty
// when the write succeeds.
inline std::string WriteErrorAt(ImageWriter writer, const qel_base::Image* image,
                                const qel_base::Image::WriteOptions& options, std::size_t capacity)
{
    MemOStream out(capacity);
    try
    {
        writer(&out, image, options);
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_EQ(e.error_code(), qel_base::CannotAccessFileData) << e.what();
        return e.what();
    }
    return std::string();
}

// A pixel's channels scaled to 0..255 and rounded.
inline std::array<int, 4> RGBA8(const qel_base::Image* image, unsigned int x, unsigned int y)
{
    float r, g, b, a;
    image->GetRGBAValue(x, y, r, g, b, a);
    return {int(std::lround(r * 255.0f)), int(std::lround(g * 255.0f)), int(std::lround(b * 255.0f)),
            int(std::lround(a * 255.0f))};
}

inline void Put16LE(Bytes& out, unsigned int v)
{
    out.push_back(std::uint8_t(v & 0xFF));
    out.push_back(std::uint8_t((v >> 8) & 0xFF));
}

inline void Put32LE(Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t((v >> (8 * i)) & 0xFF));
}

inline unsigned int Get16LE(const Bytes& b, std::size_t at)
{
    return unsigned(b.at(at)) | (unsigned(b.at(at + 1)) << 8);
}

inline std::uint32_t Get32LE(const Bytes& b, std::size_t at)
{
    return std::uint32_t(Get16LE(b, at)) | (std::uint32_t(Get16LE(b, at + 2)) << 16);
}

inline Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

} // namespace qel_test

#endif
