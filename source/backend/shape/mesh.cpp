/*
 * Ray-traces a triangle mesh and builds the shared tables behind it. While a mesh is read, points,
 * normals, uvs and textures go through hash or list lookups that return indices, and each triangle
 * is prepared with its plane, axes and winding. Rays are carried into mesh space, tested through a
 * bounding box tree or triangle by triangle, and hits are pushed with a pointer to their triangle,
 * from which normals, uv and textures are later worked out. Copies share one reference-counted
 * data block, so vertices are never moved; a mesh's own transform places it in the scene.
 */
#include "backend/shape/mesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "backend/bounding/bbox.h"
#include "backend/bounding/priorityqueue.h"
#include "backend/math/matrices.h"
#include "backend/render/ray.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/shapehelpers.h"
#include "backend/shape/triangle.h"
#include "backend/support/statistics.h"
#include "backend/texture/texture.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

// Were the enumerators to shift, counts would land in the wrong rows, so the build stops here
// instead.
static_assert(Mesh_Tests == 52 && Mesh_Tests_Succeeded == 53 && nEnqueued == 115,
              "the mesh's statistics rows count into 52, 53 and 115");

namespace
{

// Depths outside kDepthTolerance..kMaxDistance are no hits. They are measured along the mesh-space
// direction, so under a transform both limits are in mesh units.
constexpr double kDepthTolerance = 1e-6;
constexpr double kMaxDistance = 1e7;
// Serves two tests: the ray-to-plane cosine below which a ray counts as parallel, and the
// smoothing parameter below which a point counts as lying on the first corner.
constexpr double kParallel = 1e-10;
// From about 0.001 upwards neighbouring floats are more than 1e-10 apart, so for such coordinates
// a match means equality; only smaller ones can differ slightly and still merge.
constexpr double kMatch = 1e-10;
constexpr int kMaxCapacity = 1073741823;
// Must stay above kMaxDistance, so that it compares as farther than a real hit.
constexpr double kNoHit = 2e10;

// A product truncated toward zero and wrapped into 32 bits: equal inputs
// give equal words, and no value (however large, or NaN) is converted out of
// range.
std::uint32_t Wrap32(double product)
{
    if (!std::isfinite(product))
        return 0;
    const double t = std::trunc(product);
    constexpr double kTwo32 = 4294967296.0;
    // fmod keeps the sign of its first operand, hence the shift into the unsigned range: -326
    // becomes 4294967296 - 326 = 4294966970.
    double m = std::fmod(t, kTwo32);
    if (m < 0)
        m += kTwo32;
    // m lies in [0, 2^32); a tiny negative fmod result can round up to 2^32.
    if (m >= kTwo32)
        m = 0;
    return static_cast<std::uint32_t>(m);
}

// Grows a tracked array of elements of elementSize bytes by doubling from at
// least 1, refusing to pass kMaxCapacity.
template <typename T> void Grow(T*& array, int* capacity, const char* operation, const char* message)
{
    // Checked before doubling so that the product fits an int: the largest capacity let through,
    // 1073741822, doubles to 2147483644, which is then cut to kMaxCapacity.
    if (*capacity >= kMaxCapacity)
        throw qel_base::Exception(operation, __FILE__, __LINE__, message);
    // An empty array starts at 1 element, then goes to 2, 4, 8 and so on.
    const int grown = std::max(1, std::min(kMaxCapacity, *capacity * 2));
    array = static_cast<T*>(QEL_REALLOC(array, static_cast<std::size_t>(grown) * sizeof(T), "mesh data"));
    *capacity = grown;
}

// Returns the index of a point already in the array, or appends it and returns its new index.
// Vertices and normals share this code but use separate tables, since an index is meaningful only
// for its own array.
int Hash_Point(Hash_Table_Struct** table, int* count, int* capacity, Mesh_Vector*& array,
               const double point[3])
{
    const float x = static_cast<float>(point[0]);
    const float y = static_cast<float>(point[1]);
    const float z = static_cast<float>(point[2]);
    // The key is taken from the rounded floats, not the doubles passed in, so points that round to
    // the same floats reach the same bucket and are found again.
    const std::uint32_t bucket = Mesh::Hash_Key(x, y, z) % Mesh_Hash_Tables::kBuckets;
    for (const Hash_Table_Struct* p = table[bucket]; p != nullptr; p = p->next)
        if (std::fabs(p->point[0] - x) < kMatch && std::fabs(p->point[1] - y) < kMatch &&
            std::fabs(p->point[2] - z) < kMatch)
            return p->index;

    if (*count >= *capacity)
        Grow(array, capacity, "mesh_hash", "Too many normals/vertices in mesh.");
    array[*count][0] = x;
    array[*count][1] = y;
    array[*count][2] = z;
    // The count rises only in the return statement, after the entry is linked. If this allocation
    // throws, the element just written stays outside the count and the next call overwrites it.
    auto* entry = static_cast<Hash_Table_Struct*>(QEL_MALLOC(sizeof(Hash_Table_Struct), "mesh data"));
    entry->index = *count;
    entry->point[0] = x;
    entry->point[1] = y;
    entry->point[2] = z;
    entry->next = table[bucket];
    table[bucket] = entry;
    return (*count)++;
}

// Frees the entries of each bucket, then the bucket array. A null table is accepted because the
// constructor's handler may run before a table was allocated.
template <typename Entry> void Free_Chains(Entry** table)
{
    if (table == nullptr)
        return;
    for (int i = 0; i < Mesh_Hash_Tables::kBuckets; ++i)
    {
        Entry* p = table[i];
        while (p != nullptr)
        {
            // Read before the entry is freed, as the link lives inside it.
            Entry* next = p->next;
            QEL_FREE(p);
            p = next;
        }
    }
    QEL_FREE(table);
}

Vector3d Widen(const Mesh_Vector& v)
{
    return Vector3d(v[0], v[1], v[2]);
}

} // namespace

