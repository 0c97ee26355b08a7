// The quality feature bits of a view: which parts of the tracer run at the
// chosen quality level.
#ifndef QEL_BACKEND_SCENE_QUALITY_H
#define QEL_BACKEND_SCENE_QUALITY_H

namespace qel
{

constexpr unsigned int kQualityPigmentOnly = 0x1;
constexpr unsigned int kQualityQuickColours = 0x2;
constexpr unsigned int kQualityShadows = 0x4;
// Without it every area light acts as a point light at its centre.
constexpr unsigned int kQualityAreaLights = 0x8;
constexpr unsigned int kQualityRefraction = 0x10;
constexpr unsigned int kQualityReflection = 0x20;
constexpr unsigned int kQualityNormals = 0x40;
// Media, fog and rainbows.
constexpr unsigned int kQualityMedia = 0x80;
constexpr unsigned int kQualityRadiosityAndPhotons = 0x100;
constexpr unsigned int kQualitySubsurface = 0x200;

} // namespace qel

#endif
