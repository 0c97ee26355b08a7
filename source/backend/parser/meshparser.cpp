// The mesh statements. `mesh` lists its triangles one by one and merges
// equal vertices, normals and uv pairs by hashing; `mesh2` gives the vertex,
// normal and uv arrays and the faces as index triples. Both end with the
// object modifiers and then build the triangles' box tree.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/parser/reservedwords.h"
#include "backend/shape/mesh.h"
#include "backend/texture/texture.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// The most entries of any mesh array.
constexpr int kMaxMeshEntries = 0x3fffffff;
// Room reserved before entries are read: the counts are the scene's.
constexpr std::size_t kReserve = 65536;

const char* const kTooManyTriangles = "Too many triangles in triangle mesh.";
const char* const kNoTriangles = "No triangles in triangle mesh.";
const char* const kTooManyEntries = "Too many normals/vertices in mesh.";
const char* const kTooManyTextures = "Too many textures in mesh.";

// Tests each component against 1e-10 instead of the length: <1e-11, 0, 0> counts as zero, <1e-9,
// 0, 0> does not.
bool Is_Zero(const Vector3d& v)
{
    return std::fabs(v[0]) < 1e-10 && std::fabs(v[1]) < 1e-10 && std::fabs(v[2]) < 1e-10;
}

// Tracked arrays of a mesh under construction, freed unless handed over.
template <typename T> struct Tracked_Array
{
    T* items = nullptr;
    int count = 0;
    int capacity = 0;
    Tracked_Array() = default;
    Tracked_Array(const Tracked_Array&) = delete;
    Tracked_Array& operator=(const Tracked_Array&) = delete;
    ~Tracked_Array()
    {
        if (items != nullptr)
            QEL_FREE(items);
    }
    // Meant for one call per array: an earlier block would be overwritten without being freed. At
    // least one entry is allocated, so items is a real block even for n = 0.
    void Reserve(int n, const char* tag)
    {
        items = static_cast<T*>(QEL_MALLOC(static_cast<std::size_t>(std::max(n, 1)) * sizeof(T), tag));
        capacity = std::max(n, 1);
    }
    // The array at exactly count entries (at least one), which the caller
    // now owns.
    T* Release_Exact(const char* tag)
    {
        // The exact block is allocated before the old one is freed, so if the allocation throws,
        // the destructor still owns items. An array of 300 entries grown to a capacity of 512 is
        // copied down to 300. The copy is bytewise, so T must be a plain data type. The count
        // stays as it was, but the array must not be used again.
        T* exact = static_cast<T*>(QEL_MALLOC(static_cast<std::size_t>(std::max(count, 1)) * sizeof(T), tag));
        if (count > 0)
            std::memcpy(exact, items, static_cast<std::size_t>(count) * sizeof(T));
        QEL_FREE(items);
        items = nullptr;
        return exact;
    }
};

// Texture references held while a mesh is read: released at the end.
struct Texture_References
{
    Texture_Struct** items = nullptr;
    int count = 0;
    int capacity = 0;
    Texture_References() = default;
    Texture_References(const Texture_References&) = delete;
    Texture_References& operator=(const Texture_References&) = delete;
    // Gives back one reference for each collected texture and then frees the list itself. A mesh
    // that wants to keep the textures must take its own before this runs.
    ~Texture_References()
    {
        for (int i = 0; i < count; ++i)
            Destroy_Textures(items[i]);
        if (items != nullptr)
            QEL_FREE(items);
    }
};

// Puts a finished mesh data block in place on the mesh.
Mesh_Data* New_Mesh_Data(Mesh& mesh)
{
    mesh.data = new Mesh_Data();
    return mesh.data;
}

// A usable inside vector makes the mesh a solid, without one it is a patch and has no interior. It
// is stored at unit length. mesh.data must exist already, so New_Mesh_Data has to be called first.
void Set_Inside_Vector(Mesh& mesh, const Vector3d& inside)
{
    if (!Is_Zero(inside))
    {
        mesh.data->inside_vector = inside.normalized();
        mesh.has_inside_vector = 1;
        mesh.Type &= ~OBJ_PATCH;
    }
    else
    {
        mesh.has_inside_vector = 0;
        mesh.Type |= OBJ_PATCH;
    }
}

} // namespace

