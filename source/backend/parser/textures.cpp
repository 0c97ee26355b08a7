// Texture, finish and material statements: plain, patterned, tiled and
// material-map textures, the flat texture syntax of scenes older than 3.0,
// finishes with their reflection blocks, and materials.
#include <cmath>
#include <memory>

#include "backend/colour/blendmap.h"
#include "backend/interior/interior.h"
#include "backend/math/matrices.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/pattern/imagemap.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/colour.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Experimental-feature bits the finish parser reports.
constexpr std::uint32_t kExperimentalSubsurface = 0x1;
// A separate bit from the subsurface one, because both are or-ed into the parser's
// experimentalFlags and must be able to stand there together. It is set when a diffuse item ends
// with a nonzero amount for light from behind.
constexpr std::uint32_t kExperimentalBacksideIllumination = 0x20;

// Lets a unique_ptr own a texture list that has to go back through Destroy_Textures rather than
// delete. The parse functions below hold a half-built texture this way, so it is freed if the
// function is left before release() hands it on.
struct TextureRelease
{
    void operator()(Texture_Struct* texture) const { Destroy_Textures(texture); }
};
using TexturePtr = std::unique_ptr<Texture_Struct, TextureRelease>;

// A braced texture (its keyword read), layered on top of the list.
void ParseTextureInto(Parser& parser, Texture_Struct** list)
{
    parser.Parse_Begin();
    TexturePtr texture(parser.Parse_Texture());
    parser.Parse_End();
    // The list takes the texture over only after the closing brace has been read. If parsing stops
    // earlier, the list is as it was and the holder frees the texture.
    parser.Link_Textures(list, texture.release());
}

// The multiplier that makes a specular highlight of the given reciprocal
// roughness reflect as much light as a diffuse surface would.
double Specular_Albedo(double r)
{
    // For r from 0 upwards the bracket runs from 1 towards 2, so the divisor stays between 4 and
    // 8. With r = 0 the result is 2 / 4 = 0.5, with r = 2 it is 4 / (4 * 1.5), about 0.67, and for
    // large r it approaches (r + 2) / 8.
    return (r + 2.0) / (4.0 * (2.0 - std::exp2(-r / 2.0)));
}

} // namespace

// ---- Texture ----

Texture_Struct* Parser::Parse_Texture(bool* shared)
{
    // Set before anything is read, so that the lone-identifier path further down is the one place
    // that reports true. When it is true, the result is a counted reference to the declared list,
    // and a caller that wants to change the texture must copy it first.
    if (shared != nullptr)
        *shared = false;
    // The flat syntax has its own parser. It returns a list of its own, so the shared flag rightly
    // stays false.
    if (sceneData->languageVersion < 300)
        return Parse_Vers1_Texture();

    TexturePtr texture;
    // Records whether the block has held something that settles the texture: an identifier, a
    // pigment, normal or finish, or a transform. While it is false a material_map, tiles or
    // pattern keyword may still follow. no_bump_scale leaves it unset, so it may stand before a
    // pattern.
    bool given = false;

    Get_Token();
    if (Token.Token_Id == TEXTURE_ID_TOKEN)
    {
        // Fetched before the look-ahead below, since the next Get_Token overwrites Token.
        auto* declared = static_cast<Texture_Struct*>(Token.Data);
        if (shared != nullptr && declared != nullptr && sceneData->languageVersion > 310)
        {
            // The identifier alone adds nothing to the declared list, so the
            // caller may share it. The reference keeps the list alive should
            // the token after it undefine the identifier.
            TexturePtr held(Copy_Texture_Pointer(declared));
            // Looks one token ahead and puts it back at once. The '}' therefore remains for the
            // caller's Parse_End, and any other token remains for the item loops below.
            Get_Token();
            const bool alone = Token.Token_Id == RIGHT_CURLY_TOKEN;
            Unget_Token();
            if (alone)
            {
                *shared = true;
                return held.release();
            }
            // More items follow the identifier and would alter the declared texture for its other
            // users, so they are applied to a full copy. The temporary reference is dropped at the
            // end of this block.
            texture.reset(Copy_Textures(held.get()));
        }
        else
            texture.reset(Copy_Textures(declared));
        // A named texture is complete as it stands, so the function returns before it looks for a
        // material_map, tiles or pattern keyword.
        given = true;
    }
    else
    {
        Unget_Token();
        // The items below work on a copy of the default texture, so a part the scene does not
        // mention keeps its default value.
        texture.reset(Default_Texture_Copy());
    }
    // Must come before the pattern type is read through the pointer.
    if (texture == nullptr)
        Error("Texture identifier has no value.");

    // Only a plain texture has a pigment, normal and finish for the items to change. A patterned
    // one, such as a named tiles texture, takes transforms and no_bump_scale and nothing else.
    if (texture->pattern.type == PlainPattern)
    {
        // The call stands on the left of the || on purpose: with the operands swapped, a texture
        // that began with an identifier would skip the call and leave the pigment, normal and
        // finish identifiers unread.
        given = Parse_Plain_Texture_Ids(texture.get()) || given;
        Parse_Keyword_Items(
            [&](int tokenId)
            {
                if (tokenId == NO_BUMP_SCALE_TOKEN)
                {
                    texture->pattern.flags |= PATFLAG_NO_BUMP_SCALE;
                    return true;
                }
                // Both calls test the current token and return false without using it up, so they
                // can be tried in turn. When neither takes it, the loop ends and the token is
                // there for the next reader.
                if (!Parse_Plain_Texture_Block(texture.get()) && !Parse_Texture_Transform_Item(texture.get()))
                    return false;
                given = true;
                return true;
            });
    }
    else
        Parse_Texture_Transform(texture.get());

    // Everything below starts a different kind of texture and discards the parts read so far, so
    // it is reached only when nothing has settled the texture.
    if (given)
        return texture.release();

    Get_Token();
    switch (Token.Token_Id)
    {
    case MATERIAL_MAP_TOKEN:
        // The reset also frees the default copy, which has served no purpose for this kind of
        // texture.
        texture.reset(Parse_Material_Map());
        Parse_Texture_Transform(texture.get());
        break;

    case TILES_TOKEN:
        texture.reset(Parse_Tiles());
        Check_Tiles(texture.get());
        Parse_Texture_Transform(texture.get());
        break;

    default:
        // The token may be the pattern keyword itself, which Parse_Pattern has to read again.
        Unget_Token();
        // A patterned texture holds no pigment, normal or finish of its own.
        Destroy_Pigment(texture->pigment);
        // Each pointer is cleared right after its object is destroyed. The texture is still owned
        // by the holder, and if Parse_Pattern is left early the release must not meet a pointer to
        // freed memory.
        texture->pigment = nullptr;
        Destroy_Tnormal(texture->tnormal);
        texture->tnormal = nullptr;
        Destroy_Finish(texture->finish);
        texture->finish = nullptr;
        Parse_Pattern(&texture->pattern, TextureBlendMap);
        // No pattern was named, as in an empty texture block. The texture has just lost its
        // pigment, normal and finish, so it cannot be returned as a plain one, and a fresh default
        // copy takes its place.
        if (texture->pattern.type == NoPattern || texture->pattern.type == PlainPattern)
            texture.reset(Default_Texture_Copy());
        break;
    }
    return texture.release();
}