// ---- Parse-time tables ----

Mesh_Hash_Tables::Mesh_Hash_Tables()
    : Vertex_Hash_Table(nullptr), Normal_Hash_Table(nullptr), UV_Hash_Table(nullptr)
{
    // A destructor does not run for an object whose constructor throws, so the tables made so far
    // are released here. The uv table is the last allocation and needs no release: if it fails, it
    // was never made.
    try
    {
        Vertex_Hash_Table = static_cast<Hash_Table_Struct**>(
            QEL_CALLOC(kBuckets, sizeof(Hash_Table_Struct*), "mesh hash table"));
        Normal_Hash_Table = static_cast<Hash_Table_Struct**>(
            QEL_CALLOC(kBuckets, sizeof(Hash_Table_Struct*), "mesh hash table"));
        UV_Hash_Table =
            static_cast<UV_Hash_Struct**>(QEL_CALLOC(kBuckets, sizeof(UV_Hash_Struct*), "mesh hash table"));
    }
    catch (...)
    {
        Free_Chains(Vertex_Hash_Table);
        Free_Chains(Normal_Hash_Table);
        throw;
    }
}

Mesh_Hash_Tables::~Mesh_Hash_Tables()
{
    Free_Chains(Vertex_Hash_Table);
    Free_Chains(Normal_Hash_Table);
    Free_Chains(UV_Hash_Table);
}

// Scales each coordinate by its own factor, so that swapping coordinates usually changes the key,
// and combines the words by exclusive or. For (1, 1, 0) the words are 326, 694 and 0, and the key
// is 326 ^ 694 = 1008.
std::uint32_t Mesh::Hash_Key(float x, float y, float z)
{
    return Wrap32(static_cast<double>(x) * 326.0) ^ Wrap32(static_cast<double>(y) * 694.7) ^
           Wrap32(static_cast<double>(z) * 1423.6);
}

std::uint32_t Mesh::Hash_Key(double u, double v)
{
    return Wrap32(u * 326.0) ^ Wrap32(v * 694.7);
}

int Mesh::Mesh_Hash_Vertex(Mesh_Hash_Tables& tables, int* count, int* capacity, Mesh_Vector*& array,
                           const double point[3])
{
    return Hash_Point(tables.Vertex_Hash_Table, count, capacity, array, point);
}

int Mesh::Mesh_Hash_Normal(Mesh_Hash_Tables& tables, int* count, int* capacity, Mesh_Vector*& array,
                           const double point[3])
{
    return Hash_Point(tables.Normal_Hash_Table, count, capacity, array, point);
}

// Works as the point lookup does, but keeps and compares the coordinates in double precision.
int Mesh::Mesh_Hash_UV(Mesh_Hash_Tables& tables, int* count, int* capacity, Mesh_UV*& array,
                       const double uv[2])
{
    const std::uint32_t bucket = Hash_Key(uv[0], uv[1]) % Mesh_Hash_Tables::kBuckets;
    for (const UV_Hash_Struct* p = tables.UV_Hash_Table[bucket]; p != nullptr; p = p->next)
        if (std::fabs(p->uv[0] - uv[0]) < kMatch && std::fabs(p->uv[1] - uv[1]) < kMatch)
            return p->index;

    if (*count >= *capacity)
        Grow(array, capacity, "Mesh_Hash_UV", "Too many normals/vertices in mesh.");
    array[*count][0] = uv[0];
    array[*count][1] = uv[1];
    auto* entry = static_cast<UV_Hash_Struct*>(QEL_MALLOC(sizeof(UV_Hash_Struct), "mesh data"));
    entry->index = *count;
    entry->uv[0] = uv[0];
    entry->uv[1] = uv[1];
    entry->next = tables.UV_Hash_Table[bucket];
    tables.UV_Hash_Table[bucket] = entry;
    return (*count)++;
}

