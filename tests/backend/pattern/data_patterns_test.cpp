// The patterns whose value comes from data: density files (the reader and the
// three interpolations), user functions, pigments and objects. Density files
// are built in memory; expected values are worked out from the voxels.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "backend/math/vector.h"
#include "backend/pattern/densityfile.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/objects.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/sphere.h"
#include "backend/texture/pigment.h"
#include "backend/vm/fnpcode.h"
#include "backend/vm/fpu.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "qelmem.h"
#include "testsupport/imagerecords.h"
#include "testsupport/patternfixture.h"

namespace
{

using qel::Vector3d;

constexpr unsigned int kDensityFileType = 19;

// A density file: the three sizes, then the voxels of the width, big-endian.
std::vector<unsigned char> DensityFile(unsigned sx, unsigned sy, unsigned sz, int width,
                                       const std::vector<std::uint32_t>& voxels)
{
    std::vector<unsigned char> bytes;
    for (unsigned s : {sx, sy, sz})
    {
        bytes.push_back(static_cast<unsigned char>(s >> 8));
        bytes.push_back(static_cast<unsigned char>(s));
    }
    for (std::uint32_t v : voxels)
        for (int b = width - 1; b >= 0; --b)
            bytes.push_back(static_cast<unsigned char>(v >> (8 * b)));
    return bytes;
}

// A stream over a buffer that claims a larger size than it holds: the size
// test passes, the reads then run out. Records its own deletion.
class ShortStream : public qel_base::IStream
{
public:
    ShortStream(std::vector<unsigned char> bytes, std::int64_t claimed, bool* deleted)
        : IStream(kDensityFileType), m_Bytes(std::move(bytes)), m_Claimed(claimed), m_Deleted(deleted)
    {
        m_Fail = false;
    }
    ~ShortStream() override
    {
        if (m_Deleted != nullptr)
            *m_Deleted = true;
    }
    int Read_Byte() override
    {
        if (m_Fail || m_Pos >= m_Bytes.size())
        {
            m_Fail = true;
            return -1;
        }
        return m_Bytes[m_Pos++];
    }
    IOBase& read(void* buffer, std::size_t count) override
    {
        if (m_Fail || count > m_Bytes.size() - std::min<std::size_t>(m_Pos, m_Bytes.size()))
        {
            m_Fail = true;
            return *this;
        }
        std::memcpy(buffer, m_Bytes.data() + m_Pos, count);
        m_Pos += count;
        return *this;
    }
    IOBase& seekg(std::int64_t offset, unsigned int whence) override
    {
        m_Pos = static_cast<std::size_t>(whence == seek_end ? m_Claimed - offset : offset);
        return *this;
    }
    std::int64_t tellg() const override { return static_cast<std::int64_t>(m_Pos); }

private:
    std::vector<unsigned char> m_Bytes;
    std::size_t m_Pos = 0;
    std::int64_t m_Claimed;
    bool* m_Deleted;
};

// A handle named as the parser names it, so that the reader reads.
qel::Density_file_Struct* NamedHandle()
{
    qel::Density_file_Struct* handle = qel::Create_Density_File();
    handle->data->name = static_cast<char*>(QEL_MALLOC(6, "density file name"));
    std::memcpy(handle->data->name, "t.df3", 6);
    return handle;
}

// The reader's error text, "" when it read the file.
std::string ReadInto(qel::Density_file_Struct* handle, qel_base::IStream* stream)
{
    try
    {
        qel::Read_Density_File(stream, handle);
    }
    catch (const qel_base::Exception& e)
    {
        return e.what();
    }
    return "";
}

class DataPatternTest : public qel_test::PatternTest
{
protected:
    void SetUp() override
    {
        PatternTest::SetUp();
        pattern.frequency = 0.0f;
    }