// Reads any run of finish, normal and pigment identifiers. Each replaces the texture's part of
// that kind, so of two pigment identifiers the later one holds. The result tells the caller
// whether at least one was there.
bool Parser::Parse_Plain_Texture_Ids(Texture_Struct* texture)
{
    bool any = false;
    Parse_Keyword_Items(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case FINISH_ID_TOKEN:
                Destroy_Finish(texture->finish);
                // Cleared between destroying and copying, so that a copy that fails leaves the
                // texture with no finish rather than with a freed one. The normal and the pigment
                // below follow the same order.
                texture->finish = nullptr;
                texture->finish = Copy_Finish(static_cast<const Finish_Struct*>(Token.Data));
                break;
            case TNORMAL_ID_TOKEN:
                Destroy_Tnormal(texture->tnormal);
                texture->tnormal = nullptr;
                texture->tnormal = Copy_Tnormal(static_cast<const Tnormal_Struct*>(Token.Data));
                break;
            case PIGMENT_ID_TOKEN:
                Destroy_Pigment(texture->pigment);
                texture->pigment = nullptr;
                texture->pigment = Copy_Pigment(static_cast<const Pigment_Struct*>(Token.Data));
                break;
            default:
                return false;
            }
            any = true;
            return true;
        });
    return any;
}

// Acts on the token already read and leaves it alone when it returns false. Both the braced syntax
// and the flat syntax use it, so pigment, normal and finish blocks change the existing part in the
// same way in either.
bool Parser::Parse_Plain_Texture_Block(Texture_Struct* texture)
{
    switch (Token.Token_Id)
    {
    case PIGMENT_TOKEN:
        // An identifier may have left the texture without a pigment, so there must be an object
        // here before its block is parsed into it.
        if (texture->pigment == nullptr)
            texture->pigment = Create_Pigment();
        Parse_Begin();
        Parse_Pigment(&texture->pigment);
        Parse_End();
        return true;
    case NORMAL_TOKEN:
        Parse_Begin();
        Parse_Tnormal(&texture->tnormal);
        Parse_End();
        return true;
    case FINISH_TOKEN:
        // No Parse_Begin or Parse_End here, unlike the two cases above: Parse_Finish reads its own
        // braces, and it creates the finish when the pointer is null.
        Parse_Finish(&texture->finish);
        return true;
    default:
        return false;
    }
}

// Reads at most one transform and applies it at once. Transforms therefore act in the order
// written, and one that stands before a pigment block does not move the pigment read after it.
bool Parser::Parse_Texture_Transform_Item(Texture_Struct* texture)
{
    Transform_Struct transform;
    if (Parse_Transform_Item(transform) == TransformItem::None)
        return false;
    Transform_Textures(texture, &transform);
    return true;
}

// Reads transforms and no_bump_scale in any order until another token comes. This is all that may
// follow a texture that is not plain.
void Parser::Parse_Texture_Transform(Texture_Struct* texture)
{
    Parse_Keyword_Items(
        [&](int tokenId)
        {
            if (tokenId != NO_BUMP_SCALE_TOKEN)
                return Parse_Texture_Transform_Item(texture);
            texture->pattern.flags |= PATFLAG_NO_BUMP_SCALE;
            return true;
        });
}

void Parser::Check_Tiles(const Texture_Struct* tiles)
{
    // The textures given before tile2 form the first list.
    const Blend_Map_Struct* map = tiles->pattern.blend_map;
    // The count is tested before entry 1 is touched. An empty first list shows as a null texture
    // there, because Parse_Texture_List accepts having nothing to read.
    if (map == nullptr || map->entry_count < 2 || map->entries[1].vals.texture == nullptr)
        Error("First texture missing from tiles");
}

// Builds a checker pattern over a two-entry texture map, one entry for each list of textures. It
// does not test that the first list holds a texture; both callers run Check_Tiles on the result
// for that.
Texture_Struct* Parser::Parse_Tiles()
{
    Parse_Begin();

    TexturePtr texture(Create_Texture());
    texture->pattern.type = CheckerPattern;
    Blend_Map_Struct* map = Create_Blend_Map();
    // The map is attached before it is filled, so the texture's holder frees it along with any
    // textures already read if parsing stops half way.
    texture->pattern.blend_map = map;
    map->map_type = TextureBlendMap;
    map->entries = Create_BMap_Entries(2);
    map->entry_count = 2;
    map->entries[0].value = 0.0f;
    map->entries[1].value = 1.0f;

    // The lists go in crosswise: textures before tile2 into entry 1, those after it into entry 0.
    // Check_Tiles relies on this order, so the two must be changed together.
    Parse_Texture_List(&map->entries[1].vals.texture);
    Get_Token();
    if (Token.Token_Id != TILE2_TOKEN)
        Parse_Error(TILE2_TOKEN);
    Parse_Texture_List(&map->entries[0].vals.texture);
    // Measured on the finished map and not from the open braces, since a texture brought in by an
    // identifier can carry levels of its own that no brace in this block shows.
    map->nestingDepth = Blend_Map_Nesting_Depth(map);
    if (map->nestingDepth > kMaxBlockDepth)
        Error("Textures are nested too deeply.");

    Parse_End();
    return texture.release();
}

// Collects consecutive texture blocks as layers of one list. With no texture keyword the list
// stays as it was.
void Parser::Parse_Texture_List(Texture_Struct** list)
{
    Parse_Keyword_Items(
        [&](int tokenId)
        {
            if (tokenId != TEXTURE_TOKEN)
                return false;
            ParseTextureInto(*this, list);
            return true;
        });
}

// ---- Material map ----