// Returns -1 for no texture, which the texture lookup at a hit reads as "use the object's own".
// Identity is by pointer, so two separate textures with equal contents get two entries. The search
// is linear.
int Mesh::Mesh_Hash_Texture(int* count, int* capacity, Texture_Struct**& array, Texture_Struct* texture)
{
    if (texture == nullptr)
        return -1;
    for (int i = 0; i < *count; ++i)
        if (array[i] == texture)
            return i;
    if (*count >= *capacity)
        Grow(array, capacity, "Mesh_Hash_Texture", "Too many textures in mesh.");
    // Stored before the count rises, so a throw in the copy leaves the list as it was.
    array[*count] = Copy_Texture_Pointer(texture);
    return (*count)++;
}

// ---- Triangle set-up ----

bool Mesh::Degenerate(const Vector3d& p1, const Vector3d& p2, const Vector3d& p3)
{
    // The cross product's length is twice the triangle's area, so zero means coincident or
    // collinear corners; NaN coordinates are refused as well.
    const double length = cross(p1 - p2, p3 - p2).length();
    return length == 0.0 || std::isnan(length);
}

// Puts a triangle into a known empty state before its corners are filled in. Index -1 stands for
// "not set"; real indices must replace it wherever the intersection, normal or uv code will use
// them.
void Mesh::Init_Mesh_Triangle(Mesh_Triangle_Struct* triangle)
{
    // Clears the low six bits, among them the two axis fields that the set-up writes later, and
    // leaves the top two bits as they were.
    triangle->flags &= 0xC0;
    triangle->face_normal = -1;
    for (int i = 0; i < 3; ++i)
    {
        triangle->vertex[i] = -1;
        triangle->texture[i] = -1;
        triangle->vertex_normal[i] = -1;
        triangle->uv[i] = -1;
        triangle->smoothing_vector[i] = 0.0f;
    }
    triangle->plane_offset = 0.0f;
}

namespace
{

// The axis of the largest magnitude, ties to the later axis.
int Dominant(double ax, double ay, double az)
{
    if (ax > ay)
        return ax > az ? 0 : 2;
    return ay > az ? 1 : 2;
}

// Gives the two axes left after dropping the dominant one. Projecting along the normal's largest
// component keeps the triangle from collapsing to a line in the plane of the edge tests.
void Projection_Axes(int dominant, int* u, int* v)
{
    switch (dominant)
    {
    case 0:
        *u = 1;
        *v = 2;
        break;
    case 1:
        *u = 0;
        *v = 2;
        break;
    default:
        *u = 0;
        *v = 1;
        break;
    }
}

} // namespace

// Fills in the plane, axes and winding of a triangle whose vertex indices are set, and returns
// false for a degenerate one before changing it. The unit normal goes back through normal; storing
// it and setting face_normal is left to the caller. p1 and p2 may come back exchanged.
bool Mesh::Compute_Mesh_Triangle(Mesh_Triangle_Struct* triangle, int smooth, Vector3d& p1, Vector3d& p2,
                                 const Vector3d& p3, Vector3d& normal)
{
    normal = cross(p3 - p1, p2 - p1);
    const double length = normal.length();
    if (length == 0.0 || std::isnan(length))
        return false;
    normal /= length;
    // The plane is dot(normal, x) + plane_offset = 0, the form the intersection test solves.
    triangle->plane_offset = -static_cast<float>(dot(normal, p1));

    const int axis = Dominant(std::fabs(normal[0]), std::fabs(normal[1]), std::fabs(normal[2]));
    // The axis, 0 to 2, sits in bits 1 and 2; the old value is masked out first because it could
    // otherwise mix with the new one.
    triangle->flags = static_cast<std::uint8_t>((triangle->flags & ~0x06) | (axis << 1));

    int u, v;
    Projection_Axes(axis, &u, &v);
    // The same expression as the edge test in intersect_mesh_triangle, with the third corner as
    // the tested point. With z dominant, (0,0), (1,0), (0,1) gives 0 >= -1 and is kept; with the
    // first two exchanged it gives 0 >= 1 and they are swapped back. Without this order the edge
    // tests would reject interior points.
    const bool keep = (p2[v] - p1[v]) * (p2[u] - p3[u]) >= (p2[u] - p1[u]) * (p2[v] - p3[v]);
    if (!keep)
    {
        // Whatever belongs to corners 0 and 1 must move together, or a corner would get its
        // neighbour's uv, texture or normal. The plane needs no update, as both corners lie in it.
        std::swap(triangle->vertex[0], triangle->vertex[1]);
        std::swap(triangle->uv[0], triangle->uv[1]);
        if (triangle->Vertex_Textures())
            std::swap(triangle->texture[0], triangle->texture[1]);
        std::swap(p1, p2);
        if (smooth != 0)
            std::swap(triangle->vertex_normal[0], triangle->vertex_normal[1]);
    }
    if (smooth != 0)
        triangle->flags |= Mesh_Triangle_Struct::kSmooth;
    // Comes after the swap, because the smoothing vector is measured from the final first corner.
    compute_smooth_triangle(triangle, p1, p2, p3);
    return true;
}