    // Reads the bytes into the fixture's pattern as a density_file pattern.
    std::string Load(const std::vector<unsigned char>& bytes, int interpolation = 0)
    {
        qel::Destroy_TPat_Fields(&pattern);
        qel::Init_TPat_Fields(&pattern);
        pattern.frequency = 0.0f;
        pattern.type = qel::DensityFilePattern;
        pattern.vals.density_file = NamedHandle();
        pattern.vals.density_file->interpolation = interpolation;
        buffer = bytes;
        return ReadInto(pattern.vals.density_file,
                        new qel_base::IMemStream(buffer.data(), buffer.size(), kDensityFileType));
    }
    const qel::Density_file_Data& Data() const { return *pattern.vals.density_file->data; }
    double At(double x, double y, double z) { return Raw(qel::DensityFilePattern, Vector3d(x, y, z)); }

    std::vector<unsigned char> buffer;
};

// ---- Reading ----

TEST_F(DataPatternTest, TheFileSizeGivesTheVoxelWidth)
{
    const std::vector<std::uint32_t> eight(8, 1);
    const struct
    {
        std::vector<unsigned char> bytes;
        int width;
    } cases[] = {
        {DensityFile(2, 2, 2, 1, eight), 1}, // 14 bytes
        {DensityFile(2, 2, 2, 2, eight), 2}, // 22 bytes
        {DensityFile(2, 2, 2, 4, eight), 4}, // 38 bytes
        {DensityFile(0, 0, 0, 1, {}), 4},    // 6 bytes fit every width: 32-bit is tried first
        {DensityFile(0, 7, 3, 1, {}), 4},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bytes.size());
        ASSERT_EQ(Load(c.bytes), "");
        EXPECT_EQ(Data().voxel_width, c.width);
    }
    // No voxels: 0 everywhere, also with interpolation.
    for (int interpolation : {0, 1, 2})
    {
        pattern.vals.density_file->interpolation = interpolation;
        EXPECT_EQ(At(0.5, 0.5, 0.5), 0.0);
    }
    EXPECT_EQ(Data().size_x, 0u);
    EXPECT_EQ(Data().size_y, 7u);
}

TEST_F(DataPatternTest, NearestVoxelOfEachWidth)
{
    // 3 x 2 x 2 voxels, x fastest: voxel (i, j, k) is number i + 3 (j + 2 k).
    const struct
    {
        int width;
        std::uint32_t step;
        double full;
    } widths[] = {{1, 20, 255.0}, {2, 5000, 65535.0}, {4, 300000000u, 4294967295.0}};
    for (const auto& w : widths)
    {
        SCOPED_TRACE(w.width);
        std::vector<std::uint32_t> voxels;
        for (std::uint32_t n = 0; n < 12; ++n)
            voxels.push_back(w.step * (n + 1));
        ASSERT_EQ(Load(DensityFile(3, 2, 2, w.width, voxels)), "");
        ASSERT_EQ(Data().voxel_width, w.width);
        for (int k = 0; k < 2; ++k)
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 3; ++i)
                {
                    const double expected = w.step * (i + 3 * (j + 2 * k) + 1) / w.full;
                    EXPECT_DOUBLE_EQ(At((i + 0.5) / 3, (j + 0.5) / 2, (k + 0.5) / 2), expected)
                        << i << " " << j << " " << k;
                }
        // The grid spans [0, 1) on each axis: 1 is outside, 0.999 the last
        // voxel, 0 the first.
        EXPECT_DOUBLE_EQ(At(0.999, 0.0, 0.0), 3 * w.step / w.full);
        EXPECT_DOUBLE_EQ(At(0.0, 0.0, 0.0), w.step / w.full);
        EXPECT_EQ(At(1.0, 0.25, 0.25), 0.0);
        EXPECT_EQ(At(0.5, 1.0, 0.25), 0.0);
        EXPECT_EQ(At(0.5, 0.25, 1.0), 0.0);
        EXPECT_EQ(At(-1e-9, 0.25, 0.25), 0.0);
    }
}