// Reads the optional uv_vectors of one triangle. Without them the token is put back and all three
// pairs become 0, so the caller can use the pairs without looking at the result.
bool Parser::Parse_Three_UVCoords(double uv1[2], double uv2[2], double uv3[2])
{
    Get_Token();
    if (Token.Token_Id == UV_VECTORS_TOKEN)
    {
        Parse_UV_Vect(uv1);
        Parse_Comma();
        Parse_UV_Vect(uv2);
        Parse_Comma();
        Parse_UV_Vect(uv3);
        return true;
    }
    Unget_Token();
    uv1[0] = uv1[1] = uv2[0] = uv2[1] = uv3[0] = uv3[1] = 0.0;
    return false;
}

// Reads the textures of one mesh triangle, which must be declared identifiers. Plain texture
// blocks may repeat and the last one wins; a texture_list gives one texture per corner and ends
// the reading at once. The two output pointers are written only for a list, so the caller must set
// them to null beforehand. Returns null when no texture is given.
Texture_Struct* Parser::Parse_Mesh_Texture(Texture_Struct** texture2, Texture_Struct** texture3)
{
    Texture_Struct* texture = nullptr;
    auto texture_identifier = [this]()
    {
        Get_Token();
        if (Token.Token_Id != TEXTURE_ID_TOKEN)
            Found_Instead_Error("Expected", "texture identifier");
        return const_cast<Texture_Struct*>(Token_Value<Texture_Struct>("texture"));
    };
    for (;;)
    {
        Get_Token();
        if (Token.Token_Id == TEXTURE_TOKEN)
        {
            Parse_Begin();
            texture = texture_identifier();
            Parse_End();
        }
        else if (Token.Token_Id == TEXTURE_LIST_TOKEN)
        {
            Parse_Begin();
            texture = texture_identifier();
            Parse_Comma();
            *texture2 = texture_identifier();
            Parse_Comma();
            *texture3 = texture_identifier();
            Parse_End();
            return texture;
        }
        else
        {
            Unget_Token();
            return texture;
        }
    }
}

