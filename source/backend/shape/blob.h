// The blob: field elements (spheres, ellipsoids and capped cylinders) whose
// density fields are summed; the surface is where the sum equals the
// threshold, the inside where it exceeds it. An element's field is
// s (1 - d / R)^2 of the squared distance d within its squared radius R, so
// along a ray it is a quartic in the ray parameter. The ray is cut into
// intervals in which a fixed set of elements is active; their quartics are
// summed and solved for the threshold in each interval, in ray order. A tree
// of bounding spheres limits the elements a ray or point looks at. Elements
// may carry textures of their own, blended by field strength.
#ifndef QEL_BACKEND_SHAPE_BLOB_H
#define QEL_BACKEND_SHAPE_BLOB_H

#include <vector>

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

struct BSphere_Tree_Struct;
struct Blob_Interval_Struct;

// Element kinds; an element's exit from the ray is coded kind | 1.
enum : short
{
    BLOB_SPHERE = 2,
    BLOB_CYLINDER = 4,
    BLOB_ELLIPSOID = 8,
    BLOB_BASE_HEMISPHERE = 16,
    BLOB_APEX_HEMISPHERE = 32
};

struct Blob_Element
{
    short Kind = 0;
    // Position in Blob_Data::Entry: indexes the element textures and the
    // thread's coefficient buffer.
    int Index = 0;
    Vector3d Centre;
    double Length = 0.0;
    double Radius_Squared = 0.0;
    // Before Make_Blob c[2] is the strength; after it the field's
    // coefficients (c0 d + c1) d + c2.
    double Coeffs[3] = {0.0, 0.0, 0.0};
    // The component's own texture, only while the blob is built.
    Texture_Struct* Component_Texture = nullptr;
    // Element space to blob space; null for spheres. A cylinder and its two
    // hemispheres share one, owned by the cylinder.
    Transform_Struct* Local_Transform = nullptr;
};

// One parse-time component; the parser chains them newest first.
struct Blob_List_Struct
{
    Blob_Element elem;
    Blob_List_Struct* next = nullptr;
};

// The element data that copies of a blob share.
class Blob_Data
{
public:
    explicit Blob_Data(int count);
    ~Blob_Data();

    Blob_Data(const Blob_Data&) = delete;
    Blob_Data& operator=(const Blob_Data&) = delete;

    Blob_Data* AcquireReference()
    {
        ++References;
        return this;
    }
    // Frees the data with its tree and element transforms at the last
    // reference.
    void ReleaseReference();

    int Element_Count;
    double Threshold;
    std::vector<Blob_Element> Entry;
    BSphere_Tree_Struct* Bounding_Tree;
    int References;
};

class Blob : public ObjectBase
{
public:
    Blob();
    ~Blob() override;

    Blob& operator=(const Blob&) = delete;

    static Blob_List_Struct* Create_Blob_List_Element();
    // Frees a component list that Make_Blob has not consumed, with the
    // components' textures and transforms.
    static void Destroy_Blob_List(Blob_List_Struct* list);

    // Creates Data (count components, cylinders counting three elements)
    // and the element textures, copies of the components' own.
    void Create_Blob_Element_Texture_List(Blob_List_Struct* list, int count);
    // Builds the elements from the component list, which it consumes, with
    // the box and, when asked for, the bounding tree; enlarges the thread's
    // buffers for them. Returns the element count.
    int Make_Blob(double threshold, Blob_List_Struct* list, int count, SceneThreadData* thread);
    // Opaque when the blob's texture is and every element texture is.
    void Test_Blob_Opacity();

    // Parse-time moves of one component's element and its texture.
    static void Translate_Blob_Element(Blob_Element* element, const Vector3d& vector);
    static void Rotate_Blob_Element(Blob_Element* element, const Vector3d& angles);
    static void Scale_Blob_Element(Blob_Element* element, const Vector3d& factors);
    static void Transform_Blob_Element(Blob_Element* element, const Transform_Struct* transform);
    static void Invert_Blob_Element(Blob_Element* element);

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    void Translate(const double vector[3], const Transform_Struct* transform) override;
    void Rotate(const double angles[3], const Transform_Struct* transform) override;
    void Scale(const double factors[3], const Transform_Struct* transform) override;
    void Transform(const Transform_Struct* transform) override;
    void Invert() override;
    void Compute_BBox() override;
    // Appends the element textures at the hit, weighted by each element's
    // field there; the weights of one call sum to 1.
    void Determine_Textures(Intersection* hit, bool hitFromInside, WeightedTextureVector& textures,
                            SceneThreadData* thread) override;

    // The summed field at a blob-space point.
    double calculate_field_value(const Vector3d& point, SceneThreadData* thread) const;
    // One element's field at a blob-space point.
    static double calculate_element_field(const Blob_Element& element, const Vector3d& point);
    // The bounding sphere of an element in blob space.
    static void get_element_bounding_sphere(const Blob_Element& element, Vector3d& centre, double* radius2);
    // The parameter interval of the unit-direction line P + t D inside an
    // element, values below mindist raised to 0 as each kind's rule says.
    static bool intersect_element(const Vector3d& P, const Vector3d& D, const Blob_Element& element,
                                  double mindist, double* t0, double* t1, SceneThreadData* thread);

    Blob_Data* Data;
    // Element_Count owned textures (null entries allowed), one per element.
    Texture_Struct** Element_Textures;

protected:
    Blob(const Blob&) = default;

private:
    int determine_influences(const Vector3d& P, const Vector3d& D, double mindist, Blob_Interval_Struct* list,
                             SceneThreadData* thread) const;
    static void insert_hit(const Blob_Element* element, double t0, double t1, Blob_Interval_Struct* list,
                           int* count);
    static void insert_node(BSphere_Tree_Struct* node, int* size, SceneThreadData* thread);
    static void element_normal(Vector3d& result, const Vector3d& point, const Blob_Element& element);
    const Vector3d& getLocalIPoint(Intersection* hit) const;
    void build_bounding_hierarchy();
    // Calls visit for every element whose bounding sphere holds the point
    // (every element without a tree).
    template <class Visit>
    void for_each_candidate(const Vector3d& point, SceneThreadData* thread, Visit visit) const;
};

} // namespace qel

#endif