// Stores a vector whose dot product with (point - p1) runs from 0 at p1 to 1 on the edge p2-p3.
// For p1 = (0,2,0), p2 = (-1,0,0), p3 = (1,0,0) it is (0,-0.5,0), and the point (0,1,0) yields
// 0.5.
void Mesh::compute_smooth_triangle(Mesh_Triangle_Struct* triangle, const Vector3d& p1, const Vector3d& p2,
                                   const Vector3d& p3)
{
    const Vector3d e = p3 - p2;
    const int axis = Dominant(std::fabs(e[0]), std::fabs(e[1]), std::fabs(e[2]));
    // The longest extent of the edge p2-p3 is kept in bits 3 and 4; Smooth_Mesh_Normal divides by
    // the edge's length along this axis, so it must not be zero.
    triangle->flags = static_cast<std::uint8_t>((triangle->flags & ~0x18) | (axis << 3));

    const Vector3d d = (p2 - p3) / (p2 - p3).length();
    const Vector3d w = p1 - p3;
    // Projecting p1 - p3 onto the edge and subtracting it leaves the vector from p1 to the foot of
    // its altitude.
    const Vector3d qd = d * dot(d, w) - w;
    float q[3] = {static_cast<float>(qd[0]), static_cast<float>(qd[1]), static_cast<float>(qd[2])};
    const float qlen = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
    for (float& c : q)
        c /= qlen;
    // The altitude's length. Dividing the unit vector by it makes the dot product a fraction of
    // the altitude rather than a distance.
    const float h = static_cast<float>(-(static_cast<double>(q[0]) * w[0] + static_cast<double>(q[1]) * w[1] +
                                         static_cast<double>(q[2]) * w[2]));
    const float inv = 1.0f / h;
    for (int i = 0; i < 3; ++i)
        triangle->smoothing_vector[i] = q[i] * inv;
}

// ---- Object ----

Mesh::Mesh()
    : ObjectBase(OBJ_PATCH | OBJ_HIERARCHY_CAPABLE), data(nullptr), texture_count(0), textures(nullptr),
      has_inside_vector(0)
{
    // Build_Mesh_BBox_Tree builds nothing unless this flag is set.
    Flags = FLAG_HIERARCHY;
}

// The transform and the texture list belong to this mesh alone, while data is shared with its
// copies and is freed by the last one to go. The tree's leaves point into data->triangles, so both
// end together.
Mesh::~Mesh()
{
    Destroy_Transform(objectTransform);
    objectTransform = nullptr;
    if (textures != nullptr)
    {
        for (std::int64_t i = 0; i < texture_count; ++i)
            Destroy_Textures(textures[i]);
        QEL_FREE(textures);
    }
    if (data != nullptr && --data->refcount == 0)
    {
        Destroy_BBox_Tree(data->tree);
        QEL_FREE(data->normals);
        QEL_FREE(data->uvs);
        QEL_FREE(data->vertices);
        QEL_FREE(data->triangles);
        delete data;
    }
}

// A copy gets its own transform and textures but shares the geometry and the tree through the
// reference count, so copying costs no triangle memory.
ObjectBase* Mesh::Copy()
{
    Mesh* copy = new Mesh(*this);
    // The member-wise copy has just duplicated the owning pointers. They are cleared first
    // because, if a step below throws, delete copy would otherwise release what the original still
    // owns.
    copy->objectTransform = nullptr;
    copy->textures = nullptr;
    copy->texture_count = 0;
    copy->data = nullptr;
    try
    {
        copy->objectTransform = Copy_Transform(objectTransform);
        copy->data = data;
        if (data != nullptr)
            ++data->refcount;
        if (textures != nullptr)
        {
            // Zeroed, and the count is set before filling, so a throw halfway leaves the
            // destructor with finished copies and nulls, not stray pointers.
            copy->textures = static_cast<Texture_Struct**>(QEL_CALLOC(
                static_cast<std::size_t>(texture_count), sizeof(Texture_Struct*), "triangle mesh data"));
            copy->texture_count = texture_count;
            for (std::int64_t i = 0; i < texture_count; ++i)
                copy->textures[i] = Copy_Textures(textures[i]);
        }
    }
    catch (...)
    {
        delete copy;
        throw;
    }
    return copy;
}

void Mesh::get_triangle_vertices(const Mesh_Triangle_Struct* triangle, Vector3d& p1, Vector3d& p2,
                                 Vector3d& p3) const
{
    p1 = Widen(data->vertices[triangle->vertex[0]]);
    p2 = Widen(data->vertices[triangle->vertex[1]]);
    p3 = Widen(data->vertices[triangle->vertex[2]]);
}

// Hit points are stored in world space while vertices stay in mesh space, so per-triangle work at
// a hit starts with this conversion.
void Mesh::local_point(Vector3d& result, const Vector3d& point) const
{
    if (objectTransform != nullptr)
        MInvTransPoint(result, point, objectTransform);
    else
        result = point;
}