Texture_Struct* Parser::Parse_Material_Map()
{
    // Builds a bitmap-patterned texture whose image picks one of a chain of materials. The order
    // is fixed: the image, its modifiers, then one or more textures.
    Parse_Begin();

    TexturePtr texture(Create_Texture());
    texture->pattern.type = BitmapPattern;
    texture->pattern.vals.image = Parse_Image(kMapImageTypes, false);
    // A second pointer to the image the texture already owns, for the modifiers below to write
    // through. It must not be freed here.
    ImageData* image = texture->pattern.vals.image;
    image->use = use_index;

    // The image's modifiers: interpolation and map types are held to the
    // values the image lookup knows.
    Parse_Keyword_Items(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case INTERPOLATE_TOKEN:
            {
                const int interpolation = Float_To_Int(Parse_Float(), 2, 4, "Invalid interpolate value.");
                image->interpolation = interpolation;
                return true;
            }
            case MAP_TYPE_TOKEN:
            {
                const int mapType = Float_To_Int(Parse_Float(), 0, 5, "Invalid map_type value.");
                // The range test lets 0 to 5 through, and 3 and 4 are then refused, which leaves
                // 0, 1, 2 and 5.
                if (mapType == 3 || mapType == 4)
                    Error("Invalid map_type value.");
                image->map_type = mapType;
                return true;
            }
            case ONCE_TOKEN:
                image->once = true;
                return true;
            case OFFSET_TOKEN:
            {
                double offset[2];
                Parse_UV_Vect(offset);
                // The scene gives the offset as a fraction of the image, which is stored in pixels
                // with the sign reversed. For an image 200 pixels wide, an offset of 0.25 becomes
                // -50.
                image->offset[0] = -image->iwidth * offset[0];
                image->offset[1] = -image->iheight * offset[1];
                return true;
            }
            case REPEAT_TOKEN:
            {
                double repeat[2];
                Parse_UV_Vect(repeat);
                // Written as a negated test so that NaN, for which each comparison is false, is
                // refused along with zero and negative values.
                if (!(repeat[0] > 0.0 && repeat[1] > 0.0))
                    Error("Zero or Negative Image Repeat Vector.");
                image->width = static_cast<float>(image->iwidth * repeat[0]);
                image->height = static_cast<float>(image->iheight * repeat[1]);
                // A positive repeat can still become infinite or zero once it is multiplied and
                // narrowed to float, so the stored sizes are tested again.
                if (!(std::isfinite(image->width) && std::isfinite(image->height) && image->width > 0.0f &&
                      image->height > 0.0f))
                    Error("Image repeat vector is out of range.");
                return true;
            }
            default:
                return false;
            }
        });

    // At least one texture: the lookup reduces the material number modulo
    // the count.
    Get_Token();
    if (Token.Token_Id != TEXTURE_TOKEN)
        Parse_Error(TEXTURE_TOKEN);
    // Points at the place where the next texture is to be hung: first the head of the chain, then
    // the next_material of the texture just read. This keeps the materials in scene order without
    // a special case for the first.
    Texture_Struct** link = &texture->materials;
    texture->material_count = 0;
    while (Token.Token_Id == TEXTURE_TOKEN)
    {
        Parse_Begin();
        *link = Parse_Texture();
        // Parse_Texture is called without its shared argument, so the result is not a reference to
        // a declared list. Linking the chain through next_material cannot change a texture that is
        // declared elsewhere.
        link = &(*link)->next_material;
        ++texture->material_count;
        Parse_End();
        Get_Token();
    }
    // The loop has read one token too many, and Parse_End needs it.
    Unget_Token();
    Parse_End();

    return texture.release();
}

// ---- Material ----

void Parser::Parse_Material(Material_Struct* material)
{
    // Adds to the material passed in instead of starting afresh. Texture lists grow with each
    // texture given, and there is no Parse_End because Parse_Keyword_Block below reads up to the
    // closing brace.
    Parse_Begin();

    Get_Token();
    if (Token.Token_Id == MATERIAL_ID_TOKEN)
    {
        const Material_Struct* named = Token_Value<Material_Struct>("Material");
        // The named material's textures are layered onto what is already there, while its interior
        // replaces the present one. Copies are linked, so later items in this block leave the
        // declared material untouched.
        Link_Textures(&material->texture, Copy_Textures(named->texture));
        Link_Textures(&material->interior_texture, Copy_Textures(named->interior_texture));
        Destroy_Interior(material->interior);
        // Stays null when the named material has no interior, so an earlier interior does not
        // survive under the new name.
        material->interior = nullptr;
        if (named->interior != nullptr)
            material->interior = new Interior(*named->interior);
    }
    else
        Unget_Token();

    Parse_Keyword_Block(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case TEXTURE_TOKEN:
                ParseTextureInto(*this, &material->texture);
                return true;
            case INTERIOR_TEXTURE_TOKEN:
                ParseTextureInto(*this, &material->interior_texture);
                return true;
            case INTERIOR_TOKEN:
                Parse_Interior(&material->interior);
                return true;
            default:
                break;
            }
            Transform_Struct transform;
            if (Parse_Transform_Item(transform) == TransformItem::None)
                return false;
            // Acts on what has been read up to this point. A texture block that follows the
            // transform is not moved by it.
            Transform_Textures(material->texture, &transform);
            if (material->interior != nullptr)
                material->interior->Transform(&transform);
            return true;
        });
}

// ---- Finish ----

