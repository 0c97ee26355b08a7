// The hue integral of a wavelength: the table's ends, interpolation between
// its 5 nm rows and the clamping outside the visible band.
#include "backend/colour/spectral.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{

using qel::RGBColour;
using qel::SpectralBand;

// NaN is expected to give the low end, like a wavelength below the table, while positive infinity
// gives the high end.
TEST(SpectralTest, HueIntegralAtTableRowsBetweenThemAndBeyondTheEnds)
{
    struct Case
    {
        double wavelength;
        // At 601 nm the expected red is 0.8 * 0.1215 + 0.2 * 0.1483 = 0.12686.
        float red, green, blue;
    };
    const std::vector<Case> cases = {
        {375.0, 0.0f, 0.0f, 0.0f},
        {300.0, 0.0f, 0.0f, 0.0f},
        {-1e300, 0.0f, 0.0f, 0.0f},
        {std::numeric_limits<double>::quiet_NaN(), 0.0f, 0.0f, 0.0f},
        {380.0, 0.0009f, 0.0f, 0.0038f},
        // Halfway between the first two rows.
        {377.5, 0.00045f, 0.0f, 0.0019f},
        {555.0, 0.0404f, 0.2724f, 0.9878f},
        // A fifth of the way from 600 to 605 nm.
        {601.0, 0.1215f * 0.8f + 0.1483f * 0.2f, 0.6340f * 0.8f + 0.6733f * 0.2f, 1.0f},
        {735.0, 0.9998f, 1.0f, 1.0f},
        {740.0, 1.0f, 1.0f, 1.0f},
        {900.0, 1.0f, 1.0f, 1.0f},
        {1e300, 1.0f, 1.0f, 1.0f},
        {std::numeric_limits<double>::infinity(), 1.0f, 1.0f, 1.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.wavelength);
        const RGBColour h = SpectralBand::GetHueIntegral(c.wavelength);
        // The tolerance is absolute, which suits integrals that run from 0 to 1 and are exactly 0
        // at the low end.
        EXPECT_NEAR(h.red(), c.red, 1e-6f);
        EXPECT_NEAR(h.green(), c.green, 1e-6f);
        EXPECT_NEAR(h.blue(), c.blue, 1e-6f);
    }
}

// Steps of 1 nm land four times between neighbouring rows, so a fall inside an interval shows as
// well as one at a row. The walk starts below the first row and ends past the last, taking in both
// clamps.
TEST(SpectralTest, HueIntegralNeverFallsAcrossTheVisibleBand)
{
    RGBColour previous = SpectralBand::GetHueIntegral(370.0);
    for (double w = 371.0; w <= 745.0; w += 1.0)
    {
        const RGBColour h = SpectralBand::GetHueIntegral(w);
        for (std::size_t c = 0; c < 3; ++c)
            EXPECT_GE(h[c], previous[c]) << "channel " << c << " at " << w << " nm";
        previous = h;
    }
}

TEST(SpectralTest, NewBandIsTheWholeVisibleBand)
{
    const SpectralBand band;
    // A centre of 555 and a width of 350 span 380 to 730 nm, since 555 - 175 = 380 and 555 + 175 =
    // 730.
    EXPECT_EQ(band.GetCenter(), 555.0f);
    EXPECT_EQ(band.GetWidth(), 350.0f);
}

} // namespace