ObjectBase* Parser::Parse_Mesh()
{
    Parse_Begin();
    // A block that names an existing object yields that object, and nothing more of the mesh
    // syntax is read.
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    Object_Guard guard(new Mesh());
    auto& mesh = static_cast<Mesh&>(*guard);

    Tracked_Array<Mesh_Triangle_Struct> triangles;
    Tracked_Array<Mesh_Vector> vertices;
    Tracked_Array<Mesh_Vector> normals;
    Tracked_Array<Mesh_UV> uvs;
    Texture_References textures;
    // These are starting sizes only; the arrays are cut to their real length at the end.
    triangles.Reserve(256, "temporary triangle mesh data");
    vertices.Reserve(256, "temporary triangle mesh data");
    normals.Reserve(256, "temporary triangle mesh data");
    uvs.Reserve(256, "temporary triangle mesh data");
    textures.items = static_cast<Texture_Struct**>(
        QEL_MALLOC(16 * sizeof(Texture_Struct*), "temporary triangle mesh data"));
    textures.capacity = 16;

    Vector3d inside(0.0, 0.0, 0.0);
    bool all_textured = true;
    bool zero_normal_warned = false;

    // This mesh's own tables, freed on every way out of the statement.
    std::unique_ptr<Mesh_Hash_Tables> tables(new Mesh_Hash_Tables());

    try
    {
        for (;;)
        {
            Get_Token();
            const int item = Token.Token_Id;
            // The inside vector may stand anywhere among the triangles, and if it is repeated the
            // last one counts.
            if (item == INSIDE_VECTOR_TOKEN)
            {
                Parse_Vector(inside.data());
                Check_Finite("mesh", inside);
                continue;
            }
            // The first token that starts no triangle ends the list. It is put back because it may
            // be an object modifier or the closing brace.
            if (item != TRIANGLE_TOKEN && item != SMOOTH_TRIANGLE_TOKEN)
            {
                Unget_Token();
                break;
            }
            const bool smooth_given = item == SMOOTH_TRIANGLE_TOKEN;
            Parse_Begin();
            Vector3d p[3], n[3];
            for (int k = 0; k < 3; ++k)
            {
                if (k > 0)
                    Parse_Comma();
                Parse_Vector(p[k].data());
                Check_Finite("mesh", p[k]);
                if (smooth_given)
                {
                    Parse_Comma();
                    Parse_Vector(n[k].data());
                    Check_Finite("mesh", n[k]);
                    // A zero normal has no direction and could not be normalised further down, so
                    // a fixed one takes its place. The warning appears once per mesh, however many
                    // normals are affected.
                    if (Is_Zero(n[k]))
                    {
                        n[k][0] = 1.0;
                        if (!zero_normal_warned)
                        {
                            Warning(0, "Normal vector in mesh cannot be zero - changing it to <1,0,0>.");
                            zero_normal_warned = true;
                        }
                    }
                }
            }

            double uv[3][2];
            Parse_Three_UVCoords(uv[0], uv[1], uv[2]);
            Texture_Struct* texture2 = nullptr;
            Texture_Struct* texture3 = nullptr;
            Texture_Struct* texture1 = Parse_Mesh_Texture(&texture2, &texture3);

            // The triangle has been read completely by now, so a degenerate one is left out of the
            // arrays without upsetting the parser; its closing brace is still consumed below.
            if (!Mesh::Degenerate(p[0], p[1], p[2]))
            {
                if (triangles.count >= triangles.capacity)
                {
                    if (triangles.capacity >= kMaxMeshEntries)
                        Error("%s", kTooManyTriangles);
                    // Capacity doubles up to the limit. The largest doubling is from 536870912 to
                    // 1073741824, which still fits an int and is then cut to kMaxMeshEntries,
                    // 1073741823. The next time the array is full, the error above is raised.
                    const int grown = std::min(kMaxMeshEntries, triangles.capacity * 2);
                    triangles.items = static_cast<Mesh_Triangle_Struct*>(QEL_REALLOC(
                        triangles.items, static_cast<std::size_t>(grown) * sizeof(Mesh_Triangle_Struct),
                        "triangle triangle mesh data"));
                    triangles.capacity = grown;
                }
                Mesh_Triangle_Struct* triangle = &triangles.items[triangles.count];
                // The slot comes from raw allocated memory, so its flags hold no defined value
                // until they are set here.
                triangle->flags = 0;
                Mesh::Init_Mesh_Triangle(triangle);
                // The triangle keeps indices and not pointers, so corners shared with earlier
                // triangles refer to one stored vertex, and the indices stay valid when the arrays
                // move.
                for (int k = 0; k < 3; ++k)
                    triangle->vertex[k] = Mesh::Mesh_Hash_Vertex(*tables, &vertices.count, &vertices.capacity,
                                                                 vertices.items, p[k].data());
                for (int k = 0; k < 3; ++k)
                    triangle->uv[k] =
                        Mesh::Mesh_Hash_UV(*tables, &uvs.count, &uvs.capacity, uvs.items, uv[k]);

                triangle->texture[0] =
                    Mesh::Mesh_Hash_Texture(&textures.count, &textures.capacity, textures.items, texture1);
                if (texture2 != nullptr)
                    triangle->texture[1] = Mesh::Mesh_Hash_Texture(&textures.count, &textures.capacity,
                                                                   textures.items, texture2);
                if (texture3 != nullptr)
                    triangle->texture[2] = Mesh::Mesh_Hash_Texture(&textures.count, &textures.capacity,
                                                                   textures.items, texture3);
                if (texture2 != nullptr || texture3 != nullptr)
                    triangle->flags |= Mesh_Triangle_Struct::kVertexTextures;

                int smooth = 0;
                if (smooth_given)
                {
                    for (auto& normal : n)
                        normal.normalize();
                    // Normals that agree within about 1e-5 make a flat triangle, and then no
                    // vertex normals are stored. Comparing both others with the first is enough,
                    // since two normals close to it are also close to each other.
                    if ((n[0] - n[1]).lengthSqr() > 1e-10 || (n[0] - n[2]).lengthSqr() > 1e-10)
                    {
                        smooth = 1;
                        for (int k = 0; k < 3; ++k)
                            triangle->vertex_normal[k] = Mesh::Mesh_Hash_Normal(
                                *tables, &normals.count, &normals.capacity, normals.items, n[k].data());
                    }
                }

                Vector3d face;
                Mesh::Compute_Mesh_Triangle(triangle, smooth, p[0], p[1], p[2], face);
                // Face normals go into the same array as the vertex normals, so the triangles of a
                // flat area can share one entry.
                triangle->face_normal = Mesh::Mesh_Hash_Normal(*tables, &normals.count, &normals.capacity,
                                                               normals.items, face.data());
                // A negative index means no texture. One such triangle is enough to keep the whole
                // mesh from counting as textured.
                if (triangle->texture[0] < 0)
                    all_textured = false;
                // The count goes up last, once the slot is completely filled.
                ++triangles.count;
            }
            Parse_End();
        }
    }
    catch (const qel_base::Exception& e)
    {
        // What the front end has already been told about passes through unchanged. Other
        // exceptions are raised again through Error, so they are reported as parser errors too.
        if (e.front_end_notified())
            throw;
        Error("%s", e.what());
    }
    // The hash tables are needed only while entries are being merged, so their memory goes before
    // the final arrays are allocated.
    tables.reset();

    // This also catches a mesh whose triangles were all degenerate.
    if (triangles.count == 0)
        Error("%s", kNoTriangles);

    Mesh_Data* data = New_Mesh_Data(mesh);
    Set_Inside_Vector(mesh, inside);
    data->uv_count = uvs.count;
    data->normal_count = normals.count;
    data->triangle_count = triangles.count;
    data->vertex_count = vertices.count;

    if (textures.count > 0)
    {
        mesh.Flags |= FLAG_COMPONENT_TEXTURES;
        mesh.textures = static_cast<Texture_Struct**>(QEL_CALLOC(
            static_cast<std::size_t>(textures.count), sizeof(Texture_Struct*), "triangle mesh data"));
        mesh.texture_count = textures.count;
        for (int i = 0; i < textures.count; ++i)
        {
            // The mesh takes its own references here, because the collected ones are released when
            // this function returns.
            mesh.textures[i] = Copy_Textures(textures.items[i]);
            Post_Textures(mesh.textures[i]);
        }
        if (all_textured)
            mesh.Type |= OBJ_TEXTURED;
    }

    // From here the mesh data owns the arrays and the local holders are empty, so their
    // destructors free nothing.
    data->vertices = vertices.Release_Exact("triangle mesh data");
    data->normals = normals.Release_Exact("triangle mesh data");
    data->uvs = uvs.Release_Exact("triangle mesh data");
    data->triangles = triangles.Release_Exact("triangle mesh data");

    mesh.Compute_BBox();
    // The guard gives up the object before the modifiers are read, and a new guard takes what
    // comes back. The tree is built on that result and not through the earlier reference.
    Object_Guard finished(Parse_Object_Mods(guard.release()));
    static_cast<Mesh&>(*finished).Build_Mesh_BBox_Tree();
    return finished.release();
}