namespace
{

// Kept apart from the table below only for the sake of its length; the same text serves the flat
// syntax through that table.
constexpr const char* kLegacyIorAdvice =
    "Index of refraction value should be specified in 'interior{...}' statement.";
constexpr const char* kLegacyRefractionAdvice =
    "Refraction value unnecessary to turn on refraction.\nTo attenuate, the fade_power and "
    "fade_distance keywords should be specified in 'interior{...}' statement.";

// The finish items that are one float stored as it is read.
constexpr TokenValue<float Finish_Struct::*> kFinishFloats[] = {
    {BRILLIANCE_TOKEN, &Finish_Struct::brilliance},
    {CRAND_TOKEN, &Finish_Struct::crand},
    {PHONG_SIZE_TOKEN, &Finish_Struct::phong_size},
};

// A value that belongs in the interior now: a compatibility warning, then
// the float kept for the conversion.
struct LegacyFinishValue
{
    const char* advice;
    // A pointer to member, so that one function can store into whichever field the table row
    // names.
    float Finish_Struct::*field;
};

constexpr TokenValue<LegacyFinishValue> kLegacyFinishValues[] = {
    {CAUSTICS_TOKEN,
     {"Caustics value should be specified in 'interior{...}' statement.", &Finish_Struct::legacy_caustics}},
    {IOR_TOKEN, {kLegacyIorAdvice, &Finish_Struct::legacy_ior}},
    {REFRACTION_TOKEN, {kLegacyRefractionAdvice, &Finish_Struct::legacy_refraction}},
};

// Which of diffuse, phong and specular asked for the albedo scaling.
struct FinishAlbedo
{
    // The three flags gather while the finish is read and are used once at the end, because the
    // factors depend on brilliance, phong_size and roughness, which may come after the amount they
    // scale.
    bool diffuse = false;
    bool phong = false;
    bool specular = false;
};

void ParseLegacyFinishValue(Parser& parser, Finish_Struct& finish, const LegacyFinishValue& value)
{
    // The warning comes before the value is read, so it is reported even if the expression after
    // the keyword is in error.
    parser.Warn_Compat(0, value.advice);
    finish.*value.field = static_cast<float>(parser.Parse_Float());
}

// An RGB colour into three channels.
void ParseRGBInto(Parser& parser, float target[3])
{
    qel_base::GenericRGBColour<float> colour;
    parser.Parse_Colour(colour);
    target[0] = colour.red();
    target[1] = colour.green();
    target[2] = colour.blue();
}

// Any number of albedo keywords; whether one stood there.
bool ParseAlbedo(Parser& parser)
{
    // The keywords are consumed here and only their presence is reported. Repeating the word has
    // no further effect.
    bool albedo = false;
    parser.Parse_Keyword_Items(
        [&](int tokenId)
        {
            if (tokenId != ALBEDO_TOKEN)
                return false;
            albedo = true;
            return true;
        });
    return albedo;
}

// phong or specular: optional albedo keywords, then the amount.
void ParseAlbedoAmount(Parser& parser, float& amount, bool& albedo)
{
    // ParseAlbedo must be the left operand. The other way round, a second phong item in one finish
    // would skip the call once the flag is set, and the albedo keyword would be left where a
    // number is expected. The flag is never cleared, so an albedo on the first item still applies.
    albedo = ParseAlbedo(parser) || albedo;
    amount = static_cast<float>(parser.Parse_Float());
}

// diffuse: optional albedo keywords, the amount, and the optional amount
// for light from behind.
void ParseFinishDiffuse(Parser& parser, Finish_Struct& finish, bool& albedo)
{
    ParseAlbedoAmount(parser, finish.diffuse, albedo);
    parser.Parse_Comma();
    // Without a second amount this stores 0, which also clears an amount inherited from a finish
    // identifier.
    finish.diffuse_back = static_cast<float>(parser.Allow_Float(0.0));
    if (finish.diffuse_back != 0.0f)
        parser.experimentalFlags |= kExperimentalBacksideIllumination;
}

// metallic with an optional amount, 1 without.
void ParseFinishMetallic(Parser& parser, Finish_Struct& finish)
{
    parser.Get_Token();
    // Decides from one token of look-ahead whether an amount follows. In "metallic phong 0.5" the
    // next token is a keyword, so metallic becomes 1 and phong is left for the item loop.
    const bool value = StartsFloatExpression(parser.CurrentToken().Token_Id);
    parser.Unget_Token();
    finish.metallic = value ? static_cast<float>(parser.Parse_Float()) : 1.0f;
}

// irid { amount thickness ... turbulence ... }
void ParseFinishIridescence(Parser& parser, Finish_Struct& finish)
{
    // The amount comes first and is required, and the keywords after it are optional.
    // Parse_Keyword_Block takes the closing brace.
    parser.Parse_Begin();
    finish.irid = static_cast<float>(parser.Parse_Float());
    parser.Parse_Keyword_Block(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case THICKNESS_TOKEN:
                finish.irid_thickness = static_cast<float>(parser.Parse_Float());
                return true;
            case TURBULENCE_TOKEN:
            {
                double turbulence[3];
                parser.Parse_Vector(turbulence);
                // A vector is read because the syntax allows one, but only its first component is
                // kept.
                finish.irid_turbulence = static_cast<float>(turbulence[0]);
                return true;
            }
            default:
                return false;
            }
        });
}

// The albedo keywords scale the amounts once the whole finish is read.
void ApplyAlbedo(Finish_Struct& finish, const FinishAlbedo& albedo)
{
    // The unscaled amounts are kept before the factor is applied, and they are set whether or not
    // albedo was asked for.
    finish.raw_diffuse = finish.diffuse;
    finish.raw_diffuse_back = finish.diffuse_back;
    if (albedo.diffuse)
    {
        // A brilliance of 1 gives a factor of 1 and leaves the amounts alone, while a brilliance
        // of 3 doubles them. For phong below, a phong_size of 40 gives 41 / 2 = 20.5.
        const float scale = (finish.brilliance + 1.0f) / 2.0f;
        finish.diffuse *= scale;
        finish.diffuse_back *= scale;
    }
    if (albedo.phong)
        finish.phong *= (finish.phong_size + 1.0f) / 2.0f;
    if (albedo.specular)
        finish.specular *= static_cast<float>(Specular_Albedo(finish.inverse_roughness));
}

// roughness in a reflection block: the blur and its sample count.
void ParseReflectionRoughness(Parser& parser, Finish_Struct& finish)
{
    const double roughness = parser.Parse_Float();
    if (roughness == 0.0)
    {
        // No roughness means no blur. The early return also avoids the division by zero below.
        finish.reflect_blur = 0.0f;
        return;
    }
    // Rounded to float before use, so that the sample count is worked out from the same value that
    // is stored as the blur.
    const double r = static_cast<float>(1.0 / roughness);
    finish.reflect_blur = static_cast<float>(r);
    // Negative roughness values near -1 make the count unbounded.
    const double count = (1.0 - std::pow(0.5, 2.0 / (r + 1.0))) * 10000.0;
    // The upper limit is INT_MAX - 1 to leave room for the 1 added afterwards. Roughness 1 gives r
    // = 1, then (1 - 0.5) * 10000 + 1 = 5001 samples. Roughness 0.01 gives r = 100 and a count of
    // 136.3 before conversion, so 137 samples.
    finish.reflect_blur_count =
        parser.Float_To_Int(count, INT_MIN, INT_MAX - 1, "Reflection roughness out of range.") + 1;
}

// fresnel in a reflection block; without a second colour the fresnel
// reflection starts from black.
void ParseReflectionFresnel(Parser& parser, Finish_Struct& finish, bool twoColours)
{
    // The keyword alone means 1; a number after it must give 0 or 1.
    finish.reflection_type =
        parser.Float_To_Int(parser.Allow_Float(1.0), 0, 1, "fresnel must be true or false");
    // With one colour the minimum and maximum are equal, and the reflection could not vary with
    // the angle. For "reflection { 0.5 fresnel }" the minimum becomes 0 and the maximum stays 0.5.
    // Two given colours are both kept.
    if (finish.reflection_type == 1 && !twoColours)
        for (float& channel : finish.reflection_min)
            channel = 0.0f;
}

} // namespace