TEST_F(DataPatternTest, TrilinearBlendsTheEightCornersAndWrapsTheUpperOne)
{
    // 2 x 2 x 2 voxels of 10 + 40 i + 20 j + 80 k: linear, so the blend is
    // that formula at (X, Y, Z) while no upper neighbour wraps.
    std::vector<std::uint32_t> voxels;
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i)
                voxels.push_back(static_cast<std::uint32_t>(10 + 40 * i + 20 * j + 80 * k));
    for (int interpolation : {1, 11})
    {
        SCOPED_TRACE(interpolation);
        ASSERT_EQ(Load(DensityFile(2, 2, 2, 1, voxels), interpolation), "");
        // X = 0.2, Y = 0.6, Z = 0.9.
        EXPECT_NEAR(At(0.1, 0.3, 0.45), (10 + 40 * 0.2 + 20 * 0.6 + 80 * 0.9) / 255.0, 1e-12);
        // At a corner, the voxel itself.
        EXPECT_NEAR(At(0.0, 0.0, 0.0), 10 / 255.0, 1e-12);
        // X = 1.5: halfway between voxel 1 and voxel 0 (the wrapped upper
        // neighbour), Y = Z = 0.5.
        EXPECT_NEAR(At(0.75, 0.25, 0.25), (10 + 20 + 10 + 40) / 255.0, 1e-12);
        // Next to x = 1 mostly the first voxel: X = 1.998 blends voxel 1 with
        // weight 0.002 and voxel 0 with 0.998.
        EXPECT_NEAR(At(0.999, 0.0, 0.0), (10 + 40 * 0.002) / 255.0, 1e-12);
        EXPECT_EQ(At(1.0, 0.0, 0.0), 0.0);
    }
    // Interpolation 10 is nearest again.
    ASSERT_EQ(Load(DensityFile(2, 2, 2, 1, voxels), 10), "");
    EXPECT_DOUBLE_EQ(At(0.1, 0.3, 0.45), 10 / 255.0);
}

TEST_F(DataPatternTest, TricubicFollowsTheCubicThroughFourNeighbours)
{
    // A linear field is reproduced exactly away from the wrap: 4 x 4 x 4
    // voxels of 10 + 10 i + 20 j + 30 k at X = 1.25, Y = 1.5, Z = 1.75.
    std::vector<std::uint32_t> linear;
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
                linear.push_back(static_cast<std::uint32_t>(10 + 10 * i + 20 * j + 30 * k));
    ASSERT_EQ(Load(DensityFile(4, 4, 4, 1, linear), 2), "");
    EXPECT_NEAR(At(1.25 / 4, 1.5 / 4, 1.75 / 4), (10 + 12.5 + 30 + 52.5) / 255.0, 1e-6);

    // Along x only (sizes 1 on y and z give constant columns). With p0..p3
    // the cubic at t = 1/2 is p1 + m1/2 + (3 (p2 - p1) - 2 m1 - m2)/4
    // + (2 (p1 - p2) + m1 + m2)/8.
    const struct
    {
        std::vector<std::uint32_t> voxels;
        double X;
        double expected;
    } cases[] = {
        // 0, 0, 1, 0 around X = 1.5: m1 = 1/2, m2 = 0: 1/4 + 1/2 - 3/16.
        {{0, 0, 255, 0}, 1.5, 0.5625},
        // Below 0 (1/4 - 1/4 ... = -1/16) is raised to 0.
        {{255, 0, 0, 0}, 1.5, 0.0},
        // At X = 0.5 the lower neighbour is voxel 3 (0), not voxel 0: p = 0, 1,
        // 0, 0 gives 1 - 5/8 + 3/16.
        {{255, 0, 0, 0}, 0.5, 0.5625},
        // At X = 3.5 the upper neighbours are voxels 0 and 1.
        {{0, 0, 0, 255}, 3.5, 0.5625},
        // At a voxel corner, the voxel.
        {{0, 51, 255, 0}, 1.0, 0.2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.X);
        ASSERT_EQ(Load(DensityFile(4, 1, 1, 1, c.voxels), 7), "");
        EXPECT_NEAR(At(c.X / 4, 0.5, 0.5), c.expected, 1e-6);
    }
}

