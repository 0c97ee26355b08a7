// The statements of the analytic shapes.
#include "backend/parser/parser.h"

namespace qel
{

ObjectBase* Parser::Parse_Box()
{
    Error("Shape statements are not yet implemented.");
}

ObjectBase* Parser::Parse_Cone()
{
    Error("Shape statements are not yet implemented.");
}

ObjectBase* Parser::Parse_Cylinder()
{
    Error("Shape statements are not yet implemented.");
}

ObjectBase* Parser::Parse_Disc()
{
    Error("Shape statements are not yet implemented.");
}

ObjectBase* Parser::Parse_Ovus()
{
    Error("Shape statements are not yet implemented.");
}

ObjectBase* Parser::Parse_Plane()
{
    Error("Shape statements are not yet implemented.");
}

ObjectBase* Parser::Parse_Polynom()
{
    Error("Shape statements are not yet implemented.");
}

ObjectBase* Parser::Parse_Polygon()
{
    Error("Shape statements are not yet implemented.");
}

ObjectBase* Parser::Parse_Quadric()
{
    Error("Shape statements are not yet implemented.");
}

ObjectBase* Parser::Parse_Smooth_Triangle()
{
    Error("Shape statements are not yet implemented.");
}

ObjectBase* Parser::Parse_Sphere()
{
    Error("Shape statements are not yet implemented.");
}

ObjectBase* Parser::Parse_Superellipsoid()
{
    Error("Shape statements are not yet implemented.");
}

ObjectBase* Parser::Parse_Torus()
{
    Error("Shape statements are not yet implemented.");
}

ObjectBase* Parser::Parse_Triangle()
{
    Error("Shape statements are not yet implemented.");
}

ObjectBase* Parser::Parse_Poly(int)
{
    Error("Shape statements are not yet implemented.");
}

void Parser::Parse_Coeffs(int, double*)
{
    Error("Shape statements are not yet implemented.");
}

} // namespace qel