// Changes the finish that the pointer refers to, or makes one if it is null, so a block that gives
// only some items keeps the other values of the texture's present finish. An identifier may stand
// only at the start and replaces that finish as a whole.
void Parser::Parse_Finish(Finish_Struct** finish)
{
    Parse_Begin();

    Get_Token();
    if (Token.Token_Id == FINISH_ID_TOKEN)
    {
        Destroy_Finish(*finish);
        *finish = nullptr;
        *finish = Copy_Finish(static_cast<const Finish_Struct*>(Token.Data));
    }
    else
        Unget_Token();
    // Covers both a caller that had no finish and an identifier whose copy came out null. From
    // here on the pointer stays the same, which is why the lambda can use f throughout.
    if (*finish == nullptr)
        *finish = Create_Finish();
    Finish_Struct* f = *finish;

    FinishAlbedo albedo;
    Parse_Keyword_Items(
        [&](int tokenId)
        {
            // The two tables are searched before the switch and hold the keywords that need
            // nothing but a float stored. A keyword must be in one place only, because a table
            // entry would hide a case below.
            if (float Finish_Struct::*const* field = FindTokenValue(kFinishFloats, tokenId))
            {
                // The lookup returns a pointer into the table, so the first star gives the member
                // pointer and the second applies it to the finish.
                f->** field = static_cast<float>(Parse_Float());
                return true;
            }
            if (const LegacyFinishValue* legacy = FindTokenValue(kLegacyFinishValues, tokenId))
            {
                ParseLegacyFinishValue(*this, *f, *legacy);
                return true;
            }
            switch (tokenId)
            {
            case AMBIENT_TOKEN:
                ParseRGBInto(*this, f->ambient);
                return true;
            case DIFFUSE_TOKEN:
                ParseFinishDiffuse(*this, *f, albedo.diffuse);
                return true;
            case PHONG_TOKEN:
                ParseAlbedoAmount(*this, f->phong, albedo.phong);
                return true;
            case SPECULAR_TOKEN:
                ParseAlbedoAmount(*this, f->specular, albedo.specular);
                return true;
            case ROUGHNESS_TOKEN:
                Parse_Finish_Roughness(f);
                return true;
            case METALLIC_TOKEN:
                ParseFinishMetallic(*this, *f);
                return true;
            case REFLECTION_TOKEN:
                Parse_Finish_Reflection(f);
                return true;
            case REFLECTION_EXPONENT_TOKEN:
                // Kept as the reciprocal, as in the reflection block: an exponent of 2 is stored
                // as 0.5.
                f->reflect_exponent = static_cast<float>(1.0 / Parse_Float());
                return true;
            case EMISSION_TOKEN:
                ParseRGBInto(*this, f->emission);
                return true;
            case IRID_TOKEN:
                ParseFinishIridescence(*this, *f);
                return true;
            case SUBSURFACE_TOKEN:
                Parse_Finish_Subsurface(f);
                return true;
            case CONSERVE_ENERGY_TOKEN:
                f->conserve_energy = 1;
                return true;
            default:
                return false;
            }
        });

    // Must run after the last item and just once. Run per item, it would use a brilliance,
    // phong_size or roughness that a later item still changes.
    ApplyAlbedo(*f, albedo);
    Parse_End();
}

// The reciprocal is what gets stored: a roughness of 0.05 becomes 20. Zero has no reciprocal, so
// it draws a warning and is stored as 0.
void Parser::Parse_Finish_Roughness(Finish_Struct* finish)
{
    const double roughness = Parse_Float();
    if (roughness != 0.0)
        finish->inverse_roughness = static_cast<float>(1.0 / roughness);
    else
    {
        Warning(0, "Zero roughness used.");
        finish->inverse_roughness = 0.0f;
    }
}

// Handles three forms: a colour alone, a block in braces, and the bare keyword, which changes
// nothing.
void Parser::Parse_Finish_Reflection(Finish_Struct* finish)
{
    Get_Token();
    if (Starts_Numeric_Expression())
    {
        Unget_Token();
        qel_base::GenericRGBColour<float> colour;
        Parse_Colour(colour);
        for (int i = 0; i < 3; ++i)
            finish->reflection_max[i] = finish->reflection_min[i] = colour[i];
        // The short form describes a constant reflection, so the falloff and the type are put back
        // too. Otherwise values copied from a finish identifier would go on acting on it.
        finish->reflection_falloff = 1.0f;
        finish->reflection_type = 0;
        return;
    }
    if (Token.Token_Id != LEFT_CURLY_TOKEN)
    {
        // Not a reflection value: the token is the next finish item.
        Unget_Token();
        return;
    }
    // The '{' is read: the brace is recorded under the keyword, as
    // Parse_Begin records it.
    Enter_Block(REFLECTION_TOKEN);

    qel_base::GenericRGBColour<float> minimum;
    Parse_Colour(minimum);
    Parse_Comma();
    // Starting from the minimum makes a single colour mean the same reflection at every angle,
    // unless fresnel changes the minimum later.
    qel_base::GenericRGBColour<float> maximum = minimum;
    Get_Token();
    // Remembered beyond this point because a fresnel item in the block below has to know whether
    // the minimum was given on purpose.
    const bool twoColours = Starts_Numeric_Expression();
    Unget_Token();
    if (twoColours)
        Parse_Colour(maximum);
    for (int i = 0; i < 3; ++i)
    {
        finish->reflection_min[i] = minimum[i];
        finish->reflection_max[i] = maximum[i];
    }

    Parse_Keyword_Block(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case EXPONENT_TOKEN:
                // The same field that reflection_exponent sets, so if a finish has both, the later
                // one holds.
                finish->reflect_exponent = static_cast<float>(1.0 / Parse_Float());
                return true;
            case FALLOFF_TOKEN:
                finish->reflection_falloff = static_cast<float>(Parse_Float());
                return true;
            case FRESNEL_TOKEN:
                ParseReflectionFresnel(*this, *finish, twoColours);
                return true;
            case METALLIC_TOKEN:
                finish->reflect_metallic = static_cast<float>(Allow_Float(1.0));
                return true;
            case ROUGHNESS_TOKEN:
                ParseReflectionRoughness(*this, *finish);
                return true;
            default:
                return false;
            }
        });
}

void Parser::Parse_Finish_Subsurface(Finish_Struct* finish)
{
    Parse_Begin();
    // Set before the block is read: the keyword with empty braces already turns the effect on, and
    // the two colours keep the values they had.
    finish->use_subsurface = true;
    experimentalFlags |= kExperimentalSubsurface;
    Parse_Keyword_Block(
        [&](int tokenId)
        {
            if (tokenId == TRANSLUCENCY_TOKEN)
                ParseRGBInto(*this, finish->subsurface_translucency);
            else if (tokenId == ANISOTROPY_TOKEN)
                ParseRGBInto(*this, finish->subsurface_anisotropy);
            else
                return false;
            return true;
        });
}