TEST_F(DataPatternTest, DamagedFilesAreRefusedWithoutVoxels)
{
    const std::vector<std::uint32_t> eight(8, 200);
    const std::vector<unsigned char> good = DensityFile(2, 2, 2, 1, eight);
    const struct
    {
        const char* what;
        std::vector<unsigned char> bytes;
        const char* error;
    } cases[] = {
        {"empty", {}, "Error reading density_file"},
        {"short header", {0, 2, 0, 2, 0}, "Error reading density_file"},
        {"15 bytes", DensityFile(2, 2, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9}), "Invalid density file size"},
        {"13 bytes", DensityFile(2, 2, 2, 1, {1, 2, 3, 4, 5, 6, 7}), "Invalid density file size"},
        {"header only", DensityFile(2, 2, 2, 1, {}), "Invalid density file size"},
        {"over the limit", DensityFile(1024, 1024, 1025, 1, {}), "Density file is too large"},
        {"largest sizes", DensityFile(65535, 65535, 65535, 1, {}), "Density file is too large"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Load(c.bytes), c.error);
        EXPECT_EQ(Data().density8, nullptr);
        EXPECT_EQ(Data().voxel_width, 0);
        EXPECT_EQ(At(0.25, 0.25, 0.25), 0.0);
    }

    // A stream whose size passes the test but whose voxels run out: every
    // width's reads are checked, the stream is deleted, and the data is
    // left without voxels.
    for (int width : {1, 2, 4})
    {
        SCOPED_TRACE(width);
        std::vector<unsigned char> bytes = DensityFile(2, 2, 2, width, eight);
        const auto claimed = static_cast<std::int64_t>(bytes.size());
        bytes.resize(bytes.size() - 1);
        bool deleted = false;
        qel::Density_file_Struct* handle = NamedHandle();
        EXPECT_EQ(ReadInto(handle, new ShortStream(bytes, claimed, &deleted)), "Error reading density_file");
        EXPECT_TRUE(deleted);
        EXPECT_EQ(handle->data->density8, nullptr);
        EXPECT_EQ(handle->data->size_x, 0u);
        qel::Destroy_Density_File(handle);
    }

    // A good read deletes its stream too; without a name nothing is read.
    bool deleted = false;
    qel::Density_file_Struct* handle = NamedHandle();
    EXPECT_EQ(ReadInto(handle, new ShortStream(good, static_cast<std::int64_t>(good.size()), &deleted)), "");
    EXPECT_TRUE(deleted);
    EXPECT_EQ(handle->data->density8[7], 200);
    qel::Destroy_Density_File(handle);
    handle = qel::Create_Density_File();
    deleted = false;
    EXPECT_EQ(ReadInto(handle, new ShortStream(good, static_cast<std::int64_t>(good.size()), &deleted)), "");
    EXPECT_TRUE(deleted);
    EXPECT_EQ(handle->data->density8, nullptr);
    qel::Destroy_Density_File(handle);
}

TEST_F(DataPatternTest, ACopyKeepsTheVoxelsWhenTheSourceGoes)
{
    ASSERT_EQ(Load(DensityFile(1, 1, 2, 1, {51, 102}), 1), "");
    qel::Pattern_Struct copy;
    qel::Copy_TPat_Fields(&copy, &pattern);
    EXPECT_EQ(Data().references, 2);
    EXPECT_NE(copy.vals.density_file, pattern.vals.density_file);
    EXPECT_EQ(copy.vals.density_file->interpolation, 1);
    qel::Destroy_TPat_Fields(&pattern);
    pattern.type = qel::NoPattern;
    ASSERT_EQ(copy.vals.density_file->data->references, 1);
    // Z = 1.5: halfway between voxel 1 (0.4) and the wrapped voxel 0 (0.2).
    const double p[3] = {0.5, 0.5, 0.75};
    EXPECT_NEAR(qel::Evaluate_TPat(&copy, p, nullptr, nullptr, thread.get()), 0.3, 1e-12);
    qel::Destroy_TPat_Fields(&copy);
}

// ---- Function patterns ----

