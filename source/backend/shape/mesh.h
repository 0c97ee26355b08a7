// The triangle mesh: many flat or smooth triangles sharing one array of
// single-precision vertices, one of normals and one of uv pairs, with a
// bounding-box tree over the triangles. The geometry lives in a
// reference-counted Mesh_Data block that copies share; each copy has its own
// transform and per-triangle texture array. A mesh with an inside vector is a
// solid whose inside is the parity of the crossings along that vector.
#ifndef QEL_BACKEND_SHAPE_MESH_H
#define QEL_BACKEND_SHAPE_MESH_H

#include <cstdint>

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

struct BBox_Tree_Struct;
class PriorityQueue;

typedef float Mesh_Vector[3];
typedef double Mesh_UV[2];

struct Mesh_Triangle_Struct
{
    // Bit 0 smooth; bits 1-2 dominant axis; bits 3-4 interpolation axis;
    // bit 5 three blended textures; bits 6-7 untouched.
    std::uint8_t flags;
    std::int64_t face_normal;
    std::int64_t vertex[3];
    std::int64_t texture[3];
    std::int64_t vertex_normal[3];
    std::int64_t uv[3];
    // face_normal . p + plane_offset = 0 on the plane.
    float plane_offset;
    // (p - vertex 1) . smoothing_vector is 0 at vertex 1 and 1 on the edge
    // from vertex 2 to vertex 3.
    float smoothing_vector[3];

    bool Smooth() const { return (flags & kSmooth) != 0; }
    bool Vertex_Textures() const { return (flags & kVertexTextures) != 0; }
    int Dominant_Axis() const { return (flags >> 1) & 0x3; }
    int Smooth_Axis() const { return (flags >> 3) & 0x3; }

    static constexpr std::uint8_t kSmooth = 0x01;
    static constexpr std::uint8_t kVertexTextures = 0x20;
};

struct Mesh_Data
{
    std::int32_t refcount = 1;
    std::int64_t uv_count = 0;
    std::int64_t normal_count = 0;
    std::int64_t triangle_count = 0;
    std::int64_t vertex_count = 0;
    Mesh_Vector* normals = nullptr;
    Mesh_Vector* vertices = nullptr;
    Mesh_UV* uvs = nullptr;
    Mesh_Triangle_Struct* triangles = nullptr;
    BBox_Tree_Struct* tree = nullptr;
    Vector3d inside_vector;
};

struct Hash_Table_Struct
{
    std::int32_t index;
    float point[3];
    Hash_Table_Struct* next;
};

struct UV_Hash_Struct
{
    std::int32_t index;
    double uv[2];
    UV_Hash_Struct* next;
};

// The parse-time tables that merge equal vertices, normals and uv pairs of
// one mesh while it is read. Each mesh under construction owns its own set,
// so that parses never share them; every entry is freed when the set goes,
// on an error as on success.
class Mesh_Hash_Tables
{
public:
    static constexpr int kBuckets = 1000;

    // The three bucket arrays, every head null.
    Mesh_Hash_Tables();
    ~Mesh_Hash_Tables();
    Mesh_Hash_Tables(const Mesh_Hash_Tables&) = delete;
    Mesh_Hash_Tables& operator=(const Mesh_Hash_Tables&) = delete;

    Hash_Table_Struct** Vertex_Hash_Table;
    Hash_Table_Struct** Normal_Hash_Table;
    UV_Hash_Struct** UV_Hash_Table;
};

class Mesh : public ObjectBase
{
public:
    // OBJ_PATCH | OBJ_HIERARCHY_CAPABLE, FLAG_HIERARCHY, no data.
    Mesh();
    ~Mesh() override;
    Mesh& operator=(const Mesh&) = delete;

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    void UVCoord(double result[2], const Intersection* hit, SceneThreadData* thread) const override;
    void Translate(const double vector[3], const Transform_Struct* transform) override;
    void Rotate(const double angles[3], const Transform_Struct* transform) override;
    void Scale(const double factors[3], const Transform_Struct* transform) override;
    void Transform(const Transform_Struct* transform) override;
    void Invert() override;
    // The untransformed box of every triangle's vertices.
    void Compute_BBox() override;
    void Determine_Textures(Intersection* hit, bool hitFromInside, WeightedTextureVector& textures,
                            SceneThreadData* thread) override;

    // The hash key of three single-precision coordinates: each product with
    // its factor wrapped into 32 bits (0 for a non-finite product), combined
    // by exclusive or.
    static std::uint32_t Hash_Key(float x, float y, float z);
    static std::uint32_t Hash_Key(double u, double v);

    // The index of the point in array, appending it (and growing the array
    // by doubling, from at least 1) when no stored entry matches within
    // 1e-10. Throws "Too many normals/vertices in mesh." past 2^30 - 1.
    static int Mesh_Hash_Vertex(Mesh_Hash_Tables& tables, int* count, int* capacity, Mesh_Vector*& array,
                                const double point[3]);
    static int Mesh_Hash_Normal(Mesh_Hash_Tables& tables, int* count, int* capacity, Mesh_Vector*& array,
                                const double point[3]);
    static int Mesh_Hash_UV(Mesh_Hash_Tables& tables, int* count, int* capacity, Mesh_UV*& array,
                            const double uv[2]);
    // -1 for a null texture; else the position of the same pointer, or a
    // shared reference appended.
    static int Mesh_Hash_Texture(int* count, int* capacity, Texture_Struct**& array, Texture_Struct* texture);

    // Whether three points span no area (cross product of length 0 or NaN).
    static bool Degenerate(const Vector3d& p1, const Vector3d& p2, const Vector3d& p3);
    static void Init_Mesh_Triangle(Mesh_Triangle_Struct* triangle);
    // Fills the plane, dominant axis and smoothing data; may swap vertex 1
    // and 2 (with p1 and p2). False, the record untouched, for zero area.
    static bool Compute_Mesh_Triangle(Mesh_Triangle_Struct* triangle, int smooth, Vector3d& p1, Vector3d& p2,
                                      const Vector3d& p3, Vector3d& normal);

    void Build_Mesh_BBox_Tree();
    void Test_Mesh_Opacity();

    // The interpolated, not normalised, normal of a smooth triangle at a
    // point in mesh coordinates.
    void Smooth_Mesh_Normal(Vector3d& result, const Mesh_Triangle_Struct* triangle,
                            const Vector3d& point) const;

    Mesh_Data* data;
    std::int64_t texture_count;
    Texture_Struct** textures;
    short has_inside_vector;

private:
    Mesh(const Mesh&) = default;

    bool intersect_mesh_triangle(const Vector3d& origin, const Vector3d& direction,
                                 const Mesh_Triangle_Struct* triangle, double* depth) const;
    bool test_hit(const Mesh_Triangle_Struct* triangle, const Ray& ray, double depth, double length,
                  IntersectionStack& stack, SceneThreadData* thread);
    bool intersect_bbox_tree(const Ray& ray, const Vector3d& origin, const Vector3d& direction, double length,
                             IntersectionStack& stack, SceneThreadData* thread);
    int inside_bbox_tree(const Vector3d& origin, const Vector3d& direction, SceneThreadData* thread) const;
    static void compute_smooth_triangle(Mesh_Triangle_Struct* triangle, const Vector3d& p1,
                                        const Vector3d& p2, const Vector3d& p3);
    void get_triangle_vertices(const Mesh_Triangle_Struct* triangle, Vector3d& p1, Vector3d& p2,
                               Vector3d& p3) const;
    void local_point(Vector3d& result, const Vector3d& point) const;
};

} // namespace qel

#endif