// ---- The flat texture syntax of scenes older than 3.0 ----

Texture_Struct* Parser::Parse_Vers1_Texture()
{
    // The flat syntax has no sub-blocks of its own. Pigment, normal, finish and transform items
    // stand side by side, and the loop below offers each token to one handler after another.
    // Textures that are not plain leave before the loop.
    TexturePtr texture;

    Get_Token();
    switch (Token.Token_Id)
    {
    case MATERIAL_MAP_TOKEN:
        texture.reset(Parse_Material_Map());
        break;
    case TEXTURE_ID_TOKEN:
        texture.reset(Copy_Textures(static_cast<const Texture_Struct*>(Token.Data)));
        break;
    case TILES_TOKEN:
        texture.reset(Parse_Tiles());
        Check_Tiles(texture.get());
        break;
    default:
        Unget_Token();
        texture.reset(Default_Texture_Copy());
        break;
    }
    if (texture == nullptr)
        Error("Texture identifier has no value.");

    if (texture->pattern.type != PlainPattern)
    {
        Parse_Texture_Transform(texture.get());
        return texture.release();
    }

    (void)Parse_Plain_Texture_Ids(texture.get());

    for (;;)
    {
        Get_Token();
        if (Token.Token_Id == TEXTURE_ID_TOKEN)
        {
            Warning(0, "Texture identifier overwriting previous values.");
            // An identifier in the middle discards all that was read before it, hence the warning.
            // It has to be caught here because the handlers below change parts of a texture and
            // cannot replace it.
            texture.reset(Copy_Textures(static_cast<const Texture_Struct*>(Token.Data)));
            if (texture == nullptr)
                Error("Texture identifier has no value.");
            if (texture->pattern.type != PlainPattern)
            {
                // A patterned texture has no parts for the items to fill.
                Parse_Texture_Transform(texture.get());
                return texture.release();
            }
            // The new texture may lack a pigment or a finish, and the next pass makes them before
            // a handler needs them.
            continue;
        }
        // The pigment and finish handlers take these objects directly and do not test for null, so
        // both must exist before the chain below is evaluated.
        if (texture->pigment == nullptr)
            texture->pigment = Create_Pigment();
        if (texture->finish == nullptr)
            texture->finish = Create_Finish();
        // Each handler looks at the current token and returns false without using it up, and the
        // || stops at the first that takes it. A handler that read ahead before declining would
        // spoil the token for those after it.
        if (Parse_Vers1_Pigment_Item(texture->pigment) || Parse_Vers1_Normal_Item(texture.get()) ||
            Parse_Vers1_Finish_Item(texture->finish) || Parse_Plain_Texture_Block(texture.get()) ||
            Parse_Texture_Transform_Item(texture.get()))
            continue;
        Unget_Token();
        break;
    }

    // Outside a default statement, scenes from version 1.5 on must have chosen a pigment. The
    // pointer is set here because the loop creates a missing pigment before it can reach its
    // break.
    if (Not_In_Default && texture->pigment->pattern.type == NoPattern && sceneData->languageVersion >= 150)
        Parse_Error(PIGMENT_ID_TOKEN);

    // The loop has already taken every transform it met, so what this call can still begin with is
    // no_bump_scale, after which further transforms are accepted.
    Parse_Texture_Transform(texture.get());
    return texture.release();
}