// Intersects the plane first, then checks the point against the three edges in the projection
// stored with the triangle. Origin and direction must be in mesh space. depth may be written even
// when the result is false, so it is valid only on true.
bool Mesh::intersect_mesh_triangle(const Vector3d& origin, const Vector3d& direction,
                                   const Mesh_Triangle_Struct* triangle, double* depth) const
{
    const Vector3d n = Widen(data->normals[triangle->face_normal]);
    const double nd = dot(n, direction);
    if (std::fabs(nd) < kParallel)
        return false;
    *depth = -(static_cast<double>(triangle->plane_offset) + dot(n, origin)) / nd;
    // Written as a negated range test so that a NaN depth is rejected too.
    if (!(*depth >= kDepthTolerance && *depth <= kMaxDistance))
        return false;

    int ui, vi;
    Projection_Axes(triangle->Dominant_Axis(), &ui, &vi);
    const double u = origin[ui] + *depth * direction[ui];
    const double v = origin[vi] + *depth * direction[vi];
    const Mesh_Vector* vs = data->vertices;
    const Mesh_Vector& a1 = vs[triangle->vertex[0]];
    const Mesh_Vector& a2 = vs[triangle->vertex[1]];
    const Mesh_Vector& a3 = vs[triangle->vertex[2]];
    const Mesh_Vector* edges[3][2] = {{&a1, &a2}, {&a2, &a3}, {&a3, &a1}};
    // The point must lie on the inner side of all three edges, in the winding fixed at set-up. A
    // point exactly on an edge gives equality and counts as a hit.
    for (const auto& edge : edges)
    {
        const Mesh_Vector& a = *edge[0];
        const Mesh_Vector& b = *edge[1];
        const double bu = b[ui], bv = b[vi], au = a[ui], av = a[vi];
        if ((bv - av) * (bu - u) < (bu - au) * (bv - v))
            return false;
    }
    return true;
}

// Turns a mesh-space depth into a ray distance and pushes the hit with its triangle, which the
// normal, uv and texture methods read back from auxPointer. For a mesh scaled by 2 the inverse
// direction has length 0.5, so depth 3 becomes 6.
bool Mesh::test_hit(const Mesh_Triangle_Struct* triangle, const Ray& ray, double depth, double length,
                    IntersectionStack& stack, SceneThreadData* thread)
{
    const double world = depth / length;
    const Vector3d point = ray.Evaluate(world);
    return PushUnclipped(this, stack, thread, world, point, static_cast<const void*>(triangle));
}

bool Mesh::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[Mesh_Tests];
    if (data == nullptr)
        return false;

    Vector3d origin, direction;
    double length = 1.0;
    if (objectTransform != nullptr)
    {
        MInvTransPoint(origin, ray.Origin(), objectTransform);
        MInvTransDirection(direction, ray.Direction(), objectTransform);
        // Kept because normalizing changes the unit of depth; test_hit divides by it to return to
        // the ray's own distance.
        length = direction.length();
        direction /= length;
    }
    else
    {
        origin = ray.Origin();
        direction = ray.Direction();
    }

    bool found = false;
    if (data->tree != nullptr)
        found = intersect_bbox_tree(ray, origin, direction, length, stack, thread);
    else
    {
        // Without a tree each triangle is tested, and the loop runs on after a hit, since a later
        // triangle may be nearer.
        for (std::int64_t i = 0; i < data->triangle_count; ++i)
        {
            double depth;
            const Mesh_Triangle_Struct* triangle = &data->triangles[i];
            if (intersect_mesh_triangle(origin, direction, triangle, &depth) &&
                test_hit(triangle, ray, depth, length, stack, thread))
                found = true;
        }
    }
    if (found)
        ++stats[Mesh_Tests_Succeeded];
    return found;
}

// Visits boxes in order of entry distance. Queue distances and triangle depths are both along the
// local direction, so they can be compared directly; the conversion to ray distance happens in
// test_hit alone.
bool Mesh::intersect_bbox_tree(const Ray& ray, const Vector3d& origin, const Vector3d& direction,
                               double length, IntersectionStack& stack, SceneThreadData* thread)
{
    const Ray local(origin, direction);
    const Rayinfo rayinfo(local);
    PriorityQueue& queue = thread->Mesh_Queue;
    queue.Clear();
    ++thread->Stats()[nEnqueued];
    Check_And_Enqueue(queue, data->tree, &data->tree->box, &rayinfo, thread);

    double best = kNoHit;
    bool found = false;
    while (!queue.IsEmpty())
    {
        double entry;
        const BBox_Tree_Struct* node;
        Priority_Queue_Delete(queue, &entry, &node);
        // Without an inside vector, boxes entered beyond an accepted hit cannot hold a nearer one,
        // so the walk ends. With one, the walk goes on and reports the remaining crossings as
        // well.
        if (has_inside_vector == 0 && entry > best)
            break;
        if (node->entry_count == 0)
        {
            const auto* triangle = static_cast<const Mesh_Triangle_Struct*>(node->link);
            double depth;
            if (intersect_mesh_triangle(origin, direction, triangle, &depth) &&
                test_hit(triangle, ray, depth, length, stack, thread))
            {
                // Set only after test_hit accepts the hit; a refused one must not end the walk. A
                // farther hit may replace a nearer one here, which merely delays the stop.
                best = depth;
                found = true;
            }
        }
        else
        {
            BBox_Tree_Struct* const* children = node->Children();
            for (int i = 0; i < node->entry_count; ++i)
                Check_And_Enqueue(queue, children[i], &children[i]->box, &rayinfo, thread);
        }
    }
    return found;
}