ObjectBase* Parser::Parse_Mesh2()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    Object_Guard guard(new Mesh());
    auto& mesh = static_cast<Mesh&>(*guard);

    // Coordinates are kept as doubles for the arithmetic below, but vertices and normals are
    // rounded to float first. The entries are appended as they are read, so the list sizes are the
    // true counts.
    std::vector<Vector3d> vertices;
    std::vector<Vector3d> normals;
    std::vector<Vector2d> uvs;
    bool have_vertices = false;
    bool zero_normal_warned = false;

    // Reads "{ count [,]": the count truncated and range-checked.
    auto block_count = [this](const char* tooMany)
    {
        Parse_Begin();
        const double given = std::trunc(Parse_Float());
        Parse_Comma();
        // A count below 1 gives an empty block, not an error: 0.9 is truncated to 0. Otherwise the
        // value must lie within the limit, and tooMany names the kind of entry in the message.
        if (given < 1.0)
            return 0;
        return Float_To_Int(given, 1, kMaxMeshEntries, tooMany);
    };

    // The vector blocks may come in any order. A texture_list ends this loop, as does any token
    // not known here, so the list has to follow the vector blocks.
    for (bool more = true; more;)
    {
        Get_Token();
        switch (Token.Token_Id)
        {
        case VERTEX_VECTORS_TOKEN:
        {
            Parse_Begin();
            const double given = std::trunc(Parse_Float());
            Parse_Comma();
            // The negated test also rejects a count that is not a number, for which every
            // comparison is false.
            if (!(given >= 1.0))
                Error("No vertices in triangle mesh.");
            const int count = Float_To_Int(given, 1, kMaxMeshEntries, kTooManyEntries);
            if (have_vertices)
                Warning(0, "Duplicate vertex_vectors block; ignoring previous block.");
            vertices.clear();
            // The reservation stops at kReserve, whatever count the scene claims. Beyond that the
            // vector grows only as entries are really read.
            vertices.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), kReserve));
            for (int i = 0; i < count; ++i)
            {
                Vector3d v;
                Parse_Vector(v.data());
                Parse_Comma();
                Check_Finite("mesh2", v);
                // Rounding to float here means that the normals and the area test further down
                // work with the same values that the mesh stores. For example, 0.1 becomes
                // 0.10000000149011612.
                vertices.emplace_back(static_cast<float>(v[0]), static_cast<float>(v[1]),
                                      static_cast<float>(v[2]));
            }
            have_vertices = true;
            Parse_End();
            break;
        }
        case NORMAL_VECTORS_TOKEN:
        {
            const int count = block_count(kTooManyEntries);
            if (!normals.empty() && count > 0)
                Warning(0, "Duplicate normal_vectors block; ignoring previous block.");
            // Unlike an empty vertex block, an empty normal block is accepted, and it leaves the
            // earlier normals in place.
            if (count > 0)
                normals.clear();
            normals.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), kReserve));
            for (int i = 0; i < count; ++i)
            {
                Vector3d n;
                Parse_Vector(n.data());
                Parse_Comma();
                Check_Finite("mesh2", n);
                if (Is_Zero(n))
                {
                    n[0] = 1.0;
                    if (!zero_normal_warned)
                    {
                        Warning(0, "Normal vector in mesh2 cannot be zero - changing it to <1,0,0>.");
                        zero_normal_warned = true;
                    }
                }
                // Normals are brought to unit length here, so the later smoothness test compares
                // directions only.
                n.normalize();
                normals.emplace_back(static_cast<float>(n[0]), static_cast<float>(n[1]),
                                     static_cast<float>(n[2]));
            }
            Parse_End();
            break;
        }
        case UV_VECTORS_TOKEN:
        {
            const int count = block_count(kTooManyEntries);
            if (!uvs.empty() && count > 0)
                Warning(0, "Duplicate uv_vectors block; ignoring previous block.");
            if (count > 0)
                uvs.clear();
            uvs.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), kReserve));
            for (int i = 0; i < count; ++i)
            {
                double uv[2];
                Parse_UV_Vect(uv);
                Parse_Comma();
                // The pair is checked before it is stored, so no infinite or undefined coordinate
                // reaches the uv array.
                Check_Finite("mesh2", uv[0], uv[1]);
                uvs.emplace_back(uv[0], uv[1]);
            }
            Parse_End();
            break;
        }
        case TEXTURE_LIST_TOKEN:
        {
            const int count = block_count(kTooManyTextures);
            if (count > 0)
            {
                // The array starts out zeroed and belongs to the mesh at once, so textures read
                // before an error are not lost track of.
                mesh.textures = static_cast<Texture_Struct**>(QEL_CALLOC(
                    static_cast<std::size_t>(count), sizeof(Texture_Struct*), "triangle mesh data"));
                for (int i = 0; i < count; ++i)
                {
                    Get_Token();
                    if (Token.Token_Id != TEXTURE_TOKEN)
                        Found_Instead_Error("Expected", "texture");
                    Parse_Begin();
                    Texture_Struct* texture = Parse_Texture();
                    mesh.textures[i] = texture;
                    // The count follows the entries one at a time, so it covers only slots that
                    // hold a texture if a later one fails to parse.
                    mesh.texture_count = i + 1;
                    Post_Textures(texture);
                    Parse_End();
                    Parse_Comma();
                }
            }
            Parse_End();
            more = false;
            break;
        }
        default:
            Unget_Token();
            more = false;
            break;
        }
    }

    if (!have_vertices)
        Error("Vertex vectors not found in mesh2");
    // With no uv pairs given, a single <0, 0> stands in, so every face has a valid uv index to
    // refer to.
    if (uvs.empty())
        uvs.emplace_back(0.0, 0.0);
    // The sizes are fixed from here on, and they are the bounds for the index blocks that follow.
    const int vertex_count = static_cast<int>(vertices.size());
    const int normal_count = static_cast<int>(normals.size());
    const int uv_count = static_cast<int>(uvs.size());
    const int texture_count = static_cast<int>(mesh.texture_count);

    Get_Token();
    if (Token.Token_Id != FACE_INDICES_TOKEN)
        Found_Instead_Error("Expected", "face_indices");
    Parse_Begin();
    const double face_given = std::trunc(Parse_Float());
    Parse_Comma();
    if (!(face_given >= 1.0))
        Error("%s", kNoTriangles);
    const int face_count = Float_To_Int(face_given, 1, kMaxMeshEntries, kTooManyTriangles);

    std::vector<Mesh_Triangle_Struct> faces;
    faces.reserve(std::min<std::size_t>(static_cast<std::size_t>(face_count), kReserve));
    bool all_textured = true;
    for (int i = 0; i < face_count; ++i)
    {
        double v[3];
        Parse_Vector(v);
        Parse_Comma();
        Mesh_Triangle_Struct face;
        face.flags = 0;
        Mesh::Init_Mesh_Triangle(&face);
        // Indices count from 0: with 8 vertices the valid range is 0 to 7. Later code uses them as
        // subscripts without another check.
        for (int k = 0; k < 3; ++k)
            face.vertex[k] = Float_To_Int(v[k], 0, vertex_count - 1, "Mesh face index out of range.");
        for (int k = 0; k < 3; ++k)
        {
            // Up to three texture indices may follow a face. The next token is looked at and put
            // back; if it cannot start a number, the face is complete. The '<' of the next face is
            // what normally ends the list.
            Get_Token();
            const bool texture_index = StartsFloatExpression(Token.Token_Id);
            Unget_Token();
            if (!texture_index)
                break;
            const double t = Parse_Float();
            Parse_Comma();
            face.texture[k] = Float_To_Int(t, 0, texture_count - 1, "Texture index out of range in mesh2.");
            // One index textures the whole face. A second or third index means that the corners
            // have textures of their own.
            if (k > 0)
                face.flags |= Mesh_Triangle_Struct::kVertexTextures;
        }
        // This looks at each face as it is read, including those dropped later for having no area.
        if (face.texture[0] < 0)
            all_textured = false;
        faces.push_back(face);
    }
    Parse_End();

    bool have_normal_indices = false;
    bool have_uv_indices = false;
    for (bool more = true; more;)
    {
        Get_Token();
        switch (Token.Token_Id)
        {
        case NORMAL_INDICES_TOKEN:
        {
            if (have_normal_indices)
                Error("Only one normal_indices section is allowed in mesh2");
            have_normal_indices = true;
            Parse_Begin();
            const double given = std::trunc(Parse_Float());
            Parse_Comma();
            const char* tooMany = "Number of normal indices cannot be more than the number of faces.";
            // Fewer normal indices than faces are allowed: they apply to the first faces, and the
            // rest keep no vertex normals and are flat. The test comes before the conversion, so a
            // huge count is refused with this message.
            if (given > face_count)
                Error("%s", tooMany);
            const int count = given < 1.0 ? 0 : Float_To_Int(given, 1, face_count, tooMany);
            for (int i = 0; i < count; ++i)
            {
                double v[3];
                Parse_Vector(v);
                Parse_Comma();
                for (int k = 0; k < 3; ++k)
                    faces[i].vertex_normal[k] =
                        Float_To_Int(v[k], 0, normal_count - 1, "Mesh normal index out of range.");
            }
            Parse_End();
            break;
        }
        case UV_INDICES_TOKEN:
        {
            if (have_uv_indices)
                Error("Only one uv_indices section is allowed in mesh2");
            have_uv_indices = true;
            Parse_Begin();
            const double given = Parse_Float();
            Parse_Comma();
            // The count is compared without truncation and must match exactly, since uv indices
            // are not optional for single faces once the section is present.
            if (given != static_cast<double>(face_count))
                Error("Number of uv indices must equal number of faces.");
            for (int i = 0; i < face_count; ++i)
            {
                double v[3];
                Parse_Vector(v);
                Parse_Comma();
                for (int k = 0; k < 3; ++k)
                    faces[i].uv[k] = Float_To_Int(v[k], 0, uv_count - 1, "Mesh UV index out of range.");
            }
            Parse_End();
            break;
        }
        default:
            Unget_Token();
            more = false;
            break;
        }
    }

    Vector3d inside(0.0, 0.0, 0.0);
    // As in mesh, a repeated inside vector replaces the earlier one.
    for (;;)
    {
        Get_Token();
        if (Token.Token_Id != INSIDE_VECTOR_TOKEN)
        {
            Unget_Token();
            break;
        }
        Parse_Vector(inside.data());
        Check_Finite("mesh2", inside);
    }

    // Without a uv_indices section the pairs are matched by position if there is one per vertex,
    // so a face with vertices 4, 5, 6 uses pairs 4, 5, 6. A single pair serves all corners. Any
    // other number cannot be matched up and is an error.
    if (!have_uv_indices)
    {
        if (uv_count == vertex_count)
        {
            for (auto& face : faces)
                std::copy(face.vertex, face.vertex + 3, face.uv);
        }
        else if (uv_count == 1)
        {
            for (auto& face : faces)
                std::fill(face.uv, face.uv + 3, 0);
        }
        else
            Error("Missing uv_indicies section in mesh2.");
    }
    // Normals follow the same rule, but having none at all is fine and leaves the faces flat. The
    // two counts must be equal for the vertex indices to be valid normal indices.
    if (!have_normal_indices)
    {
        if (normal_count == vertex_count)
        {
            for (auto& face : faces)
                std::copy(face.vertex, face.vertex + 3, face.vertex_normal);
        }
        else if (normal_count != 0)
            Error("Missing normal_indicies section in mesh2.");
    }

    // Faces of zero area are dropped, as in mesh: they have no normal.
    Tracked_Array<Mesh_Triangle_Struct> kept;
    Tracked_Array<Mesh_Vector> normal_array;
    kept.Reserve(face_count, "triangle mesh data");
    // There is room for all given normals and one face normal per face, so the loop below needs no
    // capacity check. Both counts are at most 1073741823, and their sum of 2147483646 still fits
    // an int.
    normal_array.Reserve(normal_count + face_count, "triangle mesh data");
    for (int i = 0; i < normal_count; ++i)
        for (int k = 0; k < 3; ++k)
            normal_array.items[i][k] = static_cast<float>(normals[i][k]);
    // The given normals come first and keep their positions, so the indices already stored in the
    // faces stay right.
    normal_array.count = normal_count;
    for (auto& face : faces)
    {
        Vector3d p1 = vertices[face.vertex[0]];
        Vector3d p2 = vertices[face.vertex[1]];
        const Vector3d p3 = vertices[face.vertex[2]];
        int smooth = 0;
        // The three indices of a face are set together, so looking at the first is enough. A
        // negative one means that the face has no vertex normals.
        if (face.vertex_normal[0] >= 0)
        {
            const Vector3d& n1 = normals[face.vertex_normal[0]];
            if ((n1 - normals[face.vertex_normal[1]]).lengthSqr() > 1e-10 ||
                (n1 - normals[face.vertex_normal[2]]).lengthSqr() > 1e-10)
                smooth = 1;
        }
        if (smooth == 0)
            face.flags &= ~Mesh_Triangle_Struct::kSmooth;
        Vector3d normal;
        // A face without a usable normal is skipped before anything is stored, so it takes up no
        // slot in either array.
        if (!Mesh::Compute_Mesh_Triangle(&face, smooth, p1, p2, p3, normal))
            continue;
        Mesh_Vector& stored = normal_array.items[normal_array.count];
        for (int k = 0; k < 3; ++k)
            stored[k] = static_cast<float>(normal[k]);
        // The new normal is appended after those in use. With 4 given normals and 2 kept faces the
        // face normals get indices 4 and 5; if the first face is dropped, the second gets 4.
        face.face_normal = normal_array.count++;
        kept.items[kept.count++] = face;
    }
    // The faces may all have been dropped even though the count given was valid.
    if (kept.count == 0)
        Error("%s", kNoTriangles);
    if (all_textured)
        mesh.Type |= OBJ_TEXTURED;

    Tracked_Array<Mesh_Vector> vertex_array;
    // Vertices are copied in full, including those that only dropped faces used, because the kept
    // faces refer to them by position.
    vertex_array.Reserve(vertex_count, "triangle mesh data");
    for (int i = 0; i < vertex_count; ++i)
        for (int k = 0; k < 3; ++k)
            vertex_array.items[i][k] = static_cast<float>(vertices[i][k]);
    vertex_array.count = vertex_count;
    Tracked_Array<Mesh_UV> uv_array;
    uv_array.Reserve(uv_count, "triangle mesh data");
    for (int i = 0; i < uv_count; ++i)
    {
        uv_array.items[i][0] = uvs[i][0];
        uv_array.items[i][1] = uvs[i][1];
    }
    uv_array.count = uv_count;

    Mesh_Data* data = New_Mesh_Data(mesh);
    // This writes into mesh.data, so it has to follow the line above.
    Set_Inside_Vector(mesh, inside);
    data->normal_count = normal_array.count;
    data->triangle_count = kept.count;
    data->vertex_count = vertex_count;
    data->uv_count = uv_count;
    data->normals = normal_array.Release_Exact("triangle mesh data");
    // The holders were sized for the worst case, and cutting them to their counts gives back the
    // room of the dropped faces.
    data->triangles = kept.Release_Exact("triangle mesh data");
    data->vertices = vertex_array.Release_Exact("triangle mesh data");
    data->uvs = uv_array.Release_Exact("triangle mesh data");
    if (mesh.texture_count > 0)
        mesh.Flags |= FLAG_COMPONENT_TEXTURES;

    // The box is computed once the vertex and triangle arrays are in place and before the object
    // modifiers are read.
    mesh.Compute_BBox();
    Object_Guard finished(Parse_Object_Mods(guard.release()));
    // The tree is built last, on the object that the modifiers returned.
    static_cast<Mesh&>(*finished).Build_Mesh_BBox_Tree();
    return finished.release();
}

} // namespace qel