namespace
{

// The pattern types the flat syntax names with a keyword alone.
constexpr TokenValue<PatternType> kVers1PlainPatterns[] = {
    {BOZO_TOKEN, BozoPattern},     {GRANITE_TOKEN, GranitePattern}, {LEOPARD_TOKEN, LeopardPattern},
    {MARBLE_TOKEN, MarblePattern}, {ONION_TOKEN, OnionPattern},     {SPOTTED_TOKEN, SpottedPattern},
    {WOOD_TOKEN, WoodPattern},
};

// A list pattern of the flat syntax: its type, how many colours it takes
// and where the missing ones come from.
struct Vers1ListPattern
{
    PatternType type;
    int count;
    // The table only refers to these maps, which are passed to Parse_Blend_List as the source of
    // colours the scene leaves out.
    const Blend_Map_Struct* defaults;
};

// The count is the number of colours the pattern alternates between, so a checker with one colour
// given takes its second from the default map.
constexpr TokenValue<Vers1ListPattern> kVers1ListPatterns[] = {
    {CHECKER_TOKEN, {CheckerPattern, 2, &Check_Default_Map}},
    {HEXAGON_TOKEN, {HexagonPattern, 3, &Hex_Default_Map}},
    {SQUARE_TOKEN, {SquarePattern, 4, &Square_Default_Map}},
    {TRIANGULAR_TOKEN, {TriangularPattern, 6, &Triangular_Default_Map}},
};

// The flat syntax's items are pigment items that now belong in a pigment
// block: each warns with its keyword first.

// A new type first frees what the old one owned.
void SetPatternType(Parser& parser, Pattern_Struct& pattern, PatternType type)
{
    parser.Release_Pattern_Data(&pattern);
    pattern.type = type;
}

void ParseVers1Agate(Parser& parser, int keyword, Pattern_Struct& pattern)
{
    parser.Warn_State(keyword, PIGMENT_TOKEN);
    SetPatternType(parser, pattern, AgatePattern);
    // Gives the scale a definite value, as vals may still hold data of the previous pattern. The
    // call after it is made for its effect on the warps, and its result is not needed.
    pattern.vals.agate_turb_scale = 1.0f;
    (void)parser.Check_Turb(&pattern.warps);
}

void ParseVers1PlainPattern(Parser& parser, int keyword, Pattern_Struct& pattern, PatternType type)
{
    parser.Warn_State(keyword, PIGMENT_TOKEN);
    SetPatternType(parser, pattern, type);
}

void ParseVers1ListPattern(Parser& parser, int keyword, Pattern_Struct& pattern, const Vers1ListPattern& list)
{
    parser.Warn_State(keyword, PIGMENT_TOKEN);
    SetPatternType(parser, pattern, list.type);
    pattern.frequency = 0.0f;
    Destroy_Blend_Map(pattern.blend_map);
    // Cleared before the list is parsed, since an error in the list would otherwise leave the
    // pattern pointing at the map just destroyed.
    pattern.blend_map = nullptr;
    pattern.blend_map = parser.Parse_Blend_List(list.count, list.defaults, ColourBlendMap);
}

// A colour keyword or identifier: the colour is read from its first token.
void ParseVers1Colour(Parser& parser, int keyword, Pigment_Struct& pigment)
{
    parser.Warn_State(keyword, PIGMENT_TOKEN);
    // Parse_Colour must see the keyword or identifier itself, because that token is part of the
    // colour.
    parser.Unget_Token();
    SetPatternType(parser, pigment.pattern, PlainPattern);
    parser.Parse_Colour(pigment.colour);
}

void ParseVers1ImageMap(Parser& parser, int keyword, Pigment_Struct& pigment)
{
    parser.Warn_State(keyword, PIGMENT_TOKEN);
    SetPatternType(parser, pigment.pattern, BitmapPattern);
    // Until the image has been read, the pattern is already marked as a bitmap. The null makes
    // sure that releasing it then finds no leftover value in the image slot.
    pigment.pattern.vals.image = nullptr;
    pigment.pattern.frequency = 0.0f;
    parser.Parse_Image_Map(&pigment);
}

// Sets the quick colour alone and leaves the pattern and the main colour as they are.
void ParseVers1QuickColour(Parser& parser, int keyword, Pigment_Struct& pigment)
{
    parser.Warn_State(keyword, PIGMENT_TOKEN);
    parser.Parse_Colour(pigment.quick_colour);
}

void ParseVers1Gradient(Parser& parser, int keyword, Pattern_Struct& pattern)
{
    parser.Warn_State(keyword, PIGMENT_TOKEN);
    SetPatternType(parser, pattern, GradientPattern);
    double vector[3];
    parser.Parse_Vector(vector);
    const double length = std::sqrt(vector[0] * vector[0] + vector[1] * vector[1] + vector[2] * vector[2]);
    // The negated test refuses NaN and zero, and the second one refuses a length whose squares
    // overflowed. After this the division is well defined: <0, 3, 4> has length 5 and is stored as
    // <0, 0.6, 0.8>.
    if (!(length > 0.0) || !std::isfinite(length))
        parser.Error("Zero length gradient vector.");
    for (int i = 0; i < 3; ++i)
        pattern.vals.gradient[i] = vector[i] / length;
}

void ParseVers1Mandel(Parser& parser, int keyword, Pattern_Struct& pattern)
{
    parser.Warn_State(keyword, PIGMENT_TOKEN);
    SetPatternType(parser, pattern, MandelPattern);
    pattern.vals.fractal.iterations =
        parser.Float_To_Int(parser.Parse_Float(), "Fractal iteration count is out of integer range.");
    // The flat syntax gives the iteration count and nothing else, so the other fractal settings
    // are filled in here. They must be set explicitly, because vals may hold what an earlier
    // pattern stored.
    pattern.vals.fractal.interior_type = 0;
    pattern.vals.fractal.exterior_type = 1;
    pattern.vals.fractal.interior_factor = 1.0;
    pattern.vals.fractal.exterior_factor = 1.0;
    pattern.vals.fractal.exponent = 2;
}

void ParseVers1ColourMap(Parser& parser, int keyword, Pattern_Struct& pattern)
{
    parser.Warn_State(keyword, PIGMENT_TOKEN);
    switch (pattern.type)
    {
    case PlainPattern:
    case BitmapPattern:
    case CheckerPattern:
    case CubicPattern:
    case SquarePattern:
    case TriangularPattern:
    case HexagonPattern:
        // Only a warning: the map is still read and attached below, which also keeps its tokens
        // from being taken for further items.
        parser.Warning(150, "Cannot use color map with this pigment type.");
        break;
    default:
        break;
    }
    Destroy_Blend_Map(pattern.blend_map);
    pattern.blend_map = nullptr;
    pattern.blend_map = parser.Parse_Colour_Map();
}

void ParseVers1Turbulence(Parser& parser, Pattern_Struct& pattern)
{
    double vector[3];
    parser.Parse_Vector(vector);
    // The vector is read first, and then the pattern's turbulence is looked up, or made if it has
    // none. Only the turbulence amounts change, so octaves, omega and lambda set earlier stay.
    parser.Check_Turb(&pattern.warps)->turbulence = Vector3d(vector);
}

void ParseVers1Octaves(Parser& parser, Pattern_Struct& pattern)
{
    // Truncated and held to 1 to 10 before the conversion.
    double octaves = std::trunc(parser.Parse_Float());
    // The negated test sends NaN to 1 as well. An input of 0.5 truncates to 0 and becomes 1, and
    // 12.7 truncates to 12 and becomes 10, so the conversion to int is within range.
    if (!(octaves >= 1.0))
        octaves = 1.0;
    if (octaves > 10.0)
        octaves = 10.0;
    parser.Check_Turb(&pattern.warps)->octaves = static_cast<int>(octaves);
}

// omega or lambda: the float is read before the turbulence is made.
void ParseVers1TurbFloat(Parser& parser, Pattern_Struct& pattern, float Turb_Struct::*field)
{
    const double value = parser.Parse_Float();
    parser.Check_Turb(&pattern.warps)->*field = static_cast<float>(value);
}

// The normal patterns of the flat syntax; the amount follows the keyword.
constexpr TokenValue<PatternType> kVers1NormalPatterns[] = {
    {BUMPS_TOKEN, BumpsPattern}, {DENTS_TOKEN, DentsPattern},       {RIPPLES_TOKEN, RipplesPattern},
    {WAVES_TOKEN, WavesPattern}, {WRINKLES_TOKEN, WrinklesPattern},
};

// The finish amounts of the flat syntax that are one float each.
constexpr TokenValue<float Finish_Struct::*> kVers1FinishFloats[] = {
    {BRILLIANCE_TOKEN, &Finish_Struct::brilliance}, {CRAND_TOKEN, &Finish_Struct::crand},
    {DIFFUSE_TOKEN, &Finish_Struct::diffuse},       {PHONG_TOKEN, &Finish_Struct::phong},
    {PHONG_SIZE_TOKEN, &Finish_Struct::phong_size}, {SPECULAR_TOKEN, &Finish_Struct::specular},
};

} // namespace