// Counts the triangles that a ray from origin crosses. Unlike the intersection walk it never stops
// early, because the parity is right only when no crossing is missed.
int Mesh::inside_bbox_tree(const Vector3d& origin, const Vector3d& direction, SceneThreadData* thread) const
{
    const Ray local(origin, direction);
    const Rayinfo rayinfo(local);
    // A separate queue: an inside test can run from within an intersection
    // walk of another mesh (a mesh clipped by a mesh), whose queue it must
    // leave alone.
    PriorityQueue& queue = thread->Mesh_Inside_Queue;
    queue.Clear();
    ++thread->Stats()[nEnqueued];
    Check_And_Enqueue(queue, data->tree, &data->tree->box, &rayinfo, thread);
    int crossings = 0;
    while (!queue.IsEmpty())
    {
        double entry;
        const BBox_Tree_Struct* node;
        Priority_Queue_Delete(queue, &entry, &node);
        if (node->entry_count == 0)
        {
            double depth;
            if (intersect_mesh_triangle(origin, direction,
                                        static_cast<const Mesh_Triangle_Struct*>(node->link), &depth))
                ++crossings;
        }
        else
        {
            BBox_Tree_Struct* const* children = node->Children();
            for (int i = 0; i < node->entry_count; ++i)
                Check_And_Enqueue(queue, children[i], &children[i]->box, &rayinfo, thread);
        }
    }
    return crossings;
}

// Shoots a ray along the inside vector and counts crossings: odd means inside, so 1 or 3 are
// inside and 0 or 2 outside. Without an inside vector no point is inside, whatever the inverted
// flag says.
bool Mesh::Inside(const double point[3], SceneThreadData* thread) const
{
    if (has_inside_vector == 0 || data == nullptr)
        return false;
    Vector3d origin(point[0], point[1], point[2]);
    Vector3d direction = data->inside_vector;
    if (objectTransform != nullptr)
    {
        MInvTransPoint(origin, Vector3d(point[0], point[1], point[2]), objectTransform);
        // The vector is held in world terms, so it goes through the inverse transform like the
        // point. It is normalized because depth limits apply in mesh units.
        MInvTransDirection(direction, data->inside_vector, objectTransform);
        direction.normalize();
    }
    int crossings = 0;
    if (data->tree != nullptr)
        crossings = inside_bbox_tree(origin, direction, thread);
    else
    {
        for (std::int64_t i = 0; i < data->triangle_count; ++i)
        {
            double depth;
            if (intersect_mesh_triangle(origin, direction, &data->triangles[i], &depth))
                ++crossings;
        }
    }
    // Comparing the two truth values for inequality flips the answer for an inverted mesh.
    return ((crossings & 1) != 0) != ((Flags & FLAG_INVERTED) != 0);
}

// Interpolates the corner normals at a mesh-space point. The line from the first corner through
// the point meets the opposite edge; the normal is blended along that edge, then back towards the
// first corner. The result is not of unit length.
void Mesh::Smooth_Mesh_Normal(Vector3d& result, const Mesh_Triangle_Struct* triangle,
                              const Vector3d& point) const
{
    const Vector3d p1 = Widen(data->vertices[triangle->vertex[0]]);
    const Vector3d p2 = Widen(data->vertices[triangle->vertex[1]]);
    const Vector3d p3 = Widen(data->vertices[triangle->vertex[2]]);
    const Vector3d n1 = Widen(data->normals[triangle->vertex_normal[0]]);
    const Vector3d n2 = Widen(data->normals[triangle->vertex_normal[1]]);
    const Vector3d n3 = Widen(data->normals[triangle->vertex_normal[2]]);
    const Vector3d d = point - p1;
    const Vector3d sv(triangle->smoothing_vector[0], triangle->smoothing_vector[1],
                      triangle->smoothing_vector[2]);
    const double t = dot(sv, d);
    // At the first corner t is near zero and would be divided by below; the negated form also
    // sends NaN this way.
    if (!(t >= kParallel))
    {
        result = n1;
        return;
    }
    const int a = triangle->Smooth_Axis();
    // d / t reaches the opposite edge, and s is the fraction from the second to the third corner
    // there. With t = 0.5 and s = 0.5 the result is half n1 and a quarter each of n2 and n3.
    const double s = (d[a] / t + p1[a] - p2[a]) / (p3[a] - p2[a]);
    result = n1 + ((n2 - n1) + (n3 - n2) * s) * t;
}

