/*
 * Hands out the blocks of the render area to render threads, takes back their finished pixels and
 * reports pixels and progress to the front end. SetRenderArea lays out the block grid,
 * SetNextRectangle starts a pass, and threads then alternate between GetNextRectangle and
 * CompletedRectangle, with nextBlockMutex guarding the hand-out state they share. Normally a
 * block's pixels travel in a message of their own. In real-time mode they are gathered in the
 * frame buffer of RTRData instead, which sends whole frames, and CompletedFrame is the barrier
 * where threads meet before the next frame.
 */
#include "backend/scene/viewdata.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <iterator>

#include "backend/control/renderbackend.h"
#include "base/blocklayout.h"
#include "base/errors.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"
#include "base/types.h"

namespace qel
{

using namespace qel_base::Protocol;

namespace
{

// Frame buffers above this many pixels are refused rather than allocated.
constexpr std::uint64_t kMaxFramePixels = std::uint64_t(1) << 28;

// Pixel counts travel as 64-bit integers; a count beyond their range (never
// reached in practice) is clamped rather than wrapped.
QELMSLong Count(std::uint64_t n)
{
    return n > std::uint64_t(INT64_MAX) ? INT64_MAX : QELMSLong(n);
}

// A sample position truncated toward zero; positions outside the 32-bit
// range are clamped.
QELMSInt TruncatePosition(double v)
{
    // The comparison is negated so that NaN, which fails every comparison, enters this branch too
    // and becomes 0. Converting NaN or an out-of-range double to an integer is undefined, so both
    // tests must come before the cast.
    if (!(v > double(INT32_MIN)))
        return v != v ? 0 : INT32_MIN;
    if (!(v < double(INT32_MAX)))
        return INT32_MAX;
    return QELMSInt(v);
}

// Five floats a pixel, in the same order as the frame buffer of real-time mode.
void AppendColour(std::vector<QELMSFloat>& out, const RGBFTColour& c)
{
    out.push_back(c.red());
    out.push_back(c.green());
    out.push_back(c.blue());
    out.push_back(c.filter());
    out.push_back(c.transmit());
}

[[noreturn]] void InternalError(const char* condition)
{
    throw qel_base::Exception("CompletedRectangle", __FILE__, __LINE__, qel_base::InvalidDataSize, condition);
}

} // namespace

// Member initialisers run before the body, so the radiosity settings need their own test for a
// null scene; only then can the body raise the proper exception.
ViewData::ViewData(const std::shared_ptr<SceneData>& sd)
    : pixelsHandedOut(0), pixelsHandedOutInPass(0), pixelsCompleted(0), nextBlock(0), nextBlockWrapped(false),
      highestTraceLevel(0), width(160), height(120), blockWidth(10), blockHeight(8), blockSize(32),
      renderArea(0, 0, 119, 159), radiosityCache(sd ? sd->radiositySettings : SceneRadiositySettings()),
      sceneData(sd), viewId(0), realTimeRaytracing(false), renderPattern(0), blockStep(0), quality(9),
      qualityFlags(1020)
{
    // Every message of the view takes its addresses from the scene data.
    if (!sceneData)
        throw qel_base::Exception("ViewData", __FILE__, __LINE__, qel_base::NullPointer);
}

ViewData::~ViewData()
{
    // RTRData keeps a reference to this view, so it goes first, while the view is still whole.
    rtrData.reset();
    FreeBlockInfos();
}

void ViewData::FreeBlockInfos()
{
    for (BlockInfo* info : blockInfoList)
        delete info;
    blockInfoList.clear();
}

// The area's edges are inclusive: in an image 160 pixels wide, right may be at most 159. The
// parameter checks come before the first change, so a rejected call leaves the previous layout in
// place. The skip list and the pixel counters are not touched here; SetNextRectangle sets those up
// for a pass.
void ViewData::SetRenderArea(unsigned int imageWidth, unsigned int imageHeight, const qel_base::QELRect& area,
                             unsigned int size)
{
    if (imageWidth < 1 || imageHeight < 1)
        throw qel_base::Exception("SetRenderArea", __FILE__, __LINE__, qel_base::InvalidParameter,
                                  "Image width and height must be at least 1");
    if (area.left > area.right || area.top > area.bottom || area.right >= imageWidth ||
        area.bottom >= imageHeight)
        throw qel_base::Exception("SetRenderArea", __FILE__, __LINE__, qel_base::InvalidParameter,
                                  "Render area lies outside the image");
    if (size < 1)
        throw qel_base::Exception("SetRenderArea", __FILE__, __LINE__, qel_base::InvalidParameter,
                                  "Block size must be at least 1");

    // Widened to 64 bits so that the product below cannot wrap before it is compared with the
    // 32-bit limit.
    const std::uint64_t across = qel_base::BlockLayout::BlocksAlong(area.GetWidth(), size);
    const std::uint64_t down = qel_base::BlockLayout::BlocksAlong(area.GetHeight(), size);
    // Block indices are 32-bit.
    if (across * down > std::uint64_t(UINT32_MAX))
        throw qel_base::Exception("SetRenderArea", __FILE__, __LINE__, qel_base::InvalidParameter,
                                  "Too many blocks for the render area");

    std::lock_guard<std::mutex> lock(nextBlockMutex);
    // Deletes the infos of the old grid, so no thread may still be using a BlockInfo pointer it
    // got from GetNextRectangle.
    FreeBlockInfos();
    blockInfoList.assign(std::size_t(across * down), nullptr);
    width = imageWidth;
    height = imageHeight;
    renderArea = area;
    blockSize = size;
    blockWidth = unsigned(across);
    blockHeight = unsigned(down);
    nextBlock = 0;
    nextBlockWrapped = false;
    blockBusyList.clear();
    blockPostponedList.clear();
}

// The frame buffer takes its size from the view's width and height when it is built, so
// SetRenderArea has to run first; a later change of size needs another call here.
void ViewData::SetRealTimeRaytracing(bool on, int threads)
{
    rtrData.reset();
    realTimeRaytracing = on;
    if (on)
        rtrData = std::make_unique<RTRData>(*this, threads);
}

// Maps a serial number to a column and row of the grid. The mapping depends on renderPattern and
// blockStep, so a serial names the same place only while both stay the same.
void ViewData::getBlockXY(unsigned int nb, unsigned int& x, unsigned int& y) const
{
    qel_base::BlockLayout::BlockXY(nb, blockWidth, blockHeight, renderPattern, blockStep, x, y);
}

qel_base::QELRect ViewData::BlockRect(unsigned int x, unsigned int y) const
{
    return qel_base::BlockLayout::BlockRect(renderArea, blockSize, x, y);
}

// Hands out each block at most once a pass, in serial order. False means that the pass has no
// blocks left, and leaves rect and serial untouched.
bool ViewData::GetNextRectangle(qel_base::QELRect& rect, unsigned int& serial)
{
    std::lock_guard<std::mutex> lock(nextBlockMutex);
    const unsigned int n = blockWidth * blockHeight;

    while (true)
    {
        if (nextBlock >= n)
            return false;
        auto skipped = blockSkipList.find(nextBlock);
        if (skipped == blockSkipList.end())
            break;
        // Skip entries are used up as the scan passes them, which is why SetNextRectangle takes
        // the list anew for each pass.
        blockSkipList.erase(skipped);
        ++nextBlock;
    }

    unsigned int x, y;
    getBlockXY(nextBlock, x, y);
    rect = BlockRect(x, y);
    // The first counter runs on over all passes; the second starts at zero with each pass and
    // feeds the pending count of the progress report.
    pixelsHandedOut += rect.GetArea();
    pixelsHandedOutInPass += rect.GetArea();
    serial = nextBlock;
    ++nextBlock;
    blockBusyList.insert(serial);
    return true;
}

// A block conflicts with a busy block of the same or a lower serial that lies a multiple of stride
// before it. With stride 4, block 9 conflicts with busy 1 or 5 but not with 6. The early break
// relies on the busy list being sorted. The caller holds nextBlockMutex and passes a stride other
// than 0.
bool ViewData::Conflicts(unsigned int block, unsigned int stride) const
{
    for (unsigned int busy : blockBusyList)
    {
        if (busy > block)
            break;
        if ((block - busy) % stride == 0)
            return true;
    }
    return false;
}

bool ViewData::GetNextRectangle(qel_base::QELRect& rect, unsigned int& serial, BlockInfo*& blockInfo,
                                unsigned int stride)
{
    std::lock_guard<std::mutex> lock(nextBlockMutex);
    const unsigned int n = blockWidth * blockHeight;
    std::vector<unsigned int> postpone;

    // With a stride, postponed blocks get the first chance, lowest serial first, and the scan goes
    // on from nextBlock only if all of them still conflict. Take stride 4, blocks 0 and 1 busy and
    // nextBlock 4: 4 and 5 conflict and are postponed, 6 is handed out and nextBlock becomes 7.
    // Once 0 completes, the next call returns 4.
    if (stride != 0)
    {
        bool found = false;
        for (auto i = blockPostponedList.begin(); i != blockPostponedList.end(); ++i)
        {
            if (!Conflicts(*i, stride))
            {
                serial = *i;
                blockPostponedList.erase(i);
                found = true;
                break;
            }
        }
        if (!found)
        {
            unsigned int i = nextBlock;
            for (; i < n; ++i)
            {
                if (blockSkipList.count(i) != 0)
                    continue;
                // A block already postponed waits there, not in the scan.
                if (blockPostponedList.count(i) != 0)
                    continue;
                if (Conflicts(i, stride))
                {
                    postpone.push_back(i);
                    continue;
                }
                break;
            }
            // False may be temporary here, as the blocks left may only be waiting for busy ones.
            // Neither nextBlock nor the postponed list has changed, so the conflicting blocks just
            // collected are scanned again by the next call.
            if (i >= n)
                return false;
            serial = i;
            nextBlock = i + 1;
        }
    }
    else
    {
        if (n == 0)
            return false;
        // Without a stride the scan goes round the grid repeatedly, so that blocks can be handed
        // out again for further work.
        const unsigned int start = nextBlock;
        while (true)
        {
            if (nextBlock >= n)
            {
                nextBlock = 0;
                nextBlockWrapped = true;
            }
            const unsigned int i = nextBlock;
            // The first lap takes blocks whether or not they have an info. After the wrap, a block
            // without one is passed over, since its last completion left nothing to continue from.
            // Busy blocks are passed over so that two threads never hold the same one.
            const bool pass = (nextBlockWrapped && blockInfoList[i] == nullptr) ||
                              blockSkipList.count(i) != 0 || blockBusyList.count(i) != 0;
            if (!pass)
                break;
            ++nextBlock;
            if (nextBlock == start)
                return false;
        }
        serial = nextBlock;
        ++nextBlock;
    }

    unsigned int x, y;
    getBlockXY(serial, x, y);
    rect = BlockRect(x, y);
    pixelsHandedOut += rect.GetArea();
    pixelsHandedOutInPass += rect.GetArea();
    blockBusyList.insert(serial);
    // Postponed blocks are recorded only now that a block was found, because nextBlock has moved
    // beyond them and the scan would not meet them again.
    blockPostponedList.insert(postpone.begin(), postpone.end());
    // The info kept from the block's last completion, or null if there is none. The list still
    // owns it; the pointer stays valid until ReplaceBlockInfo swaps it or the grid is laid out
    // anew.
    blockInfo = blockInfoList[serial];
    return true;
}

// Takes ownership of info, which may be null to drop the stored one. The caller holds
// nextBlockMutex.
void ViewData::ReplaceBlockInfo(unsigned int serial, BlockInfo* info)
{
    if (serial >= blockInfoList.size())
    {
        // Not a block of this view: the info cannot be kept.
        delete info;
        return;
    }
    // A thread may hand back the very info it was given, which must then survive.
    if (blockInfoList[serial] != info)
        delete blockInfoList[serial];
    blockInfoList[serial] = info;
}

// Called with nextBlockMutex held.
bool ViewData::FrameCompleteLocked() const
{
    if (!blockBusyList.empty())
        return false;
    const unsigned int n = blockWidth * blockHeight;
    if (nextBlock >= n)
        return true;
    // Every block not yet handed out must be a skipped one.
    const auto first = blockSkipList.lower_bound(nextBlock);
    // Counts the skip entries from nextBlock up to n, ignoring any beyond the grid. With n 10,
    // nextBlock 8 and entries 8 and 9, two entries match the two blocks left, so the frame is
    // complete.
    const auto last = blockSkipList.lower_bound(n);
    return std::uint64_t(std::distance(first, last)) == std::uint64_t(n - nextBlock);
}

void ViewData::CompletedRectangle(const qel_base::QELRect& rect, unsigned int serial, float completion,
                                  BlockInfo* blockInfo)
{
    bool frameDone = false;
    std::uint64_t pending = 0;
    std::uint64_t area = rect.GetArea();
    {
        // The lock ends with this scope, before anything is sent: SendFrame takes counterMutex,
        // and the two mutexes are never held together.
        std::lock_guard<std::mutex> lock(nextBlockMutex);
        blockBusyList.erase(serial);
        ReplaceBlockInfo(serial, blockInfo);
        if (realTimeRaytracing)
            frameDone = FrameCompleteLocked();
        else
        {
            // A 32 x 32 block with completion 0.25 adds 256 pixels. The range test keeps the
            // conversion defined: a negative, NaN or too large product adds nothing.
            const double done = double(float(area)) * double(completion);
            const std::uint64_t add = (done > 0.0 && done < 1.8e19) ? std::uint64_t(done) : 0;
            const std::uint64_t completed = pixelsCompleted.fetch_add(add) + add;
            // Held at zero because the unsigned difference would wrap if more pixels were
            // completed than handed out.
            pending = pixelsHandedOutInPass > completed ? pixelsHandedOutInPass - completed : 0;
        }
    }

    if (realTimeRaytracing)
    {
        // The last block of a frame sends the frame, so that every frame
        // reaches the front end whoever drives the frame loop.
        if (frameDone && rtrData)
            rtrData->SendFrame();
        return;
    }

    QELMS_Object obj(kProgress_Render);
    obj.SetLong(kAttrPixels, Count(renderArea.GetArea()));
    obj.SetLong(kAttrPixelsPending, Count(pending));
    obj.SetLong(kAttrPixelsCompleted, Count(pixelsCompleted.load()));
    RenderBackend::SendViewOutput(viewId, sceneData->frontendAddress, kIdentProgress, obj);
}

void ViewData::CompletedRectangle(const qel_base::QELRect& rect, unsigned int serial,
                                  const std::vector<RGBFTColour>& pixels, unsigned int size, bool final,
                                  float completion, BlockInfo* blockInfo)
{
    if (realTimeRaytracing && rtrData)
    {
        // The pixels must fill the rectangle exactly, row by row, since the loop below reads them
        // with one running index.
        if (pixels.size() != rect.GetArea())
            InternalError("pixels.size() == rect.GetArea()");
        std::size_t i = 0;
        for (unsigned int y = rect.top; y <= rect.bottom; ++y)
        {
            for (unsigned int x = rect.left; x <= rect.right; ++x, ++i)
            {
                // Rows are as long as the whole image, not the render area. With width 160, the
                // pixel at x 3, y 2 starts at (2 * 160 + 3) * 5 = 1615.
                const std::uint64_t offset = (std::uint64_t(y) * width + x) * 5;
                if (rtrData->rtrPixels.size() < offset + 5)
                    InternalError("rtrData->rtrPixels.size() >= offset + 5");
                float* p = &rtrData->rtrPixels[std::size_t(offset)];
                p[0] = pixels[i].red();
                p[1] = pixels[i].green();
                p[2] = pixels[i].blue();
                p[3] = pixels[i].filter();
                p[4] = pixels[i].transmit();
            }
        }
    }
    else
    {
        std::vector<QELMSFloat> data;
        data.reserve(pixels.size() * 5);
        for (const RGBFTColour& c : pixels)
            AppendColour(data, c);

        QELMS_Message msg(kObjectPixelData, kClassViewImage, kIdentPixelBlockSet);
        msg.SetFloatVector(kAttrPixelBlock, data);
        // The block's serial goes along only with its final pixels; a message without it carries
        // an interim state.
        if (final)
            msg.SetInt(kAttrPixelId, QELMSInt(serial));
        msg.SetInt(kAttrPixelSize, QELMSInt(size));
        msg.SetInt(kAttrLeft, QELMSInt(rect.left));
        msg.SetInt(kAttrTop, QELMSInt(rect.top));
        msg.SetInt(kAttrRight, QELMSInt(rect.right));
        msg.SetInt(kAttrBottom, QELMSInt(rect.bottom));
        msg.SetInt(kAttrViewId, viewId);
        msg.SetSourceAddress(sceneData->backendAddress);
        msg.SetDestinationAddress(sceneData->frontendAddress);
        QELMS_SendMessage(msg);
    }

    // Has to come last: it takes the block off the busy list, and in real-time mode that may send
    // the frame, which must already contain these pixels.
    CompletedRectangle(rect, serial, completion, blockInfo);
}

void ViewData::CompletedRectangle(const qel_base::QELRect& rect, unsigned int serial,
                                  const std::vector<Vector2d>& positions,
                                  const std::vector<RGBFTColour>& colours, unsigned int size, bool final,
                                  float completion, BlockInfo* blockInfo)
{
    // The two lists are matched by index: three points make six position integers and fifteen
    // colour floats.
    if (positions.size() != colours.size())
        throw qel_base::Exception("CompletedRectangle", __FILE__, __LINE__, -3,
                                  "Number of pixel colors and pixel positions does not match!");

    std::vector<QELMSInt> pos;
    pos.reserve(positions.size() * 2);
    for (const Vector2d& p : positions)
    {
        pos.push_back(TruncatePosition(p.x()));
        pos.push_back(TruncatePosition(p.y()));
    }
    std::vector<QELMSFloat> cols;
    cols.reserve(colours.size() * 5);
    for (const RGBFTColour& c : colours)
        AppendColour(cols, c);

    QELMS_Message msg(kObjectPixelData, kClassViewImage, kIdentPixelSet);
    msg.SetIntVector(kAttrPixelPositions, pos);
    msg.SetFloatVector(kAttrPixelColors, cols);
    if (final)
        msg.SetInt(kAttrPixelId, QELMSInt(serial));
    msg.SetInt(kAttrPixelSize, QELMSInt(size));
    msg.SetInt(kAttrViewId, viewId);
    msg.SetSourceAddress(sceneData->backendAddress);
    msg.SetDestinationAddress(sceneData->frontendAddress);
    QELMS_SendMessage(msg);

    CompletedRectangle(rect, serial, completion, blockInfo);
}

// Starts a pass at block first, leaving out the blocks in bsl. Busy entries are dropped without
// waiting for their threads, so blocks of the previous pass should be completed before this is
// called. The total in pixelsHandedOut is kept.
void ViewData::SetNextRectangle(const std::set<unsigned int>& bsl, unsigned int first)
{
    std::lock_guard<std::mutex> lock(nextBlockMutex);
    if (&bsl != &blockSkipList)
        blockSkipList = bsl;
    blockBusyList.clear();
    blockPostponedList.clear();
    nextBlock = first;
    nextBlockWrapped = false;
    pixelsHandedOutInPass = 0;
    pixelsCompleted.store(0);
}

void ViewData::SetHighestTraceLevel(unsigned int htl)
{
    std::lock_guard<std::mutex> lock(setBlockMutex);
    // The level only rises, so threads may report in any order: 5 and then 3 leaves 5.
    highestTraceLevel = std::max(highestTraceLevel, htl);
}

unsigned int ViewData::GetHighestTraceLevel() const
{
    std::lock_guard<std::mutex> lock(setBlockMutex);
    return highestTraceLevel;
}

std::uint64_t ViewData::GetPixelsHandedOut() const
{
    std::lock_guard<std::mutex> lock(nextBlockMutex);
    return pixelsHandedOut;
}

RTRData::RTRData(ViewData& vd, int threads)
    : numFrames(0), numThreads(threads < 1 ? 1 : threads), numThreadsCompleted(0), viewData(vd),
      numPixelsCompleted(0), barrierGeneration(0), width(vd.GetWidth()), height(vd.GetHeight())
{
    const std::uint64_t pixels = std::uint64_t(width) * height;
    // An image of exactly the limit, such as 16384 x 16384, still passes; at five floats a pixel
    // its buffer takes 5 GiB. The test comes before the allocation.
    if (pixels > kMaxFramePixels)
        throw qel_base::Exception("RTRData", __FILE__, __LINE__, qel_base::InvalidParameter,
                                  "Image too large for real-time raytracing");
    rtrPixels.assign(std::size_t(pixels) * 5, 0.0f);
}

RTRData::~RTRData()
{
    std::lock_guard<std::mutex> lock(counterMutex);
    event.notify_all();
}

unsigned int RTRData::GetFrameCount() const
{
    std::lock_guard<std::mutex> lock(counterMutex);
    return numFrames;
}

// Sends the whole image, so pixels outside the render area go out as the zeros the buffer was
// filled with.
void RTRData::SendFrame()
{
    std::lock_guard<std::mutex> lock(counterMutex);
    try
    {
        std::vector<QELMSFloat> data(rtrPixels.begin(), rtrPixels.end());
        QELMS_Message msg(kObjectPixelData, kClassViewImage, kIdentPixelBlockSet);
        msg.SetFloatVector(kAttrPixelBlock, data);
        ++numFrames;
        msg.SetInt(kAttrPixelSize, 1);
        msg.SetInt(kAttrLeft, 0);
        msg.SetInt(kAttrTop, 0);
        msg.SetInt(kAttrRight, QELMSInt(width - 1));
        msg.SetInt(kAttrBottom, QELMSInt(height - 1));
        msg.SetInt(kAttrViewId, viewData.viewId);
        msg.SetSourceAddress(viewData.sceneData->backendAddress);
        msg.SetDestinationAddress(viewData.sceneData->frontendAddress);
        QELMS_SendMessage(msg);

        // Adds up over all frames while the pixel total stays that of one: the third frame of a
        // 160 x 120 view reports 57600 completed of 19200.
        numPixelsCompleted += std::uint64_t(width) * height;
        QELMS_Object obj(kProgress_Render);
        obj.SetLong(kAttrPixels, Count(std::uint64_t(width) * height));
        obj.SetLong(kAttrPixelsPending, 0);
        obj.SetLong(kAttrPixelsCompleted, Count(numPixelsCompleted));
        RenderBackend::SendViewOutput(viewData.viewId, viewData.sceneData->frontendAddress, kIdentProgress,
                                      obj);
    }
    catch (const qel_base::Exception&)
    {
        event.notify_all();
        throw;
    }
}

// Barrier at the end of a frame. Returns the camera for the next frame, or null to keep the
// current one; the pointer refers into the scene data, which keeps ownership.
const Camera* RTRData::CompletedFrame()
{
    std::unique_lock<std::mutex> lock(counterMutex);
    ++numThreadsCompleted;
    if (numThreadsCompleted < numThreads)
    {
        const std::uint64_t generation = barrierGeneration;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // The generation tells a released thread from one that timed out, even after a spurious
        // wake-up. A thread giving up after three seconds takes back its own count; a released one
        // must not, as the last thread has already reset the counter to zero.
        if (!event.wait_until(lock, deadline, [&] { return barrierGeneration != generation; }))
            --numThreadsCompleted;
    }
    else
    {
        // The last thread of the frame restarts the hand-out for the next.
        numThreadsCompleted = 0;
        ++barrierGeneration;
        // SetNextRectangle takes nextBlockMutex, so counterMutex is released around it to keep the
        // two from nesting.
        lock.unlock();
        viewData.SetNextRectangle(std::set<unsigned int>(), 0);
        lock.lock();
        event.notify_all();
    }

    const SceneData& sd = *viewData.sceneData;
    // Clockless animation steps through the declared cameras; with none
    // declared the view keeps its camera.
    if (sd.clocklessAnimation && !sd.cameras.empty())
        return &sd.cameras[numFrames % sd.cameras.size()];
    return nullptr;
}

} // namespace qel