// Takes one pigment item if the current token starts one. On false nothing has been read or
// changed, which the chain in Parse_Vers1_Texture depends on.
bool Parser::Parse_Vers1_Pigment_Item(Pigment_Struct* pigment)
{
    Pattern_Struct& pattern = pigment->pattern;
    // Saved because parsing the item's arguments replaces Token, while the warning still has to
    // name this keyword.
    const int keyword = Token.Token_Id;
    if (const PatternType* type = FindTokenValue(kVers1PlainPatterns, keyword))
    {
        ParseVers1PlainPattern(*this, keyword, pattern, *type);
        return true;
    }
    if (const Vers1ListPattern* list = FindTokenValue(kVers1ListPatterns, keyword))
    {
        ParseVers1ListPattern(*this, keyword, pattern, *list);
        return true;
    }

    switch (keyword)
    {
    case COLOUR_KEY_TOKEN:
    case COLOUR_TOKEN:
    case COLOUR_ID_TOKEN:
        ParseVers1Colour(*this, keyword, *pigment);
        return true;
    case AGATE_TOKEN:
        ParseVers1Agate(*this, keyword, pattern);
        return true;
    case GRADIENT_TOKEN:
        ParseVers1Gradient(*this, keyword, pattern);
        return true;
    case IMAGE_MAP_TOKEN:
        ParseVers1ImageMap(*this, keyword, *pigment);
        return true;
    case MANDEL_TOKEN:
        ParseVers1Mandel(*this, keyword, pattern);
        return true;
    case COLOUR_MAP_TOKEN:
        ParseVers1ColourMap(*this, keyword, pattern);
        return true;
    case QUICK_COLOUR_TOKEN:
        ParseVers1QuickColour(*this, keyword, *pigment);
        return true;
    // This and the three cases below adjust the turbulence of whatever pattern is set and do not
    // touch its type. They may therefore come before or after the pattern keyword's own arguments
    // are complete.
    case TURBULENCE_TOKEN:
        ParseVers1Turbulence(*this, pattern);
        return true;
    case OCTAVES_TOKEN:
        ParseVers1Octaves(*this, pattern);
        return true;
    case OMEGA_TOKEN:
        ParseVers1TurbFloat(*this, pattern, &Turb_Struct::omega);
        return true;
    case LAMBDA_TOKEN:
        ParseVers1TurbFloat(*this, pattern, &Turb_Struct::lambda);
        return true;
    default:
        return false;
    }
}

bool Parser::Parse_Vers1_Normal_Item(Texture_Struct* texture)
{
    const int keyword = Token.Token_Id;
    const PatternType* type = FindTokenValue(kVers1NormalPatterns, keyword);
    // Declines before anything is warned about or created, so that a token meant for another
    // handler does not give the texture a normal.
    if (type == nullptr && keyword != BUMP_MAP_TOKEN && keyword != FREQUENCY_TOKEN && keyword != PHASE_TOKEN)
        return false;
    if (type != nullptr && (*type == RipplesPattern || *type == WavesPattern))
        Use_Wave_Table();

    Warn_State(keyword, NORMAL_TOKEN);
    // The default normal is the starting point if there is one, and an empty one is made if not. A
    // frequency or phase given before the pattern keyword thus has an object to go into.
    if (texture->tnormal == nullptr)
        texture->tnormal = Default_Tnormal_Copy();
    if (texture->tnormal == nullptr)
        texture->tnormal = Create_Tnormal();
    Tnormal_Struct* normal = texture->tnormal;

    switch (keyword)
    {
    case BUMP_MAP_TOKEN:
        Release_Pattern_Data(&normal->pattern);
        normal->pattern.type = BitmapPattern;
        // The type is set before the image is read, so the slot is emptied first, for the same
        // reason as in ParseVers1ImageMap.
        normal->pattern.vals.image = nullptr;
        normal->pattern.frequency = 0.0f;
        Parse_Bump_Map(normal);
        break;
    case FREQUENCY_TOKEN:
        normal->pattern.frequency = static_cast<float>(Parse_Float());
        // The value is stored before the check and stays stored. The warning looks at the pattern
        // known so far, so a frequency written before its waves keyword is reported too.
        if (sceneData->languageVersion >= 150 && normal->pattern.type != WavesPattern &&
            normal->pattern.type != RipplesPattern)
            Warning(150, "Cannot use frequency with this normal.");
        break;
    case PHASE_TOKEN:
        normal->pattern.phase = static_cast<float>(Parse_Float());
        if (sceneData->languageVersion >= 150 && normal->pattern.type != WavesPattern &&
            normal->pattern.type != RipplesPattern)
            Warning(150, "Cannot use phase with this normal.");
        break;
    default:
        Release_Pattern_Data(&normal->pattern);
        // The type cannot be null here: the first test let through either a table pattern or one
        // of the three keywords handled above.
        normal->pattern.type = *type;
        normal->amount = static_cast<float>(Parse_Float());
        break;
    }
    return true;
}

bool Parser::Parse_Vers1_Finish_Item(Finish_Struct* finish)
{
    const int keyword = Token.Token_Id;
    if (float Finish_Struct::*const* field = FindTokenValue(kVers1FinishFloats, keyword))
    {
        Warn_State(keyword, FINISH_TOKEN);
        finish->** field = static_cast<float>(Parse_Float());
        // The flat syntax never reaches ApplyAlbedo, which sets the raw amount for finish blocks,
        // so it has to be kept in step here.
        if (*field == &Finish_Struct::diffuse)
            finish->raw_diffuse = finish->diffuse;
        return true;
    }
    switch (keyword)
    {
    case AMBIENT_TOKEN:
    {
        Warn_State(keyword, FINISH_TOKEN);
        // One number for all three channels, where the finish block reads a full colour.
        const float ambient = static_cast<float>(Parse_Float());
        for (float& channel : finish->ambient)
            channel = ambient;
        return true;
    }
    case ROUGHNESS_TOKEN:
        Warn_State(keyword, FINISH_TOKEN);
        Parse_Finish_Roughness(finish);
        return true;
    case METALLIC_TOKEN:
        Warn_State(keyword, FINISH_TOKEN);
        // The flat form takes no amount. A number after it would be read as the next item, which
        // is the crand value handled below.
        finish->metallic = 1.0f;
        return true;
    case REFLECTION_TOKEN:
    {
        Warn_State(keyword, FINISH_TOKEN);
        const float reflection = static_cast<float>(Parse_Float());
        for (int i = 0; i < 3; ++i)
            finish->reflection_max[i] = finish->reflection_min[i] = reflection;
        finish->reflection_falloff = 1.0f;
        return true;
    }
    case IOR_TOKEN:
    case REFRACTION_TOKEN:
        Warn_State(keyword, INTERIOR_TOKEN);
        // Shares the table with the finish block. The lookup cannot fail, as both keywords of this
        // case have a row there.
        ParseLegacyFinishValue(*this, *finish, *FindTokenValue(kLegacyFinishValues, keyword));
        return true;
    default:
        // Must stay the last resort, after every keyword of this handler. A token that cannot
        // start a number is declined unread, so that a finish block or a transform can still be
        // recognised by the handlers that follow.
        if (!StartsFloatExpression(keyword))
            return false;
        // A bare number is the crand value of the oldest scenes.
        Unget_Token();
        // The token put back belongs to the expression, so the whole of it is read here. "texture
        // { 0.05 }" in the flat syntax sets crand to 0.05 and then warns.
        finish->crand = static_cast<float>(Parse_Float());
        Warning(150, "Should use crand keyword in finish statement.");
        return true;
    }
}

} // namespace qel