// Blends in mesh space before transforming, since the stored normals and smoothing vector refer to
// untransformed vertices. Normalizing comes last, because both blending and a scaling transform
// change the length.
void Mesh::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    const auto* triangle = static_cast<const Mesh_Triangle_Struct*>(hit->auxPointer);
    Vector3d n;
    if (triangle->Smooth())
    {
        Vector3d p;
        local_point(p, hit->point);
        Smooth_Mesh_Normal(n, triangle, p);
        if (objectTransform != nullptr)
        {
            Vector3d t;
            MTransNormal(t, n, objectTransform);
            n = t;
        }
        n.normalize();
    }
    else
    {
        n = Widen(data->normals[triangle->face_normal]);
        if (objectTransform != nullptr)
        {
            Vector3d t;
            MTransNormal(t, n, objectTransform);
            n = t.normalized();
        }
    }
    result[0] = n[0];
    result[1] = n[1];
    result[2] = n[2];
}

// Blends the corners' uv by barycentric weights, computed in mesh space. The triangle's three uv
// indices must refer to real entries.
void Mesh::UVCoord(double result[2], const Intersection* hit, SceneThreadData*) const
{
    const auto* triangle = static_cast<const Mesh_Triangle_Struct*>(hit->auxPointer);
    Vector3d p;
    local_point(p, hit->point);
    const Mesh_Vector& f1 = data->vertices[triangle->vertex[0]];
    const Mesh_Vector& f2 = data->vertices[triangle->vertex[1]];
    const Mesh_Vector& f3 = data->vertices[triangle->vertex[2]];
    // Edge differences in single precision, then widened.
    auto diff = [](const Mesh_Vector& a, const Mesh_Vector& b)
    { return Vector3d(a[0] - b[0], a[1] - b[1], a[2] - b[2]); };
    const Vector3d d32 = diff(f3, f2), d31 = diff(f3, f1), d21 = diff(f2, f1), d23 = diff(f2, f3);
    const Vector3d p1 = Widen(f1), p2 = Widen(f2), p3 = Widen(f3);

    // g is the altitude running from the opposite edge up to the vertex. The weight is thus 1 at
    // the vertex, 0 on that edge and 0.5 halfway between.
    auto weight = [&p](const Vector3d& vertex, const Vector3d& g)
    { return 1.0 + dot(p - vertex, g) / g.lengthSqr(); };
    // Taking the part along the opposite edge out of a side leaves that altitude; the same step is
    // repeated for the other two corners.
    const double s1 = dot(d32, d31) / d32.lengthSqr();
    const double w1 = weight(p1, d32 * s1 - d31);
    const double s2 = dot(d32, d31) / d31.lengthSqr();
    const double w2 = weight(p2, d31 * s2 - d32);
    const double s3 = dot(d23, d21) / d21.lengthSqr();
    const double w3 = weight(p3, d21 * s3 - d23);

    const double* uv1 = data->uvs[triangle->uv[0]];
    const double* uv2 = data->uvs[triangle->uv[1]];
    const double* uv3 = data->uvs[triangle->uv[2]];
    result[0] = w1 * uv1[0] + w2 * uv2[0] + w3 * uv3[0];
    result[1] = w1 * uv1[1] + w2 * uv2[1] + w3 * uv3[1];
}

// Chooses in order: the interior texture for a hit from inside, a blend of corner textures, the
// object's own texture, or the triangle's single one. If the object has no texture either, the
// list is left unchanged.
void Mesh::Determine_Textures(Intersection* hit, bool hitFromInside, WeightedTextureVector& list,
                              SceneThreadData*)
{
    const auto* triangle = static_cast<const Mesh_Triangle_Struct*>(hit->auxPointer);
    if (interiorTexture != nullptr && hitFromInside)
    {
        list.push_back(WeightedTexture(1.0f, interiorTexture));
        return;
    }
    if (triangle->Vertex_Textures())
    {
        Vector3d p;
        local_point(p, hit->point);
        Vector3d p1, p2, p3;
        get_triangle_vertices(triangle, p1, p2, p3);
        const float a1 = 1.0f - static_cast<float>(SmoothTriangle::Calculate_Smooth_T(p, p1, p2, p3));
        const float a2 = 1.0f - static_cast<float>(SmoothTriangle::Calculate_Smooth_T(p, p2, p3, p1));
        const float a3 = 1.0f - static_cast<float>(SmoothTriangle::Calculate_Smooth_T(p, p3, p1, p2));
        // Scales the three weights to add up to 1: 0.6, 0.3 and 0.3 become 0.5, 0.25 and 0.25.
        const float k = 1.0f / (a1 + a2 + a3);
        // A mesh2 face may name two textures only: its third corner then
        // takes the first.
        const std::int64_t first = triangle->texture[0];
        auto corner = [&](std::int64_t index) { return textures[index >= 0 ? index : first]; };
        list.push_back(WeightedTexture(a1 * k, corner(triangle->texture[0])));
        list.push_back(WeightedTexture(a2 * k, corner(triangle->texture[1])));
        list.push_back(WeightedTexture(a3 * k, corner(triangle->texture[2])));
    }
    else if (triangle->texture[0] < 0)
    {
        if (texture != nullptr)
            list.push_back(WeightedTexture(1.0f, texture));
    }
    else
        list.push_back(WeightedTexture(1.0f, textures[triangle->texture[0]]));
}

