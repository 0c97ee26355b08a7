/*
 * Keeps samples of indirect light in an octree that threads share, and answers queries with a
 * weighted mean of the samples near a point. AddBlock fills a block from the caller's pool,
 * ot_index_box picks its cell, GetNode finds or makes the node, and InsertBlock links the block
 * in. Lookups take no lock: nodes and blocks are finished first and then published by a release
 * store, while writers exclude each other with mutexes. The tree owns its nodes, the pools own the
 * blocks. A thread acquires a pool, fills it and releases it, which also writes its new samples to
 * the autosave file.
 */
#include "backend/lighting/radiosity.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <new>

#include "backend/scene/threaddata.h"
#include "base/fileinputoutput.h"
#include "base/path.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// File type of radiosity cache files.
constexpr unsigned int kRadiosityCacheFileType = 20;

// Cache-file tokens longer than this are refused; no valid number or
// direction needs as many characters.
constexpr std::size_t kMaxTokenLength = 64;
// Tokens of a sample line after its leading "C": depth, point (3), normal,
// colour (3), the two distances, the direction to the nearest surface.
constexpr int kSampleLineTokens = 11;

// For broken promises of the calling code; it ends the process. Bad input from a cache file is
// refused by a false result instead.
[[noreturn]] void InternalError(const char* assertion)
{
    std::fprintf(stderr, "QelTrace internal error: assertion failed: %s\n", assertion);
    std::abort();
}