class FunctionPatternTest : public DataPatternTest
{
protected:
    void SetUp() override
    {
        DataPatternTest::SetUp();
        pattern.type = qel::FunctionPattern;
        pattern.vals.function.function_vm = scene->functionVM;
        pattern.vals.function.function_id = nullptr;
        pattern.vals.function.context_slot = 0;
    }

    // The pattern runs a new function of the words.
    void Use(std::vector<qel::FPUInstruction> words)
    {
        qel::Destroy_FunctionID(scene->functionVM, pattern.vals.function.function_id);
        qel::FunctionCode code;
        code.name = "f";
        code.code = std::move(words);
        pattern.vals.function.function_id = new qel::FunctionID{scene->functionVM->AddFunction(&code)};
    }
    void UseConstant(double value)
    {
        const unsigned int k = scene->functionVM->AddConstant(value);
        Use({qel::MakeInstruction(qel::OPCODE_LOADI, k), qel::MakeInstruction(qel::OPCODE_RTS, 0)});
    }
    // A function returning its parameter n.
    void UseParameter(unsigned int n)
    {
        Use({qel::MakeInstruction(qel::OPCODE_GROW, 3), qel::MakeInstruction(qel::OPCODE_LOAD + 8, n),
             qel::MakeInstruction(qel::OPCODE_RTS, 0)});
    }
    double At(const Vector3d& p, qel::SceneThreadData* t)
    {
        return qel::Evaluate_TPat(&pattern, p.data(), nullptr, nullptr, t);
    }
};

TEST_F(FunctionPatternTest, ResultsAboveOneWrapBeforeTheTail)
{
    const struct
    {
        double result;
        float frequency;
        double expected;
    } cases[] = {
        {2.5, 0.0f, 0.5},                       // fmod(2.5, 1) before the tail
        {1.0, 0.0f, 1.0},                       // 1 is not above 1
        {-0.25, 0.0f, 0.75},                    // left for the tail's wrap
        {0.25, 0.0f, 0.25},  {3.25, 2.0f, 0.5}, // 0.25 then the frequency
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.result);
        UseConstant(c.result);
        pattern.frequency = c.frequency;
        EXPECT_NEAR(At(Vector3d(0.0, 0.0, 0.0), thread.get()), c.expected, 1e-9);
    }
}

TEST_F(FunctionPatternTest, ThePointIsTheFunctionsXYZ)
{
    const Vector3d p(0.125, 0.375, 0.625);
    for (unsigned int n = 0; n < 3; ++n)
    {
        UseParameter(n);
        EXPECT_EQ(At(p, thread.get()), p[n]) << n;
    }
}

TEST_F(FunctionPatternTest, EachThreadMakesItsOwnContextForTheSlotOnFirstUse)
{
    UseParameter(0);
    pattern.vals.function.context_slot = 3;
    auto other = std::make_unique<qel::SceneThreadData>(scene);
    ASSERT_TRUE(thread->functionPatternContext.empty());

    EXPECT_EQ(At(Vector3d(0.25, 0.0, 0.0), thread.get()), 0.25);
    ASSERT_EQ(thread->functionPatternContext.size(), 4u);
    qel::FPUContext* mine = thread->functionPatternContext[3];
    ASSERT_NE(mine, nullptr);
    EXPECT_TRUE(scene->functionVM->HasContext(mine));
    EXPECT_EQ(thread->functionPatternContext[0], nullptr);
    EXPECT_TRUE(other->functionPatternContext.empty()) << "the other thread has made none yet";

    EXPECT_EQ(At(Vector3d(0.5, 0.0, 0.0), other.get()), 0.5);
    ASSERT_EQ(other->functionPatternContext.size(), 4u);
    EXPECT_NE(other->functionPatternContext[3], nullptr);
    EXPECT_NE(other->functionPatternContext[3], mine);

    // Later evaluations reuse the thread's context.
    EXPECT_EQ(At(Vector3d(0.75, 0.0, 0.0), thread.get()), 0.75);
    EXPECT_EQ(thread->functionPatternContext[3], mine);
    EXPECT_EQ(thread->functionPatternContext.size(), 4u);
}