// The vector is ignored here and in the next two methods, as the transform already holds the whole
// change.
void Mesh::Translate(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

void Mesh::Rotate(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

void Mesh::Scale(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

// Accumulates into the mesh's own transform instead of moving vertices, which copies share. Rays
// and points are brought back through its inverse when tested.
void Mesh::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    // Given just the new step, not the composed transform, because the box already includes the
    // earlier ones.
    Recompute_BBox(&bbox, transform);
    Compose_Transforms(objectTransform, transform);
    // With uv mapping the pattern follows the surface through the uv coordinates, so the textures
    // are not moved along.
    if ((Flags & FLAG_UV_MAPPING) == 0 && textures != nullptr)
        for (std::int64_t i = 0; i < texture_count; ++i)
            Transform_Textures(textures[i], transform);
}

void Mesh::Invert()
{
    Flags ^= FLAG_INVERTED;
}

// Bounds the corners of the triangles in use, not every stored vertex. The box is in mesh space
// and takes no account of objectTransform; Transform carries it on from there.
void Mesh::Compute_BBox()
{
    Vector3d lo(2e10, 2e10, 2e10), hi(-2e10, -2e10, -2e10);
    if (data != nullptr)
    {
        for (std::int64_t i = 0; i < data->triangle_count; ++i)
        {
            for (int k = 0; k < 3; ++k)
            {
                const Mesh_Vector& v = data->vertices[data->triangles[i].vertex[k]];
                for (int a = 0; a < 3; ++a)
                {
                    lo[a] = std::min(lo[a], static_cast<double>(v[a]));
                    hi[a] = std::max(hi[a], static_cast<double>(v[a]));
                }
            }
        }
    }
    Make_BBox(bbox, lo[0], lo[1], lo[2], hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]);
}

// Builds the tree in mesh space, so it stays valid under later transforms and serves the copies
// too. Leaves point at elements of data->triangles, so that array must not be moved or resized
// afterwards.
void Mesh::Build_Mesh_BBox_Tree()
{
    if ((Flags & FLAG_HIERARCHY) == 0 || data == nullptr || data->triangle_count == 0)
        return;
    const std::uint64_t n = static_cast<std::uint64_t>(data->triangle_count);
    // Twice the leaf count is allocated, and the same figure is passed to the builder as the room
    // it has.
    auto** leaves =
        static_cast<BBox_Tree_Struct**>(QEL_MALLOC(2 * n * sizeof(BBox_Tree_Struct*), "mesh bbox tree"));
    std::uint64_t made = 0;
    try
    {
        for (; made < n; ++made)
        {
            Mesh_Triangle_Struct* triangle = &data->triangles[made];
            Vector3d lo(2e10, 2e10, 2e10), hi(-2e10, -2e10, -2e10);
            for (int k = 0; k < 3; ++k)
            {
                const Mesh_Vector& v = data->vertices[triangle->vertex[k]];
                for (int a = 0; a < 3; ++a)
                {
                    lo[a] = std::min(lo[a], static_cast<double>(v[a]));
                    hi[a] = std::max(hi[a], static_cast<double>(v[a]));
                }
            }
            Bounding_Box_Struct box;
            Make_BBox(box, lo[0], lo[1], lo[2], hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]);
            // Widened, so that a ray grazing an edge on a box face still
            // reaches the triangle through the float slab test.
            leaves[made] = Create_BBox_Leaf(Widened_BBox(box), triangle, false);
        }
        std::uint64_t room = 2 * n;
        Build_BBox_Tree(&data->tree, n, leaves, 0, nullptr, room);
    }
    catch (...)
    {
        // made < n means the throw came while leaves were being created, so the finished ones are
        // freed here. Once the builder has been called, only the pointer array is released.
        if (made < n)
            for (std::uint64_t i = 0; i < made; ++i)
                QEL_FREE(leaves[i]);
        QEL_FREE(leaves);
        throw;
    }
    QEL_FREE(leaves);
}

// Marks the mesh opaque on the strength of its own texture, or the lack of one, then withdraws the
// mark if a component texture lets light through. The order matters, as the second step only
// clears the flag.
void Mesh::Test_Mesh_Opacity()
{
    if (texture == nullptr || Test_Opacity(texture))
        Flags |= FLAG_OPAQUE;
    if ((Flags & FLAG_COMPONENT_TEXTURES) != 0 && textures != nullptr)
    {
        for (std::int64_t i = 0; i < texture_count; ++i)
        {
            if (textures[i] != nullptr && !Test_Opacity(textures[i]))
            {
                Flags &= ~FLAG_OPAQUE;
                // One texture that is not opaque settles the answer.
                break;
            }
        }
    }
}

} // namespace qel
