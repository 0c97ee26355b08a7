// The bicubic_patch statement: the keywords type, flatness, u_steps,
// v_steps, accuracy and uv_vectors (or the older bare numbers), the sixteen
// control points row by row, then the object modifiers.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/shape/bicubicpatch.h"

namespace qel
{

namespace
{

// The most halvings along u or along v: a type 1 tree has up to
// 4^kMaxPatchSteps leaves (about 10 MB here), and a type 0 ray walks as many.
constexpr int kMaxPatchSteps = 8;
// The work of building one leaf, in tokens.
constexpr std::uint64_t kWorkPerPatchLeaf = 8;

} // namespace

int Parser::Parse_Patch_Steps(const char* name)
{
    const double value = std::trunc(Parse_Float());
    // Larger finite values are capped; NaN, infinities and negative counts
    // are refused by the conversion.
    if (std::isfinite(value) && value > kMaxPatchSteps)
    {
        Warning(0, "Bicubic patch %s %g is above the limit; using %d.", name, value, kMaxPatchSteps);
        return kMaxPatchSteps;
    }
    char message[64];
    std::snprintf(message, sizeof(message), "Bicubic patch %s must be between 0 and %d.", name,
                  kMaxPatchSteps);
    return Float_To_Int(value, 0, kMaxPatchSteps, message);
}

ObjectBase* Parser::Parse_Bicubic_Patch()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    Object_Guard guard(new BicubicPatch());
    auto& patch = static_cast<BicubicPatch&>(*guard);

    // The type as read (truncated); checked once the parameters are read.
    double type = -1.0;
    bool done = false;
    Parse_Keyword_Items(
        [&](int tokenId)
        {
            if (done)
                return false;
            switch (tokenId)
            {
            case TYPE_TOKEN:
                type = std::trunc(Parse_Float());
                break;
            case U_STEPS_TOKEN:
                patch.u_steps = Parse_Patch_Steps("u_steps");
                break;
            case V_STEPS_TOKEN:
                patch.v_steps = Parse_Patch_Steps("v_steps");
                break;
            case FLATNESS_TOKEN:
                patch.flatness = Parse_Float();
                Check_Finite("bicubic patch", patch.flatness);
                break;
            case ACCURACY_TOKEN:
                patch.accuracy = Parse_Float();
                Check_Finite("bicubic patch", patch.accuracy);
                break;
            case UV_VECTORS_TOKEN:
                for (int k = 0; k < 4; ++k)
                {
                    if (k > 0)
                        Parse_Comma();
                    Parse_UV_Vect(patch.uv_corners[k]);
                    Check_Finite("bicubic patch", patch.uv_corners[k][0], patch.uv_corners[k][1]);
                }
                done = true;
                break;
            case FLOAT_FUNCT_TOKEN:
            case FUNCT_ID_TOKEN:
            case DASH_TOKEN:
            case EXCLAMATION_TOKEN:
            case LEFT_PAREN_TOKEN:
            case PLUS_TOKEN:
                // The older form: type, flatness (types 2 and 3), steps.
                Warning(150, "Should use keywords for bicubic parameters.");
                Unget_Token();
                type = std::trunc(Parse_Float());
                Parse_Comma();
                if (type == 2.0 || type == 3.0)
                {
                    patch.flatness = Parse_Float();
                    Check_Finite("bicubic patch", patch.flatness);
                    Parse_Comma();
                }
                else
                    patch.flatness = 0.1;
                patch.u_steps = Parse_Patch_Steps("u_steps");
                Parse_Comma();
                patch.v_steps = Parse_Patch_Steps("v_steps");
                done = true;
                break;
            default:
                return false;
            }
            return true;
        });

    if (type >= 2.0)
    {
        Warning(0, "Patch type no longer supported. Using type 1.");
        type = 1.0;
    }
    if (type < 0.0)
        Error("Undefined bicubic patch type.");
    patch.patch_type = Float_To_Int(type, 0, 1, "Undefined bicubic patch type.");

    Parse_Comma();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            if (i > 0 || j > 0)
                Parse_Comma();
            Parse_Vector(patch.control_points[i][j]);
            Check_Finite("bicubic patch", patch.control_points[i][j][0], patch.control_points[i][j][1],
                         patch.control_points[i][j][2]);
        }

    // A type 1 patch builds a tree of up to 2^u_steps * 2^v_steps leaves.
    if (Token_Budget != 0 && patch.patch_type == 1)
        Charge_Work(kWorkPerPatchLeaf << (patch.u_steps + patch.v_steps));
    patch.Precompute_Patch_Values();
    patch.Compute_BBox();
    return Parse_Object_Mods(guard.release());
}

} // namespace qel