// ---- Pigment patterns ----

TEST_F(DataPatternTest, PigmentPatternIsThePigmentsLuminance)
{
    pattern.type = qel::PigmentPattern;
    pattern.vals.pigment = nullptr;
    EXPECT_EQ(Raw(qel::PigmentPattern, Vector3d(0.0, 0.0, 0.0)), 0.0) << "no pigment";

    const struct
    {
        float r, g, b;
        double expected;
    } cases[] = {
        {1.0f, 1.0f, 1.0f, 1.0}, // the weights sum to 1
        {0.0f, 0.0f, 0.0f, 0.0},
        {0.2f, 0.4f, 0.6f, static_cast<float>(0.297 * 0.2f + 0.589 * 0.4f + 0.114 * 0.6f)},
        {0.0f, 1.0f, 0.0f, 0.589f},
    };
    for (const auto& c : cases)
    {
        qel::Destroy_Pigment(pattern.vals.pigment);
        pattern.vals.pigment = qel::Create_Pigment();
        pattern.vals.pigment->pattern.type = qel::PlainPattern;
        pattern.vals.pigment->colour = qel::RGBFTColour(c.r, c.g, c.b, 0.0f, 0.0f);
        qel::Post_Pigment(pattern.vals.pigment);
        EXPECT_NEAR(Raw(qel::PigmentPattern, Vector3d(0.3, 0.1, 0.2)), c.expected, 1e-7)
            << c.r << " " << c.g << " " << c.b;
    }

    // An image map used once finds no colour outside its image (there it
    // gives transparent white, which must not count): 0 there, the pixel's
    // luminance on it.
    qel::Destroy_Pigment(pattern.vals.pigment);
    pattern.vals.pigment = qel::Create_Pigment();
    qel::Pattern_Struct& map = pattern.vals.pigment->pattern;
    map.type = qel::BitmapPattern;
    map.vals.image = qel_test::ImageRecord(qel_test::RGBImage(1, 1, {{255, 255, 255}}));
    map.vals.image->once = true;
    qel::Post_Pigment(pattern.vals.pigment);
    EXPECT_EQ(Raw(qel::PigmentPattern, Vector3d(1.5, 0.5, 0.0)), 0.0);
    EXPECT_NEAR(Raw(qel::PigmentPattern, Vector3d(0.5, 0.5, 0.0)), 1.0, 1e-7);
}

// ---- Object patterns ----

TEST_F(DataPatternTest, ObjectPatternAsksTheObjectWhetherThePointIsInside)
{
    auto* sphere = new qel::Sphere();
    sphere->center = Vector3d(1.0, 0.0, 0.0);
    sphere->radius = 2.0;
    sphere->Compute_BBox();
    pattern.vals.object = nullptr;
    EXPECT_EQ(Raw(qel::ObjectPattern, Vector3d(1.0, 0.0, 0.0)), 0.0) << "no object yet";
    pattern.vals.object = sphere;
    const struct
    {
        Vector3d p;
        double expected;
    } cases[] = {
        {Vector3d(2.5, 0.0, 0.0), 1.0}, {Vector3d(3.5, 0.0, 0.0), 0.0},  {Vector3d(1.0, 1.9, 0.0), 1.0},
        {Vector3d(1.0, 2.1, 0.0), 0.0}, {Vector3d(-0.9, 0.0, 0.5), 1.0}, {Vector3d(-1.1, 0.0, 0.5), 0.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Raw(qel::ObjectPattern, c.p), c.expected) << c.p[0] << " " << c.p[1];
    qel::Invert_Object(sphere);
    EXPECT_EQ(Raw(qel::ObjectPattern, Vector3d(2.5, 0.0, 0.0)), 0.0);
    EXPECT_EQ(Raw(qel::ObjectPattern, Vector3d(3.5, 0.0, 0.0)), 1.0);
    // The pattern owns its object.
    qel::Destroy_TPat_Fields(&pattern);
    EXPECT_EQ(pattern.vals.object, nullptr);
}

} // namespace
