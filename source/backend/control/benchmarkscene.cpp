// The built-in benchmark scene: a lake landscape with terraces, a ring of
// columns, scattered stones and a glass sphere, under an area light and a
// layered sky. It is built from loops, CSG and a seeded random stream, and
// reports its progress with #debug lines.
#include "backend/control/benchmark.h"

namespace qel
{

const char Benchmark_File[] = R"QELSCENE(#version 3.7;

// ---------------------------------------------------------------------------
// QelTrace standard benchmark scene
//
// Render it with the benchmark's own options (512 x 512 pixels, anti-aliasing
// on). The switches below select the parts of the renderer that it uses.
// ---------------------------------------------------------------------------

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
      count 150
      nearest_count 6
      error_bound 0.8
      recursion_limit 2
      low_error_factor 0.6
      gray_threshold 0.0
      brightness 1.0
    }
  #end
}

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
// Atmosphere and sky

fog {
  fog_type 2
  distance 38
  color rgb <0.80, 0.85, 0.93>
  fog_offset 0.15
  fog_alt 0.9
}

sky_sphere {
  pigment {
    gradient y
    color_map {
      [0.00 color rgb <0.86, 0.89, 0.95>]
      [0.25 color rgb <0.52, 0.66, 0.88>]
      [1.00 color rgb <0.18, 0.33, 0.68>]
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

// ---------------------------------------------------------------------------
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
    normal { bumps 0.25 scale 0.12 }
    finish { diffuse 0.8 specular 0.05 roughness 0.1 }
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
    finish { diffuse 0.7 specular 0.35 roughness 0.02 reflection 0.04 }
  }

#declare Grass_Texture =
  texture {
    pigment { color rgb <0.24, 0.36, 0.14> }
    normal { bumps 0.4 scale 0.05 }
    finish { diffuse 0.75 }
  }

// ---------------------------------------------------------------------------
// Water and ground

box {
  <-80, -2, -80>, <80, 0, 80>
  texture {
    pigment { color rgbt <0.12, 0.24, 0.28, 0.82> }
    normal { ripples 0.18 frequency 3 scale 1.6 }
    finish { diffuse 0.1 specular 0.7 roughness 0.003 reflection 0.35 }
  }
  interior { ior 1.33 fade_distance 2.5 fade_power 2 }
}

plane {
  y, -1.2
  texture {
    pigment {
      checker color rgb <0.36, 0.31, 0.24>, color rgb <0.30, 0.26, 0.20>
      scale 2
    }
  }
  clipped_by { box { <-60, -3, -60>, <60, 1, 60> } }
}

// The island: a flattened sphere cut by the water surface.
intersection {
  sphere { <0, 0, 0>, 1 scale <9, 1.6, 7> }
  plane { -y, 0.02 }
  texture { Grass_Texture }
  translate <0, -0.5, 3>
}

#if (Use_Objects)

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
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
  texture {
    pigment { color rgbf <0.97, 0.99, 1.00, 0.94> }
    finish { diffuse 0.05 specular 0.9 roughness 0.001 reflection 0.08 }
  }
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
    finish { diffuse 0.1 specular 0.8 roughness 0.004 reflection 0.7 }
  }
  photons {
    target
    reflection on
  }
}

#end // Use_Objects

#debug "Benchmark: scene complete\n"
)QELSCENE";

} // namespace qel
