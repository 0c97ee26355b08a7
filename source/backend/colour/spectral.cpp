/*
 * Turns a wavelength into the cumulative share of red, green and blue by interpolating in a fixed
 * table. The wavelength is first mapped to a fractional row, then clamped to the table, and the
 * two neighbouring rows are blended channel by channel. Because the shares are cumulative, the
 * result for one wavelength minus that for a shorter one gives the share of the band between them.
 * The code keeps no state that changes.
 */
#include "backend/colour/spectral.h"

#include <algorithm>
#include <cmath>

namespace qel
{

namespace
{

// Cumulative share of each channel of the wavelengths up to 375 + 5 x row
// nanometres.
constexpr int kHueRows = 74;
// Row 0 stands for 375 nm and row 73 for 740 nm. Each column must never fall from one row to the
// next and must end at 1; otherwise the difference of two integrals could turn negative, or the
// whole band would not sum to full white.
constexpr float kSpectralHueIntegral[kHueRows][3] = {
    {0.0000f, 0.0000f, 0.0000f}, {0.0009f, 0.0000f, 0.0038f}, {0.0029f, 0.0000f, 0.0113f},
    {0.0058f, 0.0000f, 0.0222f}, {0.0094f, 0.0000f, 0.0363f}, {0.0135f, 0.0000f, 0.0534f},
    {0.0178f, 0.0000f, 0.0734f}, {0.0223f, 0.0000f, 0.0960f}, {0.0267f, 0.0000f, 0.1210f},
    {0.0308f, 0.0000f, 0.1482f}, {0.0344f, 0.0000f, 0.1775f}, {0.0374f, 0.0000f, 0.2085f},
    {0.0394f, 0.0000f, 0.2412f}, {0.0404f, 0.0000f, 0.2753f}, {0.0404f, 0.0000f, 0.3106f},
    {0.0404f, 0.0000f, 0.3470f}, {0.0404f, 0.0000f, 0.3841f}, {0.0404f, 0.0000f, 0.4219f},
    {0.0404f, 0.0000f, 0.4600f}, {0.0404f, 0.0000f, 0.4984f}, {0.0404f, 0.0000f, 0.5368f},
    {0.0404f, 0.0000f, 0.5750f}, {0.0404f, 0.0000f, 0.6128f}, {0.0404f, 0.0000f, 0.6500f},
    {0.0404f, 0.0000f, 0.6864f}, {0.0404f, 0.0045f, 0.7218f}, {0.0404f, 0.0131f, 0.7560f},
    {0.0404f, 0.0256f, 0.7888f}, {0.0404f, 0.0417f, 0.8200f}, {0.0404f, 0.0612f, 0.8494f},
    {0.0404f, 0.0839f, 0.8768f}, {0.0404f, 0.1095f, 0.9020f}, {0.0404f, 0.1378f, 0.9248f},
    {0.0404f, 0.1684f, 0.9449f}, {0.0404f, 0.2013f, 0.9623f}, {0.0404f, 0.2360f, 0.9767f},
    {0.0404f, 0.2724f, 0.9878f}, {0.0404f, 0.3102f, 0.9956f}, {0.0404f, 0.3492f, 0.9997f},
    {0.0404f, 0.3891f, 1.0000f}, {0.0429f, 0.4297f, 1.0000f}, {0.0502f, 0.4707f, 1.0000f},
    {0.0620f, 0.5119f, 1.0000f}, {0.0780f, 0.5530f, 1.0000f}, {0.0979f, 0.5937f, 1.0000f},
    {0.1215f, 0.6340f, 1.0000f}, {0.1483f, 0.6733f, 1.0000f}, {0.1781f, 0.7117f, 1.0000f},
    {0.2105f, 0.7487f, 1.0000f}, {0.2454f, 0.7841f, 1.0000f}, {0.2823f, 0.8178f, 1.0000f},
    {0.3210f, 0.8494f, 1.0000f}, {0.3611f, 0.8786f, 1.0000f}, {0.4024f, 0.9054f, 1.0000f},
    {0.4446f, 0.9293f, 1.0000f}, {0.4873f, 0.9501f, 1.0000f}, {0.5302f, 0.9677f, 1.0000f},
    {0.5731f, 0.9817f, 1.0000f}, {0.6155f, 0.9919f, 1.0000f}, {0.6573f, 0.9981f, 1.0000f},
    {0.6982f, 1.0000f, 1.0000f}, {0.7377f, 1.0000f, 1.0000f}, {0.7756f, 1.0000f, 1.0000f},
    {0.8116f, 1.0000f, 1.0000f}, {0.8454f, 1.0000f, 1.0000f}, {0.8767f, 1.0000f, 1.0000f},
    {0.9052f, 1.0000f, 1.0000f}, {0.9306f, 1.0000f, 1.0000f}, {0.9525f, 1.0000f, 1.0000f},
    {0.9707f, 1.0000f, 1.0000f}, {0.9849f, 1.0000f, 1.0000f}, {0.9947f, 1.0000f, 1.0000f},
    {0.9998f, 1.0000f, 1.0000f}, {1.0000f, 1.0000f, 1.0000f},
};

} // namespace

// Wavelengths outside the table take the value of the nearest end, so the result stays between 0
// and 1 in each channel.
RGBColour SpectralBand::GetHueIntegral(double wavelength)
{
    // A wavelength that is not a number counts as the lower end, so that the
    // row index is always in range.
    double x = (wavelength - 375.0) * 0.2;
    // The test for NaN must come first: std::clamp would pass a NaN through, and converting that
    // to int is undefined.
    x = std::isnan(x) ? 0.0 : std::clamp(x, 0.0, double(kHueRows - 1));
    // Capped at 72 so that row i + 1 exists. At 740 nm x is 73, i is 72 and f is 1, which gives
    // exactly the last row.
    const int i = std::min(int(x), kHueRows - 2);
    // At 587 nm x is 42.4, so i is 42 and f about 0.4; red becomes 0.0780 x 0.4 + 0.0620 x 0.6 =
    // 0.0684.
    const double f = x - i;
    RGBColour result;
    for (int c = 0; c < 3; ++c)
    {
        // Both products are rounded to float before they are added; summing in double instead
        // could change the last bits of the result.
        const float upper = float(kSpectralHueIntegral[i + 1][c] * f);
        const float lower = float(kSpectralHueIntegral[i][c] * (1.0 - f));
        result[std::size_t(c)] = upper + lower;
    }
    return result;
}

} // namespace qel