// The C locale, made once, for writing and reading cache files whatever the
// process locale is.
locale_t CLocale()
{
    // A local static is initialised once even when several threads arrive together.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

// Sets the calling thread's locale to C for its lifetime.
class ScopedCLocale
{
public:
    // If the C locale could not be made, nothing is changed and previous stays zero, which the
    // destructor takes as nothing to restore. uselocale affects only the calling thread.
    ScopedCLocale() : previous(CLocale() != static_cast<locale_t>(0) ? uselocale(CLocale()) : nullptr) {}
    ~ScopedCLocale()
    {
        if (previous != static_cast<locale_t>(0))
            uselocale(previous);
    }
    ScopedCLocale(const ScopedCLocale&) = delete;
    ScopedCLocale& operator=(const ScopedCLocale&) = delete;

private:
    locale_t previous;
};

// 2^(sizeExponent - 127): the edge of a cell.
double CellEdge(std::int32_t sizeExponent)
{
    const std::int32_t e = sizeExponent - 127;
    // For a normal double the power of two is built from its bits: the biased exponent goes above
    // the 52 mantissa bits, which stay 0. A sizeExponent of 127 gives edge 1, and 130 gives 8.
    if (e > -1023 && e < 1024)
        return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
    return std::ldexp(1.0, e);
}

// One direction component as two hexadecimal digits' value: -1 gives 0, 0
// gives 127 and 1 gives 254.
unsigned int EncodeComponent(double v)
{
    // 0.5 becomes 190.999999 and is cut to 190, which reads back as 190 / 127 - 1, about 0.496.
    double x = (v + 1.0) * 127.0 + 0.499999;
    // Written as a negation so that a value that is not a number also becomes 0.
    if (!(x >= 0.0))
        x = 0.0;
    // Above 255 the value would need a third hexadecimal digit and break the fixed six-digit form.
    if (x > 255.0)
        x = 255.0;
    return static_cast<unsigned int>(x);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A direction of exactly six hexadecimal digits, two per component.
bool DecodeDirection(const char* token, std::size_t length, Vector3d& out)
{
    if (length != 6)
        return false;
    for (int i = 0; i < 3; ++i)
    {
        const int hi = HexDigit(token[2 * i]);
        const int lo = HexDigit(token[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // Undoes EncodeComponent: 0, 127 and 254 give -1, 0 and 1. The digits ff give slightly
        // more than 1, which the scaling to unit length takes back.
        out[i] = (hi * 16 + lo) / 127.0 - 1.0;
    }
    const double len = out.length();
    // The digits 7f7f7f stand for the zero vector, which is kept as it is and accepted.
    if (len != 0.0)
        out /= len;
    return true;
}

// A whole token as a finite number in the C locale.
bool ParseDouble(const char* token, std::size_t length, double& out)
{
    if (length == 0)
        return false;
    char* end = nullptr;
    errno = 0;
    out = strtod_l(token, &end, CLocale());
    // The number must fill the whole token, so "1.5x" is refused; infinities, overflow and "nan"
    // fail the second test.
    return end == token + length && std::isfinite(out);
}

bool ParseInt(const char* token, std::size_t length, long& out)
{
    if (length == 0)
        return false;
    char* end = nullptr;
    errno = 0;
    out = strtol_l(token, &end, 10, CLocale());
    // errno catches numbers too large for a long, which strtol_l would otherwise return as the
    // nearest limit.
    return end == token + length && errno == 0;
}

// A double as float; values beyond the float range become its largest
// finite value of that sign (a plain conversion would be undefined).
float ToFloat(double v)
{
    if (v > FLT_MAX)
        return FLT_MAX;
    if (v < -FLT_MAX)
        return -FLT_MAX;
    return static_cast<float>(v);
}

// Line ends are left out because they end the line, not just a token.
bool IsSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// The tokens of one cache-file line, read from the stream up to its line end
// whatever its length: the first character, then up to kSampleLineTokens
// white-space separated tokens after it. Nothing is kept of longer tokens
// but the mark; tokens past the last are read and dropped.
struct CacheLine
{
    // The byte that starts the line, or -1 at the end of the stream.
    int first = -1;
    int count = 0;
    // Set when one of the kept tokens ran over the limit; ParseSampleLine then refuses the line
    // instead of using the shortened token.
    bool tooLong = false;
    char tokens[kSampleLineTokens][kMaxTokenLength + 1];
    std::size_t lengths[kSampleLineTokens];

    // False at the end of the stream (nothing read).
    bool Read(qel_base::IStream& stream)
    {
        first = stream.Read_Byte();
        count = 0;
        tooLong = false;
        if (first < 0)
            return false;
        // An empty line counts as read, with no tokens. With "\r\n" line ends the "\n" therefore
        // comes out as an empty line of its own, which the parser passes over.
        if (first == '\n' || first == '\r')
            return true;
        bool inToken = false;
        for (int c = stream.Read_Byte(); c >= 0 && c != '\n' && c != '\r'; c = stream.Read_Byte())
        {
            if (IsSpace(c))
            {
                inToken = false;
                continue;
            }
            if (!inToken)
            {
                inToken = true;
                // Tokens beyond the last raise count to one above the limit as a mark; it is set
                // back after the loop, so extra tokens do not make a line invalid.
                if (count < kSampleLineTokens)
                    lengths[count++] = 0;
                else
                    count = kSampleLineTokens + 1;
            }
            // Without this the index below would run past the end of lengths.
            if (count > kSampleLineTokens)
                continue;
            std::size_t& n = lengths[count - 1];
            if (n == kMaxTokenLength)
            {
                tooLong = true;
                continue;
            }
            tokens[count - 1][n++] = static_cast<char>(c);
        }
        if (count > kSampleLineTokens)
            count = kSampleLineTokens;
        for (int i = 0; i < count; ++i)
            tokens[i][lengths[i]] = '\0';
        return true;
    }
};

// The sample of a "C" line; false for a line that is not one, or whose
// depth lies outside 1 to the recursion limit, or any of whose values is
// unusable.
struct LoadedSample
{
    // Counts from 0, while the file counts from 1.
    int depth;
    Vector3d point;
    Vector3d normal;
    Vector3d toNearestSurface;
    RGBColour colour;
    double harmonicMeanDistance;
    double nearestDistance;
};

// On false s may be partly filled and must not be used. The leading "C" stands directly before the
// depth, so the depth is the first token.
bool ParseSampleLine(const CacheLine& line, int recursionLimit, LoadedSample& s)
{
    if (line.first != 'C' || line.count != kSampleLineTokens || line.tooLong)
        return false;
    long depthField = 0;
    // AddBlock aborts the process on a depth out of range, so such a depth from a file has to be
    // stopped here.
    if (!ParseInt(line.tokens[0], line.lengths[0], depthField) || depthField < 1 ||
        depthField > recursionLimit || depthField > OT_DEPTH_MAX + 1)
        return false;
    s.depth = static_cast<int>(depthField - 1);
    for (int i = 0; i < 3; ++i)
    {
        // The same bound as in AddBlock, which files no point at or below -OT_OFFSET.
        if (!ParseDouble(line.tokens[1 + i], line.lengths[1 + i], s.point[i]) || !(s.point[i] > -OT_OFFSET) ||
            !(s.point[i] < OT_COORDINATE_LIMIT))
            return false;
    }
    if (!DecodeDirection(line.tokens[4], line.lengths[4], s.normal))
        return false;
    for (int i = 0; i < 3; ++i)
    {
        double v = 0.0;
        // The range is checked before the cast, since converting a double beyond the float range
        // is undefined. Negative colours are accepted.
        if (!ParseDouble(line.tokens[5 + i], line.lengths[5 + i], v) || !(std::fabs(v) <= FLT_MAX))
            return false;
        s.colour[i] = static_cast<float>(v);
    }
    if (!ParseDouble(line.tokens[8], line.lengths[8], s.harmonicMeanDistance) ||
        !ParseDouble(line.tokens[9], line.lengths[9], s.nearestDistance))
        return false;
    // The distances are stored as floats and make the sample's cell.
    if (!(s.harmonicMeanDistance >= 0.0) || !(s.nearestDistance >= 0.0) ||
        !(s.harmonicMeanDistance <= FLT_MAX) || !(s.nearestDistance <= FLT_MAX))
        return false;
    return DecodeDirection(line.tokens[10], line.lengths[10], s.toNearestSurface);
}

// The node is constructed in memory from QEL_MALLOC, so it must go through DeleteNode and never
// through delete. Relaxed stores are enough, as no other thread sees the node before it is
// published.
ot_node_struct* NewNode(const ot_id_struct& id)
{
    void* memory = QEL_MALLOC(sizeof(ot_node_struct), "octree node");
    ot_node_struct* node = new (memory) ot_node_struct();
    node->id = id;
    node->blocks.store(nullptr, std::memory_order_relaxed);
    for (auto& child : node->children)
        child.store(nullptr, std::memory_order_relaxed);
    return node;
}

void DeleteNode(ot_node_struct* node)
{
    node->~ot_node_struct();
    QEL_FREE(node);
}

// The id raised to the given level.
ot_id_struct RaisedTo(ot_id_struct id, std::int32_t sizeExponent)
{
    // An id already at or above the level comes back unchanged.
    while (id.sizeExponent < sizeExponent)
        ot_parent(&id, &id);
    return id;
}

} // namespace

// One entry per bounce depth. The factor doubles each time, so deeper bounces accept twice the
// error of the one before and their samples are reused over a wider area.
std::vector<RadiosityRecursionSettings> SceneRadiositySettings::GetRecursionSettings(bool) const
{
    std::vector<RadiosityRecursionSettings> result;
    if (recursionLimit <= 0)
        return result;
    result.resize(static_cast<std::size_t>(recursionLimit));
    double factor = 1.0;
    for (int i = 0; i < recursionLimit; ++i)
    {
        RadiosityRecursionSettings& r = result[static_cast<std::size_t>(i)];
        // Halves with each bounce but never falls below 5: a count of 100 gives 100, 50, 25, 12,
        // 6, 5.
        r.sampleCount = std::max(5, static_cast<int>(static_cast<double>(count) * std::pow(0.5, i)));
        r.reuseCount = i == 0   ? static_cast<int>(nearestCount)
                       : i == 1 ? static_cast<int>(std::min<std::int64_t>(nearestCount, 2))
                                : 1;
        r.errorBoundFactor = factor;
        r.minReuseFactor = factor * minimumReuse;
        r.maxReuseFactor = factor * maximumReuse;
        r.octreeSizeDivisor = i == 0 ? 8.0 : 1.0;
        // Cut to whole levels: 1, 3, 4, 6 for the first four depths.
        r.traceLevel = static_cast<int>((i + 1) * 1.5);
        // Held just above the ADC bailout, so that the weight does not fall under it at deep
        // bounces.
        r.rayWeight = std::max(std::pow(0.5 * brightness, i + 1), adcBailout + 1e-10);
        r.errorBound = factor * errorBound;
        // With an error bound of 0.8 the first depth gets 0.8 / 8 = 0.1, and the second 2 * 0.8 =
        // 1.6.
        r.octreeSizeFactor = factor * errorBound / r.octreeSizeDivisor;
        factor *= 2.0;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Octree routines

void ot_index_sphere(const Vector3d& centre, double radius, ot_id_struct* out)
{
    ot_index_box(centre - Vector3d(radius), centre + Vector3d(radius), out);
}

// Starts with a cell about as large as the box's longest side that holds the box's middle, then
// climbs to ancestors until both corners are in reach. Reach is an interval on each axis, so the
// whole box is then in reach too.
void ot_index_box(const Vector3d& lo, const Vector3d& hi, ot_id_struct* out)
{
    const double e = std::max({hi.x() - lo.x(), hi.y() - lo.y(), hi.z() - lo.z()});
    // The largest power of two not above e, as single precision has it.
    double edge;
    if (e <= FLT_MAX)
    {
        // The mask keeps only the exponent bits, so the mantissa drops out: 5.0 becomes 4.0 and
        // 0.75 becomes 0.5.
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(e)) & 0x7f800000u;
        edge = static_cast<double>(std::bit_cast<float>(bits));
    }
    else
        edge = std::ldexp(1.0, std::ilogb(e));
    // A point, or a box so small that its size has no exponent bits left as a float, gets cells of
    // edge 1.
    if (edge == 0.0)
        edge = 1.0;
    const double m = std::max({std::fabs(lo.x()), std::fabs(lo.y()), std::fabs(lo.z())}) + OT_OFFSET;
    // A tiny box far out would give indices too large for 32 bits; doubling the edge halves them.
    while (m / edge > OT_CELL_INDEX_LIMIT)
        edge *= 2.0;

    ot_id_struct id;
    // The offset moves coordinates above -OT_OFFSET to positive numbers, so their cell indices are
    // not negative.
    id.cellX = static_cast<std::int32_t>(std::floor(((lo.x() + hi.x()) * 0.5 + OT_OFFSET) / edge));
    id.cellY = static_cast<std::int32_t>(std::floor(((lo.y() + hi.y()) * 0.5 + OT_OFFSET) / edge));
    id.cellZ = static_cast<std::int32_t>(std::floor(((lo.z() + hi.z()) * 0.5 + OT_OFFSET) / edge));
    id.sizeExponent = static_cast<std::int32_t>(std::ilogb(edge)) + 127;

    while (!ot_point_in_reach(id, lo) || !ot_point_in_reach(id, hi))
        ot_parent(&id, &id);
    *out = id;
}

// parent and child may be the same object, since each field depends only on itself. The shift
// halves and rounds down: 5 becomes 2, and -3 becomes -2.
void ot_parent(ot_id_struct* parent, const ot_id_struct* child)
{
    parent->cellX = child->cellX >> 1;
    parent->cellY = child->cellY >> 1;
    parent->cellZ = child->cellZ >> 1;
    parent->sizeExponent = child->sizeExponent + 1;
}

int ot_child_number(const ot_id_struct& id)
{
    // The lowest bit of each index tells which half of the parent the cell lies in. Cell (5, 2, 3)
    // is child 4 + 0 + 1 = 5.
    return 4 * (id.cellX & 1) + 2 * (id.cellY & 1) + (id.cellZ & 1);
}

// The reach is a cube of twice the edge around the cell's centre: a cell from 0 to 1 reaches from
// -0.5 to 1.5. It lies inside the parent's reach, so a search that skips a node misses nothing
// below it. Filing and searching both use this test and must go on agreeing.
bool ot_point_in_reach(const ot_id_struct& id, const Vector3d& point)
{
    const double edge = CellEdge(id.sizeExponent);
    return std::fabs(point.x() + OT_OFFSET - (id.cellX + 0.5) * edge) < edge &&
           std::fabs(point.y() + OT_OFFSET - (id.cellY + 0.5) * edge) < edge &&
           std::fabs(point.z() + OT_OFFSET - (id.cellZ + 0.5) * edge) < edge;
}

// The tree must not be empty, and the caller holds the tree lock. The old root stays in place as a
// child, so a reader that still starts from it sees a valid, smaller tree.
void ot_newroot(ot_root_ptr* root)
{
    ot_node_struct* old = root->load(std::memory_order_relaxed);
    ot_id_struct id;
    ot_parent(&id, &old->id);
    ot_node_struct* node = NewNode(id);
    node->children[ot_child_number(old->id)].store(old, std::memory_order_relaxed);
    // Stored last with release, so that a reader who sees the new root also sees the child linked
    // above.
    root->store(node, std::memory_order_release);
}

// Visits the children before the node's own blocks. A false from the callback ends the whole
// search, not just this branch. The starting node is not tested for reach, so a root's blocks are
// offered for any point.
bool ot_dist_traverse(ot_node_struct* node, const Vector3d& point, int bounceDepth,
                      bool (*callback)(ot_block_struct*, void*), void* data)
{
    for (auto& slot : node->children)
    {
        ot_node_struct* child = slot.load(std::memory_order_acquire);
        if (child != nullptr && ot_point_in_reach(child->id, point) &&
            !ot_dist_traverse(child, point, bounceDepth, callback, data))
            return false;
    }
    for (ot_block_struct* b = node->blocks.load(std::memory_order_acquire); b != nullptr; b = b->next)
    {
        // Samples of other bounce depths share the nodes but never reach the callback.
        if (b->bounceDepth == bounceDepth && !callback(b, data))
            return false;
    }
    return true;
}

bool ot_write_block(ot_block_struct* block, void* stream)
{
    // Under another process locale printf could write a decimal comma, which ParseDouble would
    // refuse.
    const ScopedCLocale cLocale;
    // Writes the fields in the order ParseSampleLine reads them. Quality, pretrace step and tile
    // are left out: Load gives its samples quality 1 and OT_PASS_LOADED. Positions keep six
    // significant digits, so a loaded sample may lie slightly off.
    static_cast<qel_base::OStream*>(stream)->printf(
        "C%d\t%g\t%g\t%g\t%02x%02x%02x\t%.4f\t%.4f\t%.4f\t%g\t%g\t%02x%02x%02x\n", block->bounceDepth + 1,
        block->point.x(), block->point.y(), block->point.z(), EncodeComponent(block->normal.x()),
        EncodeComponent(block->normal.y()), EncodeComponent(block->normal.z()),
        static_cast<double>(block->illuminance.red()), static_cast<double>(block->illuminance.green()),
        static_cast<double>(block->illuminance.blue()), static_cast<double>(block->harmonicMeanDistance),
        static_cast<double>(block->nearestDistance), EncodeComponent(block->toNearestSurface.x()),
        EncodeComponent(block->toNearestSurface.y()), EncodeComponent(block->toNearestSurface.z()));
    return true;
}

// No other thread may still be reading the tree, as its nodes are freed at once.
void ot_free_tree(ot_root_ptr* root)
{
    ot_node_struct* node = root->load(std::memory_order_acquire);
    if (node != nullptr)
        ot_free_subtree(node);
    root->store(nullptr, std::memory_order_release);
}

// Children go first, since their pointers are in the node. The blocks are not freed here; they
// belong to the pools.
void ot_free_subtree(ot_node_struct* node)
{
    for (auto& slot : node->children)
    {
        ot_node_struct* child = slot.load(std::memory_order_acquire);
        if (child != nullptr)
            ot_free_subtree(child);
    }
    DeleteNode(node);
}

// ---------------------------------------------------------------------------
// Block pools

RadiosityCache::BlockPool::~BlockPool()
{
    while (head != nullptr)
    {
        PoolNode* next = head->next;
        delete head;
        head = next;
    }
}

// Takes no lock, so a pool may serve only one thread at a time. Blocks are never moved, because
// the tree keeps pointers to them; a full chunk gets a new one in front of it.
ot_block_struct* RadiosityCache::BlockPool::NewBlock()
{
    if (head != nullptr && nextFreeBlock < OT_POOL_NODE_BLOCKS)
        return &head->blocks[nextFreeBlock++];
    PoolNode* node = new PoolNode{};
    node->next = head;
    head = node;
    // Block 0 of the new chunk is handed out right here.
    nextFreeBlock = 1;
    return &node->blocks[0];
}

// Writes only what was added since the last call. Chunks from savedHead on are done; the chunk
// just before it was saved up to nextUnsavedBlock. Example: 10 blocks of chunk A were saved, then
// A fills up and B gets 3. B is written from 0 to 3 and A from 10 to its end.
void RadiosityCache::BlockPool::Save(qel_base::OStream* stream)
{
    if (stream != nullptr)
    {
        for (PoolNode* node = head; node != nullptr && node != savedHead; node = node->next)
        {
            const std::uint32_t first = node->next == savedHead ? nextUnsavedBlock : 0;
            const std::uint32_t end = node == head ? nextFreeBlock : OT_POOL_NODE_BLOCKS;
            for (std::uint32_t i = first; i < end; ++i)
                ot_write_block(&node->blocks[i], stream);
        }
    }
    // The marks advance even without a stream. Samples made while nothing is saved thus count as
    // saved, and the destructor's check passes.
    if (head != nullptr)
    {
        savedHead = head->next;
        nextUnsavedBlock = nextFreeBlock;
    }
    else
    {
        if (savedHead != nullptr)
            InternalError("savedHead == NULL");
        if (nextUnsavedBlock != 0)
            InternalError("nextUnsavedBlock == 0");
    }
}

bool RadiosityCache::BlockPool::IsFullySaved() const
{
    return head == nullptr || (savedHead == head->next && nextUnsavedBlock == nextFreeBlock);
}

// ---------------------------------------------------------------------------
// The cache

RadiosityCache::RadiosityCache(const SceneRadiositySettings& settings)
    : recursionSettings(settings.GetRecursionSettings(false)), recursionLimit(settings.recursionLimit),
      errorBound(settings.errorBound)
{
}

// Every pool must have been released before: those still held by a thread are not in blockPools
// and are neither checked nor freed here. The nodes go before the blocks they point to.
RadiosityCache::~RadiosityCache()
{
    {
        const std::lock_guard<std::mutex> lock(fileMutex);
        if (autosaveStream)
            autosaveStream->close();
        autosaveStream.reset();
    }
    {
        const std::lock_guard<std::mutex> treeLock(octree.treeMutex);
        const std::lock_guard<std::mutex> blockLock(octree.blockMutex);
        ot_free_tree(&octree.root);
    }
    {
        const std::lock_guard<std::mutex> lock(blockPoolsMutex);
        for (BlockPool* pool : blockPools)
        {
            // ReleaseBlockPool saves each pool it takes back, so unsaved blocks here mean a pool
            // was changed after its release.
            if (!pool->IsFullySaved())
                InternalError(
                    "head == NULL || ((savedHead == head->next) && (nextUnsavedBlock == nextFreeBlock))");
            delete pool;
        }
        blockPools.clear();
    }
}

// True means that the file could be opened, not that any sample was accepted.
bool RadiosityCache::Load(const qel_base::Path& file)
{
    std::unique_ptr<qel_base::IStream> stream(qel_base::NewIStream(file, kRadiosityCacheFileType));
    if (!stream)
        return false;
    Load(*stream);
    return true;
}

// Lines that are not valid samples are passed over, and the result counts only those filed. If
// autosave is already running, releasing the pool writes the loaded samples to its file as well.
std::size_t RadiosityCache::Load(qel_base::IStream& stream)
{
    BlockPool* pool = AcquireBlockPool();
    std::size_t added = 0;
    CacheLine line;
    LoadedSample s;
    while (line.Read(stream))
    {
        if (!ParseSampleLine(line, recursionLimit, s))
            continue;
        if (AddBlock(pool, nullptr, s.point, s.normal, s.toNearestSurface, s.colour, s.harmonicMeanDistance,
                     s.nearestDistance, 1.0, s.depth, OT_PASS_LOADED, 0))
            ++added;
    }
    ReleaseBlockPool(pool);
    return added;
}

void RadiosityCache::InitAutosave(const qel_base::Path& file, bool append)
{
    // Replaces the stream without taking fileMutex, so it must not run while another thread may
    // release a pool.
    autosaveStream.reset(qel_base::NewOStream(file, kRadiosityCacheFileType, append));
}

RadiosityCache::BlockPool* RadiosityCache::AcquireBlockPool()
{
    {
        const std::lock_guard<std::mutex> lock(blockPoolsMutex);
        if (!blockPools.empty())
        {
            // A pool handed back earlier keeps its partly filled chunk, which the new holder goes
            // on filling.
            BlockPool* pool = blockPools.back();
            blockPools.pop_back();
            return pool;
        }
    }
    return new BlockPool();
}

// Saving comes before the pool is offered again; after that another thread may add to it. The file
// lock ends before the list lock is taken, so the two are never held together.
void RadiosityCache::ReleaseBlockPool(BlockPool* pool)
{
    {
        // Flushed at once, so that a render that stops early keeps the
        // samples of every finished block.
        const std::lock_guard<std::mutex> lock(fileMutex);
        pool->Save(autosaveStream.get());
        if (autosaveStream)
            autosaveStream->flush();
    }
    const std::lock_guard<std::mutex> lock(blockPoolsMutex);
    blockPools.push_back(pool);
}

// Arguments that break the contract abort, while a sample that merely cannot be placed returns
// false.
bool RadiosityCache::AddBlock(BlockPool* pool, RenderStatistics* stats, const Vector3d& point,
                              const Vector3d& normal, const Vector3d& toNearestSurface,
                              const RGBColour& illuminance, double harmonicMeanDistance,
                              double nearestDistance, double quality, int bounceDepth, int pretraceStep,
                              int tileId)
{
    if (bounceDepth < 0 || bounceDepth > OT_DEPTH_MAX)
        InternalError("(bounceDepth >= 0) && (bounceDepth <= OT_DEPTH_MAX)");
    if (!((pretraceStep >= OT_PASS_FIRST && pretraceStep <= OT_PASS_MAX) || pretraceStep == OT_PASS_FINAL))
        InternalError("((pretraceStep >= OT_PASS_FIRST) && (pretraceStep <= OT_PASS_MAX)) || "
                      "(pretraceStep == OT_PASS_FINAL)");
    if (static_cast<std::size_t>(bounceDepth) >= recursionSettings.size())
        InternalError("bounceDepth < recursionLimit");

    // With a harmonic mean of 20 and a factor of 0.1 the sample is filed under a box of radius 2
    // around its point.
    const double radius =
        harmonicMeanDistance * recursionSettings[static_cast<std::size_t>(bounceDepth)].octreeSizeFactor;
    const Vector3d lo = point - Vector3d(radius);
    const Vector3d hi = point + Vector3d(radius);
    // The negated form also refuses a radius that is not a number.
    if (!(radius >= 0.0))
        return false;
    // Points at or below -OT_OFFSET would get negative cell coordinates,
    // whose ancestors never meet those of the others: they are not filed.
    for (int i = 0; i < 3; ++i)
    {
        if (!(point[i] > -OT_OFFSET) || !(std::fabs(lo[i]) < OT_COORDINATE_LIMIT) ||
            !(std::fabs(hi[i]) < OT_COORDINATE_LIMIT))
            return false;
    }

    // Taken only after all tests that can refuse the sample; a block taken and then left unfilled
    // would still be written by Save.
    ot_block_struct* s = pool->NewBlock();
    s->next = nullptr;
    s->point = point;
    s->normal = normal;
    s->toNearestSurface = toNearestSurface;
    s->illuminance = illuminance;
    s->harmonicMeanDistance = ToFloat(harmonicMeanDistance);
    s->nearestDistance = ToFloat(nearestDistance);
    s->quality = ToFloat(quality);
    s->tileId = tileId;
    s->pretraceStep = static_cast<std::uint8_t>(pretraceStep);
    s->bounceDepth = static_cast<std::uint8_t>(bounceDepth);

    ot_id_struct cell;
    ot_index_box(lo, hi, &cell);
    // Must stay last: from here on other threads can read the block without a lock.
    InsertBlock(GetNode(stats, cell), s);
    return true;
}

// Walks the tree without a lock and takes it only where something must change, then keeps it until
// the return. After locking, each pointer is read again, because another thread may have made the
// same change in between.
ot_node_struct* RadiosityCache::GetNode(RenderStatistics* stats, const ot_id_struct& id)
{
    std::unique_lock<std::mutex> lock(octree.treeMutex, std::defer_lock);
    const auto takeLock = [&lock]
    {
        if (!lock.owns_lock())
            lock.lock();
    };
    const auto countNode = [stats]
    {
        if (stats != nullptr)
            ++(*stats)[Radiosity_OctreeNodes];
    };

    // 1. An empty tree gets the wanted cell as its root.
    ot_node_struct* root = octree.root.load(std::memory_order_acquire);
    if (root == nullptr)
    {
        takeLock();
        root = octree.root.load(std::memory_order_acquire);
        if (root == nullptr)
        {
            root = NewNode(id);
            countNode();
            octree.root.store(root, std::memory_order_release);
            return root;
        }
    }

    // 2. The root grows until it is at least as large as the cell.
    if (root->id.sizeExponent < id.sizeExponent)
    {
        takeLock();
        // Ends at once if another thread has grown the root in the meantime.
        while (octree.root.load(std::memory_order_relaxed)->id.sizeExponent < id.sizeExponent)
            ot_newroot(&octree.root);
        root = octree.root.load(std::memory_order_acquire);
    }

    // 3. ... and until it holds the cell.
    ot_id_struct raised = RaisedTo(id, root->id.sizeExponent);
    // The cell belongs under the root exactly when its ancestor at the root's level is the root.
    if (!(raised == root->id))
    {
        takeLock();
        root = octree.root.load(std::memory_order_acquire);
        raised = RaisedTo(id, root->id.sizeExponent);
        // Root and ancestor rise together until they meet. Root index 5 and ancestor 6 on one axis
        // become 2 and 3, then 1 and 1.
        while (!(raised == root->id))
        {
            ot_newroot(&octree.root);
            root = octree.root.load(std::memory_order_acquire);
            ot_parent(&raised, &raised);
        }
    }

    // 4. Down to the cell, making the missing nodes.
    ot_node_struct* node = root;
    while (node->id.sizeExponent > id.sizeExponent)
    {
        // The ancestor of the wanted cell one level below the current node, so each turn follows
        // the path that leads to it.
        const ot_id_struct childId = RaisedTo(id, node->id.sizeExponent - 1);
        std::atomic<ot_node_struct*>& slot = node->children[ot_child_number(childId)];
        ot_node_struct* child = slot.load(std::memory_order_acquire);
        if (child == nullptr)
        {
            takeLock();
            child = slot.load(std::memory_order_acquire);
            if (child == nullptr)
            {
                child = NewNode(childId);
                countNode();
                // Release makes the finished node visible together with the pointer to it.
                slot.store(child, std::memory_order_release);
            }
        }
        node = child;
    }
    return node;
}

// The lock is for writers only. next is set before the head is published, so a reader going
// through the list finds either the old list or the new block followed by the old list.
void RadiosityCache::InsertBlock(ot_node_struct* node, ot_block_struct* block)
{
    const std::lock_guard<std::mutex> lock(octree.blockMutex);
    block->next = node->blocks.load(std::memory_order_relaxed);
    node->blocks.store(block, std::memory_order_release);
}

// Returns the sum of the weights, by which the caller can judge how well the point is covered. At
// 0 nothing usable was found and colour is left unchanged.
double RadiosityCache::FindReusableBlock(RenderStatistics& stats, double errorBound, const Vector3d& point,
                                         const Vector3d& normal, RGBColour& colour, int bounceDepth,
                                         int pretraceStep, int tileId)
{
    ot_node_struct* root = octree.root.load(std::memory_order_acquire);
    if (root == nullptr)
        return 0.0;

    // The empty braces set all sums and counters to zero, on which the callback builds.
    NearBlockQuery query{};
    query.point = point;
    query.normal = normal;
    query.errorBound = errorBound;
    query.pass = pretraceStep;
    query.tileId = tileId;
    ot_dist_traverse(root, point, bounceDepth, AverageNearBlock, &query);

    stats[Radiosity_OctreeLookups] += query.examined;
    for (int i = 0; i < 6; ++i)
        stats[static_cast<IntCounterIndex>(Radiosity_OctreeAccepts0 + i)] += query.passed[i];

    const double w = query.weightSum;
    if (w > 0.0)
    {
        for (int i = 0; i < 3; ++i)
            colour[i] = static_cast<float>(query.colourSum[i] / w);
    }
    return w;
}

// Uses its own stack instead of recursion and takes no lock. Blocks come in no particular order,
// and those added during the walk may be missed.
std::size_t RadiosityCache::VisitBlocks(const std::function<void(const ot_block_struct&)>& visit) const
{
    std::size_t count = 0;
    std::vector<const ot_node_struct*> pending;
    if (const ot_node_struct* root = octree.root.load(std::memory_order_acquire))
        pending.push_back(root);
    while (!pending.empty())
    {
        const ot_node_struct* node = pending.back();
        pending.pop_back();
        for (const auto& slot : node->children)
        {
            if (const ot_node_struct* child = slot.load(std::memory_order_acquire))
                pending.push_back(child);
        }
        for (const ot_block_struct* b = node->blocks.load(std::memory_order_acquire); b != nullptr;
             b = b->next)
        {
            visit(*b);
            ++count;
        }
    }
    return count;
}

// Returns true for refused samples too, since false would end the search for all others. passed[n]
// counts the samples that got through test n.
bool RadiosityCache::AverageNearBlock(ot_block_struct* block, void* data)
{
    NearBlockQuery& q = *static_cast<NearBlockQuery*>(data);
    ++q.examined;

    // 0: samples of the query's own pass only from its own block.
    if (block->pretraceStep == q.pass && block->tileId != q.tileId)
        return true;
    // Whether another tile's sample of the same pass is already there depends on the timing of
    // threads; the test above keeps that out of the result.
    ++q.passed[0];

    // 1: within the validity radius times the error bound.
    const Vector3d delta = q.point - block->point;
    double r = block->harmonicMeanDistance;
    const double bound = q.errorBound;
    const double d2 = delta.lengthSqr();
    // Compares squares, so that most distant samples cost no square root. A radius of 0 is refused
    // even at distance 0.
    if (!(d2 < (r * bound) * (r * bound)))
        return true;
    ++q.passed[1];

    // The radius shrinks towards the sample's nearest surface.
    const double d = std::sqrt(d2);
    Vector3d u;
    // Closer than this the direction is mostly rounding error, so u is neither set nor used.
    if (d > 1e-6)
    {
        u = delta / d;
        const double t = dot(u, block->toNearestSurface);
        // Blends by how directly the query lies towards that surface: radius 10, nearest distance
        // 2 and t = 0.5 give 6.
        if (t > 0.0)
            r = r * (1.0 - t) + block->nearestDistance * t;
    }

    // 2: within the shrunk radius.
    if (!(d < r * bound))
        return true;
    // From here on r and bound are not 0, as d is not negative and lies below their product; both
    // are divided by below.
    ++q.passed[2];

    // 3: the error of normal difference and distance.
    const double error = 2.0 * std::sqrt(std::fabs(1.0 - dot(q.normal, block->normal))) + d / r;
    // Example: normals with a dot product of 0.98 give 2 * sqrt(0.02) = 0.283, and distance 1 at
    // radius 10 adds 0.1. The error of 0.383 passes a bound of 0.5.
    if (!(error < bound))
        return true;
    ++q.passed[3];

    // 4: the query point is not behind the sample.
    double inFront = 1.0;
    if (d > 1e-6)
    {
        const Vector3d normalSum = q.normal + block->normal;
        inFront = dot(u, normalSum) / normalSum.length();
        // Points slightly behind the sample are let through, and their weight is lowered further
        // down.
        if (!(inFront > -0.05))
            return true;
    }
    ++q.passed[4];

    const double qe = error / bound;
    double w;
    // Both curves fall from 1 at no error to 0 at the bound. This one is S-shaped, and its halves
    // meet at 0.5. For the example error 0.383 at bound 0.5, qe is 0.766: the straight line gives
    // 0.234, the curve 0.110.
    if (q.pass == OT_PASS_FINAL && block->bounceDepth == 0)
        w = qe < 0.5 ? 1.0 - 2.0 * qe * qe : 2.0 * (1.0 - qe) * (1.0 - qe);
    else
        w = 1.0 - qe;
    // Fades from full weight at 0 to none at -0.05, where the test above cuts off, so there is no
    // jump; -0.02 keeps 0.6.
    if (inFront <= 0.0)
        w *= 1.0 + 20.0 * inFront;

    // 5: weights too small to matter are dropped.
    if (!(w > 0.001))
        return true;
    ++q.passed[5];

    // Quality comes in after the cut, so a poor sample is weakened but not dropped for it.
    w *= block->quality;
    for (int i = 0; i < 3; ++i)
        q.colourSum[i] += static_cast<float>(static_cast<double>(block->illuminance[i]) * w);
    q.weightSum += w;
    return true;
}

} // namespace qel
