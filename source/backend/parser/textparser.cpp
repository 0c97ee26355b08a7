// The text statement: a TrueType font file or a built-in font, the string,
// the extrusion depth and the offset between characters, then the object
// modifiers, which reach the glyph objects through their union.
#include <cmath>
#include <memory>

#include "backend/math/matrices.h"
#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/objectops.h"
#include "backend/shape/csg.h"
#include "backend/shape/textobject.h"

namespace qel
{

namespace
{

// The built-in fonts: 0 the logo font, 1 to 3 the text fonts.
constexpr int kFirstBuiltInFont = 0;
constexpr int kLastBuiltInFont = 3;

} // namespace

ObjectBase* Parser::Parse_TrueType()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    std::unique_ptr<char[]> fileName;
    int fontNumber = 0;
    Get_Token();
    if (Token.Token_Id == TTF_TOKEN)
        fileName.reset(Parse_C_String(true));
    else if (Token.Token_Id == INTERNAL_TOKEN)
        fontNumber = Float_To_Int(std::trunc(Parse_Float()), kFirstBuiltInFont, kLastBuiltInFont,
                                  "Built-in font number must be 0 (logo font), 1, 2 or 3.");
    else
        Expectation_Error("ttf or internal");

    Parse_Comma();
    std::unique_ptr<qel_base::UCS2[]> text(Parse_String());
    Parse_Comma();
    const double depth = Parse_Float();
    Check_Finite("text", depth);
    Parse_Comma();
    double offset[3];
    Parse_Vector(offset);
    Check_Finite("text", Vector3d(offset[0], offset[1], offset[2]));

    Object_Guard guard(new CSGUnion());
    auto& glyphs = static_cast<CSGUnion&>(*guard);
    TrueType::ProcessNewTTF(&glyphs, fileName.get(), fontNumber, text.get(), depth, offset, this, sceneData);
    fileName.reset();
    text.reset();

    glyphs.Compute_BBox();
    // A slight turn about every axis keeps the flat faces of the glyphs off
    // the axis-aligned planes that rays and boxes meet exactly.
    const double angles[3] = {0.001, 0.001, 0.001};
    Transform_Struct rotation;
    Compute_Rotation_Transform(&rotation, Vector3d(angles[0], angles[1], angles[2]));
    Rotate_Object(&glyphs, angles, &rotation);

    return Parse_Object_Mods(guard.release());
}

} // namespace qel
