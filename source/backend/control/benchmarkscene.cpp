// The built-in benchmark scene: a lake landscape with terraces, a ring of
// columns, ornaments, rocks and a glass sphere, hills from a height field, a
// logo and a title on the shore, under an area light, a cloud shell and a
// layered sky. It is built from loops, macros, CSG and seeded random streams,
// and reports its progress with #debug lines.
#include "backend/control/benchmark.h"

namespace qel
{

// The raw string keeps backslashes as they are, so the \n in most #debug lines reaches the scene
// parser as two characters and is interpreted there. Only the closing parenthesis followed by
// QELSCENE and a quote ends the text, so quotes and parentheses inside need no escapes. The text
// starts right after the opening parenthesis, which makes #version its very first characters. The
// included header declares the array extern; without that, a const array at namespace scope would
// be local to this source file and the writer could not link to it.
const char Benchmark_File[] = R"QELSCENE(#version 3.7;

// -------------------------------------
// QelTrace standard benchmark scene
//
// A lake landscape: an island with terraces, a ring of columns and a glass
// sphere, hills and rocks around it, a logo and a title on the shore, under
// an area light, a cloud shell and a layered sky.
//
// Render it with the benchmark's own options (512 x 512 pixels, anti-aliasing
// on). The switches below select the parts of the renderer that it uses.
// -------------------------------------

#declare Use_Radiosity = off;
#declare Use_Photons   = on;
#declare Use_AreaLight = on;
#declare Use_Clouds    = on;
#declare Use_Objects   = on;

#debug "Benchmark: reading the settings\n"

global_settings {
  assumed_gamma 1.0
  max_trace_level 12
  #if (Use_Photons)
    photons {
      spacing 0.007
      autostop 0
      jitter 0.4
    }
  #end
  #if (Use_Radiosity)
    radiosity {
      pretrace_start 0.08
      pretrace_end   0.02
      count 80
      nearest_count 5
      error_bound 0.8
      recursion_limit 1
      low_error_factor 0.6
      gray_threshold 0.0
      brightness 1.0
    }
  #end
}

// -------------------------------------
// Internal functions used by the isosurfaces, the water and the hills

#declare f_noise3d = function { internal(76) }
#declare f_sphere = function { internal(61) }
#declare f_torus = function { internal(70) }
#declare f_rounded_box = function { internal(60) }

// -------------------------------------
// Camera and lights

camera {
  location  <1.6, 3.4, -12.5>
  look_at   <0.0, 1.3,   0.0>
  right     x
  up        y
  angle     46
}

light_source {
  <-32, 46, -28>
  color rgb <1.00, 0.95, 0.88>
  #if (Use_AreaLight)
    area_light <5, 0, 0>, <0, 0, 5>, 6, 6
    adaptive 1
    jitter
    circular
    orient
  #end
  media_interaction on
  photons {
    reflection on
    refraction on
  }
}

#if (!Use_Radiosity)
  // Stands in for the light that the sky would give with radiosity.
  light_source {
    <26, 30, -34>
    color rgb <0.22, 0.25, 0.30>
    shadowless
  }
#end

// -------------------------------------
// Atmosphere and sky

fog {
  fog_type 2
  distance 38
  color rgb <0.80, 0.85, 0.93>
  fog_offset 0.15
  fog_alt 0.9
  turbulence 0.3
  turb_depth 0.4
}

#declare Sky_Blue =
  pigment {
    gradient y
    color_map {
      [0.00 color rgb <0.34, 0.50, 0.84>]
      [0.50 color rgb <0.18, 0.32, 0.72>]
      [1.00 color rgb <0.08, 0.18, 0.56>]
    }
  }

sky_sphere {
  // The horizon haze, the blue sky and a band of high streaks, nested in
  // one pigment map.
  pigment {
    gradient y
    pigment_map {
      [0.00 color rgb <0.86, 0.89, 0.95>]
      [0.18 Sky_Blue]
      [0.55
        wrinkles
        turbulence 0.3
        color_map {
          [0.0 color rgb <0.22, 0.37, 0.76>]
          [0.7 color rgb <0.30, 0.45, 0.80>]
          [1.0 color rgb <0.58, 0.66, 0.88>]
        }
        scale <0.4, 0.02, 0.4>
      ]
      [1.00 Sky_Blue]
    }
  }
  #if (Use_Clouds)
    pigment {
      bozo
      turbulence 0.65
      octaves 5
      lambda 2.2
      color_map {
        [0.00 color rgbt <1, 1, 1, 1>]
        [0.45 color rgbt <1, 1, 1, 1>]
        [0.70 color rgbt <0.96, 0.96, 0.98, 0.35>]
        [1.00 color rgbt <0.90, 0.91, 0.94, 0.05>]
      }
      scale <0.35, 0.08, 0.35>
    }
  #end
}

#if (Use_Clouds)
  // A thin layer of cloud media in a hollow shell far above the scene. The
  // light stands inside the shell, so shadow rays do not cross it.
  difference {
    sphere { <0, -60, 0>, 190 }
    sphere { <0, -60, 0>, 175 }
    hollow
    texture {
      pigment { color rgbt <1, 1, 1, 1> }
      finish { diffuse 0 }
    }
    interior {
      media {
        method 3
        intervals 1
        samples 2, 2
        emission 0.004
        absorption 0.006
        density {
          bozo
          turbulence 0.8
          octaves 4
          color_map {
            [0.00 color rgb 0]
            [0.55 color rgb 0]
            [0.80 color rgb 0.6]
            [1.00 color rgb 1]
          }
          scale <40, 8, 40>
        }
      }
    }
  }
#end

// -------------------------------------
// Materials

#declare Stone_Texture =
  texture {
    pigment {
      bozo
      turbulence 0.4
      color_map {
        [0.0 color rgb <0.46, 0.42, 0.37>]
        [0.5 color rgb <0.58, 0.54, 0.47>]
        [1.0 color rgb <0.38, 0.35, 0.32>]
      }
      scale 0.45
    }
    normal {
      bumps 0.25
      scale 0.12
    }
    finish {
      diffuse 0.8
      specular 0.05
      roughness 0.1
    }
  }

#declare Marble_Texture =
  texture {
    pigment {
      gradient x
      turbulence 0.9
      color_map {
        [0.0 color rgb <0.93, 0.91, 0.87>]
        [0.8 color rgb <0.84, 0.81, 0.76>]
        [1.0 color rgb <0.55, 0.50, 0.46>]
      }
      scale 0.7
    }
    finish {
      diffuse 0.7
      specular 0.35
      roughness 0.02
      reflection 0.04
    }
  }

#declare Grass_Texture =
  texture {
    pigment { color rgb <0.24, 0.36, 0.14> }
    normal {
      bumps 0.4
      scale 0.05
    }
    finish { diffuse 0.75 }
  }

// Cracked clay: crackle cells under a turbulence warp.
#declare Clay_Texture =
  texture {
    pigment {
      crackle
      form <1, 0, 0>
      metric 2
      warp { turbulence 0.25 octaves 3 }
      color_map {
        [0.00 color rgb <0.20, 0.16, 0.12>]
        [0.06 color rgb <0.45, 0.36, 0.26>]
        [1.00 color rgb <0.62, 0.52, 0.40>]
      }
      scale 0.6
    }
    normal {
      crackle 0.5
      warp { turbulence 0.25 octaves 3 }
      scale 0.6
    }
    finish { diffuse 0.8 }
  }

// Speckled rock: granite, repeated in tiles along x.
#declare Granite_Texture =
  texture {
    pigment {
      granite
      warp { repeat x * 1.5 offset <0, 0.4, 0.7> }
      color_map {
        [0.00 color rgb <0.30, 0.28, 0.27>]
        [0.35 color rgb <0.52, 0.48, 0.45>]
        [0.60 color rgb <0.68, 0.62, 0.58>]
        [1.00 color rgb <0.22, 0.20, 0.20>]
      }
      scale 1.2
    }
    normal {
      granite 0.2
      scale 0.4
    }
    finish {
      diffuse 0.75
      specular 0.2
      roughness 0.05
    }
  }

// Banded stone: agate drawn into a whirl by a black hole warp.
#declare Agate_Texture =
  texture {
    pigment {
      agate
      agate_turb 0.6
      warp {
        black_hole <0, 0.5, 0>, 1.2
        strength 1.4
        falloff 2
      }
      color_map {
        [0.00 color rgb <0.55, 0.22, 0.12>]
        [0.30 color rgb <0.82, 0.55, 0.30>]
        [0.60 color rgb <0.95, 0.86, 0.70>]
        [1.00 color rgb <0.40, 0.16, 0.10>]
      }
      scale 0.5
    }
    finish {
      diffuse 0.7
      specular 0.4
      roughness 0.01
    }
  }

#declare Glass_Texture =
  texture {
    pigment { color rgbf <0.97, 0.99, 1.00, 0.94> }
    finish {
      diffuse 0.05
      specular 0.9
      roughness 0.001
      reflection 0.08
    }
  }

#declare Gold_Texture =
  texture {
    pigment { color rgb <0.85, 0.62, 0.25> }
    finish {
      diffuse 0.3
      specular 0.8
      roughness 0.01
      reflection 0.35
      metallic
    }
  }

// -------------------------------------
// Water and ground

// Ripples for the water: a sum of waves and noise, as a function.
#declare Water_Wave =
  function {
    0.5
    + 0.18 * sin(x * 2.1 + z * 0.7)
    + 0.12 * sin(z * 3.3 - x * 1.3)
    + 0.20 * f_noise3d(x * 1.7, 0, z * 1.7)
  }

box {
  <-80, -2, -80>, <80, 0, 80>
  texture {
    pigment { color rgbt <0.12, 0.24, 0.28, 0.82> }
    normal {
      function { Water_Wave(x, y, z) }
      0.35
      scale 1.6
    }
    finish {
      diffuse 0.1
      specular 0.7
      roughness 0.003
      reflection 0.35
    }
  }
  interior {
    ior 1.33
    fade_distance 2.5
    fade_power 2
    fade_color <0.10, 0.35, 0.32>
  }
}

// The lake floor, seen through the water; cut to the lake.
plane {
  y, -1.2
  texture { Clay_Texture }
  clipped_by { box { <-60, -3, -60>, <60, 1, 60> } }
}

// The island: a flattened sphere cut by the water surface.
intersection {
  sphere { <0, 0, 0>, 1 scale <9, 1.6, 7> }
  plane { -y, 0.02 }
  texture { Grass_Texture }
  translate <0, -0.5, 3>
}

// -------------------------------------
// Hills behind the lake: a height field from a function of a pigment

#debug "Benchmark: raising the hills\n"

#declare Hill_Pigment =
  function {
    pigment {
      bozo
      turbulence 0.5
      octaves 4
      color_map {
        [0.0 color rgb 0.05]
        [0.6 color rgb 0.55]
        [1.0 color rgb 1.00]
      }
      scale 0.3
    }
  }

height_field {
  function 96, 96 {
    // Falls away towards the lake side (y = 1 of the image).
    Hill_Pigment(x, y, 0).gray * (1.2 - y)
  }
  smooth
  water_level 0.02
  texture {
    pigment {
      gradient y
      color_map {
        [0.00 color rgb <0.30, 0.40, 0.18>]
        [0.55 color rgb <0.42, 0.45, 0.26>]
        [0.85 color rgb <0.55, 0.52, 0.44>]
        [1.00 color rgb <0.92, 0.93, 0.95>]
      }
    }
    finish { diffuse 0.8 }
  }
  translate <-0.5, -0.02, -0.5>
  scale <70, 14, 22>
  translate <0, -0.2, 30>
}

#if (Use_Objects)

// -------------------------------------
// Terraces: rings of blocks that climb towards the back of the island

#debug "Benchmark: building the terraces\n"

#declare Terrace_Count = 4;
#declare T = 0;
#while (T < Terrace_Count)
  #declare Ring_Radius = 6.2 - T * 1.25;
  #declare Block_Count = 18 - T * 3;
  #declare B = 0;
  union {
    #while (B < Block_Count)
      difference {
        box { <-0.55, 0, -0.28>, <0.55, 0.42, 0.28> }
        // A groove along the top of each block.
        box { <-0.60, 0.34, -0.05>, <0.60, 0.50, 0.05> }
        rotate y * (B * 360 / Block_Count)
        translate <Ring_Radius * sin(radians(B * 360 / Block_Count)), 0,
                   Ring_Radius * cos(radians(B * 360 / Block_Count))>
      }
      #declare B = B + 1;
    #end
    texture { Stone_Texture }
    translate <0, 0.35 + T * 0.42, 3>
  }
  #debug concat("  terrace ", str(T + 1, 0, 0), " of ", str(Terrace_Count, 0, 0), "\n")
  #declare T = T + 1;
#end

// -------------------------------------
// A ring of columns with arches between them

#debug "Benchmark: raising the columns\n"

#macro Column(Position, Height)
  union {
    cylinder { <0, 0, 0>, <0, Height, 0>, 0.16 }
    box { <-0.24, 0, -0.24>, <0.24, 0.12, 0.24> }
    box { <-0.24, Height - 0.12, -0.24>, <0.24, Height, 0.24> }
    sphere { <0, Height + 0.14, 0>, 0.14 }
    translate Position
  }
#end

#declare Column_Count = 10;
#declare Column_Radius = 2.6;
#declare C = 0;
union {
  #while (C < Column_Count)
    #declare Angle = C * 360 / Column_Count;
    Column(<Column_Radius * sin(radians(Angle)), 0, Column_Radius * cos(radians(Angle))>, 2.1)
    #declare C = C + 1;
  #end
  // The ring beam on top, hollowed to a band.
  difference {
    cylinder { <0, 2.10, 0>, <0, 2.34, 0>, Column_Radius + 0.32 }
    cylinder { <0, 2.00, 0>, <0, 2.44, 0>, Column_Radius - 0.32 }
  }
  texture { Marble_Texture }
  translate <0, 2.0, 3>
}

// -------------------------------------
// Stones scattered along the shore by a seeded random stream

#debug "Benchmark: scattering the stones\n"

#declare Stone_Seed = seed(6203);
#declare Stone_Count = 60;
#declare S = 0;
union {
  #while (S < Stone_Count)
    #declare Stone_Angle = rand(Stone_Seed) * 2 * pi;
    #declare Stone_Distance = 7.4 + rand(Stone_Seed) * 2.4;
    #declare Stone_Size = 0.08 + rand(Stone_Seed) * 0.22;
    sphere {
      <0, 0, 0>, 1
      scale <Stone_Size * 1.6, Stone_Size * 0.7, Stone_Size>
      rotate y * rand(Stone_Seed) * 180
      translate <Stone_Distance * cos(Stone_Angle), 0.02, 3 + Stone_Distance * 0.75 * sin(Stone_Angle)>
    }
    #declare S = S + 1;
    #if (mod(S, 20) = 0)
      #debug concat("  stones ", str(S, 0, 0), " of ", str(Stone_Count, 0, 0), "\n")
    #end
  #end
  texture { Stone_Texture }
}

// -------------------------------------
// Ornaments on the terraces: superellipsoids and julia fractals, placed by
// their own seeded stream

#debug "Benchmark: placing the ornaments\n"

#declare Ornament_Seed = seed(1912);

#macro Ornament_Place(Index, Count, Radius, Height)
  #local Turn = (Index + 0.3 + 0.4 * rand(Ornament_Seed)) * 360 / Count;
  <Radius * sin(radians(Turn)), Height, 3 + Radius * cos(radians(Turn))>
#end

#declare Blob_Count = 8;
#declare I = 0;
union {
  #while (I < Blob_Count)
    #declare E1 = 0.2 + 0.8 * rand(Ornament_Seed);
    #declare E2 = 0.2 + 0.8 * rand(Ornament_Seed);
    superellipsoid {
      <E1, E2>
      scale <0.22, 0.16, 0.22>
      rotate y * 360 * rand(Ornament_Seed)
      translate Ornament_Place(I, Blob_Count, 4.95, 1.28)
    }
    #declare I = I + 1;
  #end
  texture { Gold_Texture }
}

#declare Julia_Count = 4;
#declare I = 0;
#while (I < Julia_Count)
  #declare JC = <-0.08 - 0.3 * rand(Ornament_Seed), 0.2 * rand(Ornament_Seed),
                 -0.6 + 0.2 * rand(Ornament_Seed), 0>;
  julia_fractal {
    <JC.x, JC.y, JC.z, -0.02>
    quaternion
    sqr
    max_iteration 6
    precision 20
    texture {
      pigment { color rgb <0.55 + 0.4 * rand(Ornament_Seed), 0.35, 0.65> }
      finish {
        diffuse 0.6
        specular 0.6
        roughness 0.01
      }
    }
    scale 0.24
    rotate <90 * rand(Ornament_Seed), 360 * rand(Ornament_Seed), 0>
    translate Ornament_Place(I, Julia_Count, 3.7, 1.98)
  }
  #debug concat("  julia fractal ", str(I + 1, 0, 0), " of ", str(Julia_Count, 0, 0), "\n")
  #declare I = I + 1;
#end

// -------------------------------------
// Rocks in the lake: isosurfaces over internal functions

#debug "Benchmark: shaping the rocks\n"

// A lumpy boulder: a sphere whose surface is moved by noise.
isosurface {
  function { f_sphere(x, y, z, 1) - 0.35 * f_noise3d(x * 2.2, y * 2.2, z * 2.2) }
  contained_by { sphere { <0, 0, 0>, 1.5 } }
  accuracy 0.002
  max_gradient 1.9
  texture { Granite_Texture }
  scale <0.9, 0.6, 0.8>
  translate <3.3, -0.15, -3.2>
}

// A worn slab with rounded edges, sunk into the shallows.
isosurface {
  function {
    f_rounded_box(x, y, z, 0.15, 1.2, 0.3, 0.8)
    + 0.08 * f_noise3d(x * 4, y * 4, z * 4)
  }
  contained_by { box { <-1.4, -0.5, -1.0>, <1.4, 0.5, 1.0> } }
  max_gradient 1.5
  texture { Granite_Texture }
  rotate y * -25
  translate <-6.8, 0.9, 5.6>
}

// A ring that floats above the columns, twisted around its axis.
isosurface {
  function {
    f_torus(x, y + 0.12 * sin(atan2(z, x) * 5), z, 0.8, 0.12)
  }
  contained_by { box { <-1.0, -0.3, -1.0>, <1.0, 0.3, 1.0> } }
  max_gradient 1.6
  texture { Gold_Texture }
  rotate x * 12
  translate <0, 6.1, 3>
}

// -------------------------------------
// The glass sphere on its pedestal, a target for photons

#debug "Benchmark: placing the glass sphere\n"

merge {
  cylinder { <0, 0, 0>, <0, 0.9, 0>, 0.42 }
  box { <-0.6, 0, -0.6>, <0.6, 0.18, 0.6> }
  texture { Marble_Texture }
  translate <0, 2.0, 3>
}

sphere {
  <0, 3.6, 3>, 0.72
  texture { Glass_Texture }
  interior { ior 1.52 }
  photons {
    target
    reflection on
    refraction on
  }
}

// A mirror ball out on the water.
sphere {
  <-3.4, 0.55, -2.6>, 0.55
  texture {
    pigment { color rgb <0.80, 0.82, 0.86> }
    finish {
      diffuse 0.1
      specular 0.8
      roughness 0.004
      reflection 0.7
    }
  }
  photons {
    target
    reflection on
  }
}

// -------------------------------------
// The logo on the left shore: a ring and a tail merged into one glass body

#debug "Benchmark: casting the logo\n"

merge {
  torus {
    0.55, 0.13
    rotate x * 90
  }
  cylinder {
    <0.18, -0.18, 0>, <0.72, -0.72, 0>, 0.13
  }
  sphere { <0.72, -0.72, 0>, 0.13 }
  sphere { <0, 0, 0>, 0.16 }
  texture {
    pigment { color rgbf <0.70, 0.90, 1.00, 0.85> }
    finish {
      diffuse 0.1
      specular 0.8
      roughness 0.002
      reflection 0.1
    }
  }
  interior { ior 1.45 }
  photons {
    target
    refraction on
    reflection on
  }
  rotate y * 20
  translate <-4.4, 1.45, -1.6>
}

// The logo's plinth.
cylinder {
  <0, -0.2, 0>, <0, 0.35, 0>, 0.55
  texture { Agate_Texture }
  translate <-4.4, 0, -1.6>
}

// -------------------------------------
// The title on the front shore, in the first built-in font

#debug "Benchmark: writing the title\n"

// A low plinth under the title.
box {
  <-1.8, -0.3, -4.35>, <2.0, 0.12, -4.0>
  texture { Granite_Texture }
}

text {
  internal 1
  "QelTrace"
  0.15, 0
  texture { Agate_Texture }
  scale <0.7, 0.7, 1>
  translate <-1.6, 0.12, -4.3>
}

text {
  internal 1
  "benchmark"
  0.08, 0
  texture { Gold_Texture }
  scale <0.32, 0.32, 1>
  translate <-0.5, 0.05, -4.8>
}

// -------------------------------------
// A beacon on the right shore: a cylinder painted by an object pattern

#debug "Benchmark: raising the beacon\n"

// Slanted slabs: where a point lies inside one, the beacon is red.
#declare Star_Band =
  union {
    #declare K = 0;
    #while (K < 6)
      box {
        <-1, -0.09, -1>, <1, 0.09, 1>
        rotate z * 18
        translate y * (0.4 * K + 0.25)
      }
      #declare K = K + 1;
    #end
  }

cylinder {
  <0, 0, 0>, <0, 2.4, 0>, 0.3
  texture {
    pigment {
      object {
        Star_Band
        color rgb <0.92, 0.90, 0.84>
        color rgb <0.70, 0.12, 0.10>
      }
    }
    finish {
      diffuse 0.7
      specular 0.3
      roughness 0.02
    }
  }
  translate <2.8, 0, -1.8>
}

sphere {
  <2.8, 2.55, -1.8>, 0.2
  texture {
    pigment { color rgb <1.0, 0.9, 0.6> }
    finish {
      diffuse 0.2
      emission 0.6
    }
  }
}

// -------------------------------------
// A canopy over the pavilion on the right: a triangle mesh built by macros

#debug "Benchmark: weaving the canopy\n"

// A point of the canopy at ring I of Rings and spoke J of Spokes: a dome
// that dips between its spokes.
#macro Canopy_Point(I, J, Rings, Spokes)
  #local R = 1.6 * I / Rings;
  #local A = radians(360 * J / Spokes);
  #local Dip = 0.12 * (1 - cos(A * 6)) * I / Rings;
  <R * cos(A), 0.9 * (1 - (I / Rings) * (I / Rings)) - Dip, R * sin(A)>
#end

// The two triangles between rings I and I + 1 at spoke J.
#macro Canopy_Cell(I, J, Rings, Spokes)
  #local P1 = Canopy_Point(I, J, Rings, Spokes);
  #local P2 = Canopy_Point(I + 1, J, Rings, Spokes);
  #local P3 = Canopy_Point(I + 1, J + 1, Rings, Spokes);
  #local P4 = Canopy_Point(I, J + 1, Rings, Spokes);
  #if (I > 0)
    triangle { P1, P2, P3 }
  #end
  triangle { P1, P3, P4 }
#end

#macro Canopy(Rings, Spokes)
  mesh {
    #local I = 0;
    #while (I < Rings)
      #local J = 0;
      #while (J < Spokes)
        Canopy_Cell(I, J, Rings, Spokes)
        #local J = J + 1;
      #end
      #debug concat("  canopy ring ", str(I + 1, 0, 0), " of ", str(Rings, 0, 0), "\n")
      #local I = I + 1;
    #end
  }
#end

union {
  object {
    Canopy(6, 24)
    texture {
      pigment { color rgb <0.85, 0.30, 0.22> }
      finish {
        diffuse 0.7
        specular 0.2
      }
    }
    translate y * 1.9
  }
  #declare C = 0;
  #while (C < 6)
    cylinder {
      <1.45 * cos(radians(C * 60)), 0, 1.45 * sin(radians(C * 60))>,
      <1.45 * cos(radians(C * 60)), 1.92, 1.45 * sin(radians(C * 60))>,
      0.05
      texture { Marble_Texture }
    }
    #declare C = C + 1;
  #end
  translate <6.0, -0.4, 9.0>
}

// -------------------------------------
// Stepping stones from the title to the island, and a vase by the logo

#debug "Benchmark: laying the path
"

#declare Path_Seed = seed(311);
#declare Path_Count = 7;
#declare P = 0;
union {
  #while (P < Path_Count)
    #declare Path_X = 0.6 + 0.35 * sin(P * 1.1) + 0.1 * rand(Path_Seed);
    #declare Path_Z = -3.7 + P * 0.5;
    cylinder {
      <0, -0.3, 0>, <0, 0.06 + 0.03 * rand(Path_Seed), 0>,
      0.2 + 0.06 * rand(Path_Seed)
      scale <1, 1, 0.8>
      rotate y * 180 * rand(Path_Seed)
      translate <Path_X, 0, Path_Z>
    }
    #declare P = P + 1;
  #end
  texture { Granite_Texture }
}

// A vase turned on a lathe, with wood grain drawn under a turbulence warp.
lathe {
  cubic_spline
  9,
  <0.00, 0.00>,
  <0.22, 0.00>,
  <0.30, 0.12>,
  <0.34, 0.36>,
  <0.22, 0.62>,
  <0.14, 0.78>,
  <0.18, 0.90>,
  <0.16, 0.92>,
  <0.00, 0.95>
  texture {
    pigment {
      wood
      warp { turbulence 0.08 }
      color_map {
        [0.0 color rgb <0.55, 0.33, 0.16>]
        [0.7 color rgb <0.70, 0.46, 0.24>]
        [1.0 color rgb <0.40, 0.22, 0.10>]
      }
      scale 0.06
      rotate x * 90
    }
    finish {
      diffuse 0.7
      specular 0.3
      roughness 0.03
    }
  }
  translate <-3.3, 0.1, -1.0>
}

// -------------------------------------
// Under the canopy: a blob cushion, a
// star tile and a rope around them

#debug "Benchmark: furnishing the pavilion\n"

blob {
  threshold 0.6
  sphere { <-0.3, 0.15, 0>, 0.45, 1 }
  sphere { <0.3, 0.15, 0>, 0.45, 1 }
  sphere { <0, 0.15, 0.3>, 0.45, 1 }
  cylinder {
    <0, 0.1, -0.3>, <0, 0.3, 0.3>,
    0.25, 0.8
  }
  texture {
    pigment { color rgb <0.30, 0.42, 0.70> }
    normal {
      wrinkles 0.3
      scale 0.1
    }
    finish {
      diffuse 0.8
      specular 0.1
    }
  }
  translate <6.0, -0.1, 9.0>
}

// A five-pointed star, cut from a prism.
prism {
  linear_sweep
  linear_spline
  0, 0.08,
  11,
  #declare K = 0;
  #while (K < 10)
    #declare Star_R = 0.9 - 0.5 * mod(K, 2);
    <Star_R * sin(radians(K * 36)),
     Star_R * cos(radians(K * 36))>,
    #declare K = K + 1;
  #end
  <0, 0.9>
  texture { Gold_Texture }
  translate <6.0, 0.25, 9.0>
}

// A rope swept through the posts.
sphere_sweep {
  cubic_spline
  9,
  #declare K = -1;
  #while (K < 8)
    <1.35 * cos(radians(K * 60)),
     1.0 - 0.12 * mod(K + 1, 2),
     1.35 * sin(radians(K * 60))>,
    0.03
    #declare K = K + 1;
  #end
  texture {
    pigment { color rgb <0.75, 0.62, 0.40> }
    finish { diffuse 0.8 }
  }
  translate <6.0, -0.4, 9.0>
}

#end // Use_Objects

#debug "Benchmark: scene complete\n"
)QELSCENE";

} // namespace qel
