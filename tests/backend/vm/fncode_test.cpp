/*
 * Drives FNCode with hand-built expression trees and token lists, and checks the words it emits,
 * the values they compute on the interpreter and the errors it raises. A typical test builds nodes
 * with a Tree, passes them with a TestHost to CompileBody, Build or CompileError_, and compares
 * the result with words written through Load, Move, One and Two. The TestHost plays the parser: it
 * serves the parameter tokens, owns the VM that holds constants and callees, records warnings and
 * turns errors into a thrown CompileError. A parameter list must be read before the body is
 * compiled, and a Tree must outlive the compile that reads its nodes.
 */
#include "backend/vm/fncode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "backend/vm/fpu.h"

namespace
{

using namespace qel;

// ---- A host over a list of tokens ----

struct CompileError
{
    // The message as the compiler passed it to Error, or as Expectation_Error puts it together, so
    // that tests can compare the whole text.
    std::string text;
};

// The word is matched against the fnword constants; the text is what Parse_Comma compares and what
// an expectation error quotes.
struct Token
{
    int word;
    std::string text;
};

// Serves a fixed token list with one token of push-back. Errors leave by exception because the
// interface declares them noreturn, while warnings and possible errors are collected and let the
// compile go on.
class TestHost : public FunctionCompilerHost
{
public:
    // Without tokens the host reports the end token from the start, which a parameter reader takes
    // as "no list" and pushes back. One such host can therefore serve many compiles.
    explicit TestHost(std::vector<Token> tokens = {}) : tokens(std::move(tokens)) {}

    void Get_Token() override
    {
        // After a push-back the same token is delivered again and the position stays. The flag
        // holds a single token, so two push-backs in a row count as one.
        if (unget)
            unget = false;
        else
            ++current;
    }
    void Unget_Token() override { unget = true; }
    void Parse_Comma() override
    {
        // A comma is consumed if it is there; anything else is pushed back for the caller, and a
        // missing comma is no error here.
        Get_Token();
        if (TokenText() != std::string(","))
            Unget_Token();
    }
    int TokenId() const override { return TokenWordId(); }
    int TokenWordId() const override { return Current().word; }
    const char* TokenText() const override { return Current().text.c_str(); }
    [[noreturn]] void Error(const std::string& text) override { throw CompileError{text}; }
    void Warning(unsigned int level, const std::string& text) override
    {
        // Level and text are joined into one string, for example "0:Zero power optimised to
        // constant 1.0!", so a test can compare the whole list at once.
        warnings.push_back(std::to_string(level) + ":" + text);
    }
    void PossibleError(const std::string& text) override { possible_errors.push_back(text); }
    [[noreturn]] void Expectation_Error(const char* text) override
    {
        // Quotes the token current at the time of the error. With an empty list, or before the
        // first Get_Token, that is "end of file", which is why the body errors further down end in
        // those words.
        throw CompileError{std::string("Expected '") + text + "', " + TokenText() + " found instead"};
    }
    FunctionVM* GetFunctionVM() override { return &vm; }
    qel_base::UCS2String SourceFileName() const override { return u"scene.qel"; }
    qel_base::ITextStream::FilePos SourcePosition() const override { return {120, 7}; }

    // Tokens left unread.
    std::size_t Remaining() const { return tokens.size() - (current + 1) + (unget ? 1 : 0); }

    // Public so that tests can add callees, look up constant indexes and run results in the same
    // VM the compiler wrote to.
    FunctionVM vm;
    std::vector<std::string> warnings;
    std::vector<std::string> possible_errors;

private:
    const Token& Current() const
    {
        // Static, so the reference returned here and the character pointer TokenText takes from it
        // stay valid after the call.
        static const Token end{-1, "end of file"};
        // One comparison covers both ends: the starting position is the largest size_t, so it
        // counts as past the end just like a position behind the last token.
        return current < tokens.size() ? tokens[current] : end;
    }

    std::vector<Token> tokens;
    // Stands before the first token. The first Get_Token increments it, and the unsigned
    // wrap-around gives index 0.
    std::size_t current = static_cast<std::size_t>(-1);
    bool unget = false;
};

// For tokens whose word matters to the compiler, such as the coordinate names, or which merely
// have to be something other than a name.
Token Word(int word, const char* text)
{
    return {word, text};
}
Token Name(const std::string& text)
{
    return {fnword::UNDECLARED_IDENTIFIER, text};
}
const Token kOpen{fnword::LEFT_PAREN, "("};
const Token kClose{fnword::RIGHT_PAREN, ")"};
// Parse_Comma looks at the text and not at the word.
const Token kComma{1000, ","};

// ---- Trees of the shape the function syntax builds ----

// Owns the nodes of the trees a test builds.
class Tree
{
public:
    // The returned pointer stays good while more nodes are added, because the deque does not move
    // its elements when it grows at the end.
    ExprNode* Node(unsigned int op, int stage = 0)
    {
        ExprNode& n = nodes.emplace_back();
        n.op = op;
        n.stage = stage;
        return &n;
    }
    // A constant leaf. Its value reaches the code as an index into the VM's constant table, not as
    // the number itself.
    ExprNode* Num(double value)
    {
        ExprNode* n = Node(OP_CONSTANT, 50);
        n->number = value;
        return n;
    }
    ExprNode* Var(const std::string& name)
    {
        ExprNode* n = Node(OP_VARIABLE, 50);
        n->name = name;
        return n;
    }
    // A sub-expression (a whole, parenthesised or argument expression).
    ExprNode* Group(ExprNode* child, int stage = 10000)
    {
        // Callers pass stage 0 for a whole body or an argument and keep the default for
        // parentheses inside an expression.
        ExprNode* g = Node(OP_FIRST, stage);
        Adopt(g, child);
        return g;
    }
    // A level: the head holding the first operand, then (operator,
    // right operand) pairs.
    ExprNode* Level(ExprNode* first, std::initializer_list<std::pair<unsigned int, ExprNode*>> rest,
                    int stage = 20)
    {
        // For x + 1 this gives a head whose child is x, followed by an OP_ADD node whose child is
        // 1. The operators hang on the head as siblings, so a long chain adds no depth to the
        // tree.
        ExprNode* head = Node(OP_LEFTMOST, stage);
        Adopt(head, first);
        ExprNode* last = head;
        for (const auto& [op, operand] : rest)
        {
            ExprNode* n = Node(op, stage);
            Adopt(n, operand);
            // The head has no parent yet, so the null parent is copied here. The real one is
            // filled in for the whole row when the head is adopted by its group.
            Link(last, n);
            last = n;
        }
        return head;
    }
    // A parenthesised level, as an operator's right operand.
    ExprNode* Paren(ExprNode* first, std::initializer_list<std::pair<unsigned int, ExprNode*>> rest)
    {
        return Group(Level(first, rest));
    }
    // Unary minus: a head without operand, then the negation.
    ExprNode* Neg(ExprNode* operand)
    {
        // The head has no child, which is how the compiler sees that no left operand precedes the
        // minus sign.
        ExprNode* head = Node(OP_LEFTMOST, 40);
        ExprNode* n = Node(OP_NEG, 40);
        Adopt(n, operand);
        Link(head, n);
        return head;
    }
    // A call: one sub-expression node per argument, without parent links.
    ExprNode* Call(int word, const std::string& name, std::initializer_list<ExprNode*> args, FUNCTION fn = 0)
    {
        // The fn index is what a call of a declared function refers to. Built-in functions are
        // chosen by their word and leave it at 0.
        ExprNode* c = Node(OP_CALL, 50);
        c->token = word;
        c->name = name;
        c->fn = fn;
        ExprNode* last = nullptr;
        for (ExprNode* arg : args)
        {
            // Each argument gets its own group, and the groups are chained as siblings in the
            // order written. With no arguments the child stays null, which the error cases use.
            ExprNode* g = Group(arg, 0);
            if (last == nullptr)
                c->child = g;
            else
                Link(last, g);
            last = g;
        }
        return c;
    }
    // A member access of a multi-value call.
    ExprNode* Member(ExprNode* call, const std::string& member)
    {
        // The head holds the call as its first operand and the dot follows as its sibling, so c(x,
        // y, z).red has the same shape as a level with one operator.
        ExprNode* head = Node(OP_LEFTMOST, 45);
        Adopt(head, call);
        ExprNode* dot = Node(OP_DOT, 45);
        ExprNode* m = Node(OP_MEMBER, 60);
        m->name = member;
        Adopt(dot, m);
        Link(head, dot);
        return head;
    }
    ExprNode* Root(ExprNode* body) { return Group(body, 0); }
    // Passed to Compile as the root itself, without a surrounding group.
    ExprNode* Trap(unsigned int index)
    {
        ExprNode* t = Node(OP_TRAP);
        t->trap = index;
        return t;
    }

private:
    static void Adopt(ExprNode* parent, ExprNode* child)
    {
        // Walks the whole sibling row, so operators linked behind the first node get the parent
        // too and not just the head.
        parent->child = child;
        for (ExprNode* c = child; c != nullptr; c = c->next)
            c->parent = parent;
    }
    static void Link(ExprNode* a, ExprNode* b)
    {
        a->next = b;
        b->prev = a;
        // Copies the parent of the left neighbour, so linking before or after the row is adopted
        // ends with the same parent.
        b->parent = a->parent;
    }

    // A deque and not a vector: the nodes point at one another, and a vector that reallocates
    // would leave those pointers dangling.
    std::deque<ExprNode> nodes;
};

// ---- Expected words ----

using Words = std::vector<FPUInstruction>;

// Two-register words pack both registers into the opcode, eight sources of eight destinations
// each. Move(0, 5) is OPCODE_MOVE + 40, and Two(OPCODE_ADD, 5, 0) is OPCODE_ADD + 5, which adds r0
// to r5.
FPUInstruction Two(unsigned int op, unsigned int d, unsigned int s)
{
    return MakeInstruction(op + s * 8 + d, 0);
}
// A word on one register with an operand. For the immediate forms k is an index into the constant
// table and not a value: index 0 holds 0.0 and index 1 holds 1.0.
FPUInstruction One(unsigned int op, unsigned int r, unsigned int k = 0)
{
    return MakeInstruction(op + r, k);
}
FPUInstruction Op(unsigned int op, unsigned int k = 0)
{
    return MakeInstruction(op, k);
}
// Slots count from the function's own frame. Parameters come first from slot 0, and saved
// registers, loop values and outgoing arguments follow them.
FPUInstruction Load(unsigned int r, unsigned int slot)
{
    return MakeInstruction(OPCODE_LOAD + 8 + r, slot);
}
FPUInstruction Store(unsigned int r, unsigned int slot)
{
    return MakeInstruction(OPCODE_STORE + 8 + r, slot);
}
FPUInstruction Move(unsigned int d, unsigned int s)
{
    return Two(OPCODE_MOVE, d, s);
}

// The prologue of a function with the default parameters x, y, z.
const Words kXYZ = {Load(2, 0), Load(3, 1), Load(4, 2)};

// Joins word lists in order. Branch operands in the expected code are absolute word indexes, so
// changing the length of an earlier part shifts the targets after it.
Words Cat(std::initializer_list<Words> parts)
{
    Words all;
    for (const Words& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Runs a compiled function on the interpreter.
double Evaluate(FunctionVM& vm, FUNCTION fn, const std::vector<double>& args)
{
    // Arguments go into slots 0, 1, 2 and so on, where the loads at the start of the function look
    // for its parameters. Nothing compares their number with the parameter count, so a test has to
    // supply enough of them.
    FPUContext* context = vm.NewContext(nullptr);
    for (std::size_t i = 0; i < args.size(); ++i)
        context->SetLocal(static_cast<unsigned int>(i), args[i]);
    const double value = QELFPU_RunDefault(context, fn);
    vm.DeleteContext(context);
    return value;
}

// Compiles root into a new function of host's VM.
FUNCTION Build(TestHost& host, ExprNode* root, const char* name = "f", std::vector<Token> params = {})
{
    FunctionCode code;
    TestHost paramHost(std::move(params));
    // Must be constructed before the list is read: the FNCode constructor clears the parameter
    // names and the count in the record, and doing it afterwards would wipe out what the reader
    // stored.
    FNCode compiler(&host, &code, false, name);
    if (paramHost.Remaining() > 0)
    {
        // Read the parameter list through its own token stream.
        FNCode reader(&paramHost, &code, false, name);
        // The reader shares the record but not the host, so the token position of the caller's
        // host is left alone. This lets a test build callees with a host that still holds its own
        // parameter list.
        reader.Parameter();
    }
    // With an empty list the record has no parameters at this point, and Compile falls back to x,
    // y and z.
    compiler.Compile(root);
    return host.vm.AddFunction(&code);
}

// Takes the parameter list from the host's own tokens and hands back the record without adding it
// to the VM, so that the words can be compared first.
FunctionCode CompileBody(TestHost& host, ExprNode* root, const char* name = "f")
{
    FunctionCode code;
    FNCode compiler(&host, &code, false, name);
    compiler.Parameter();
    compiler.Compile(root);
    return code;
}

std::string CompileError_(TestHost& host, ExprNode* root, const char* name = "f")
{
    try
    {
        FunctionCode code = CompileBody(host, root, name);
    }
    catch (const CompileError& e)
    {
        return e.text;
    }
    // Returned when nothing was thrown, so a comparison with the wanted message fails and shows
    // that the body compiled.
    return "(compiled)";
}

// ---- Record and parameter list ----

TEST(FNCodeTest, ConstructorFillsTheRecordFromTheHost)
{
    TestHost host;
    FunctionCode code;
    // Leftovers from an earlier use, set to show that the constructor clears them.
    code.param_count = 4;
    code.param_name[0] = "old";
    FNCode compiler(&host, &code, true, "shape");
    EXPECT_EQ(code.name, "shape");
    // The third constructor argument decides this: true gives flags 2, and false gives 0 for the
    // second record below.
    EXPECT_EQ(code.flags, 2u);
    EXPECT_EQ(code.param_count, 0u);
    EXPECT_EQ(code.param_name[0], "");
    EXPECT_EQ(code.source_file, u"scene.qel");
    EXPECT_EQ(code.source_pos.offset, 120u);
    EXPECT_EQ(code.source_pos.lineno, 7);
    compiler.SetFlag(2, nullptr);

    FunctionCode anonymous;
    FNCode other(&host, &anonymous, false, nullptr);
    // A null name is accepted and becomes an empty one.
    EXPECT_EQ(anonymous.name, "");
    EXPECT_EQ(anonymous.flags, 0u);
}

TEST(FNCodeTest, ParameterListReadsNamesAndLeavesOtherTokens)
{
    {
        // The coordinate words v and z are valid parameter names alongside a free name, since they
        // stand for different coordinates. The brace after the list must remain for whoever reads
        // the body.
        TestHost host({kOpen, Name("a"), kComma, Word(fnword::V, "v"), kComma, Word(fnword::Z, "z"), kClose,
                       Word(2000, "{")});
        FunctionCode code;
        FNCode compiler(&host, &code, false, "f");
        compiler.Parameter();
        ASSERT_EQ(code.param_count, 3u);
        EXPECT_EQ(code.param_name[0], "a");
        EXPECT_EQ(code.param_name[1], "v");
        EXPECT_EQ(code.param_name[2], "z");
        EXPECT_EQ(host.Remaining(), 1u);
    }
    {
        // No list: the token is pushed back.
        TestHost host({Word(2000, "{")});
        FunctionCode code;
        FNCode compiler(&host, &code, false, "f");
        compiler.Parameter();
        EXPECT_EQ(code.param_count, 0u);
        // The brace was read and pushed back, so it counts as unread again.
        EXPECT_EQ(host.Remaining(), 1u);
    }
    {
        // 56 names are the most a list may hold.
        std::vector<Token> tokens{kOpen};
        for (int i = 0; i < 56; ++i)
            tokens.push_back(Name("p" + std::to_string(i)));
        tokens.push_back(kClose);
        TestHost host(tokens);
        FunctionCode code;
        FNCode compiler(&host, &code, false, "f");
        compiler.Parameter();
        EXPECT_EQ(code.param_count, 56u);
        EXPECT_EQ(code.param_name[55], "p55");
        // The closing parenthesis belongs to the list and has been consumed.
        EXPECT_EQ(host.Remaining(), 0u);
    }
}

TEST(FNCodeTest, ParameterListErrors)
{
    std::vector<Token> tooMany{kOpen};
    for (int i = 0; i < 57; ++i)
        tooMany.push_back(Name("p" + std::to_string(i)));
    tooMany.push_back(kClose);

    // x and u, y and v, and z with itself are clashing pairs, because both names would claim the
    // same coordinate. The case with "a" in between shows that the clash is found when the two
    // names are not neighbours.
    const struct
    {
        std::vector<Token> tokens;
        const char* error;
    } cases[] = {
        {{kOpen, kClose}, "Expected 'parameter identifier', ) found instead"},
        {{kOpen, Word(11, "1"), kClose}, "Expected 'parameter identifier', 1 found instead"},
        {{kOpen, Word(fnword::X, "x"), kComma, Word(fnword::U, "u"), kClose},
         "Function parameters 'x' and 'u' name the same coordinate."},
        {{kOpen, Word(fnword::V, "v"), kComma, Name("a"), kComma, Word(fnword::Y, "y"), kClose},
         "Function parameters 'v' and 'y' name the same coordinate."},
        {{kOpen, Word(fnword::Z, "z"), kComma, Word(fnword::Z, "z"), kClose},
         "Function parameters 'z' and 'z' name the same coordinate."},
        {tooMany, "Too many function parameters (at most 56)."},
    };
    for (const auto& c : cases)
    {
        // A fresh host for each case, since a failed read stops in the middle of its tokens.
        TestHost host(c.tokens);
        FunctionCode code;
        FNCode compiler(&host, &code, false, "f");
        try
        {
            compiler.Parameter();
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << c.error;
        }
        catch (const CompileError& e)
        {
            EXPECT_EQ(e.text, c.error);
        }
    }
}

// ---- Expressions ----

TEST(FNCodeTest, DefaultParametersAndASingleVariable)
{
    TestHost host;
    Tree t;
    FunctionCode code = CompileBody(host, t.Root(t.Var("x")));
    // The usual frame of a body: GROW reserves the slots, the loads put x, y and z into r2, r3 and
    // r4, and the result has to be in r0 at the RTS.
    EXPECT_EQ(code.code, Cat({{Op(OPCODE_GROW, 3)}, kXYZ, {Move(0, 2), Op(OPCODE_RTS)}}));
    EXPECT_EQ(code.param_count, 3u);
    EXPECT_EQ(code.param_name[2], "z");
    // A function counts itself, so one without calls has depth 1.
    EXPECT_EQ(code.call_depth, 1u);
}

TEST(FNCodeTest, NamedParameterLoadsZeroIntoUnusedCoordinates)
{
    TestHost host({kOpen, Name("a"), kClose});
    Tree t;
    FunctionCode code = CompileBody(host, t.Root(t.Level(t.Var("a"), {{OP_ADD, t.Num(1)}})));
    // A free name such as "a" has no register of its own and is read from its slot where it is
    // used. Since no coordinate is a parameter, r2 to r4 are set to constant 0 so they hold a
    // defined value. A level keeps its running value in r5 and moves it to r0 at the end.
    EXPECT_EQ(code.code, (Words{Op(OPCODE_GROW, 1), One(OPCODE_LOADI, 2, 0), One(OPCODE_LOADI, 3, 0),
                                One(OPCODE_LOADI, 4, 0), Load(0, 0), Move(5, 0), One(OPCODE_ADDI, 5, 1),
                                Move(0, 5), Op(OPCODE_RTS)}));

    // u reads through r2 like x.
    TestHost uHost({kOpen, Word(fnword::U, "u"), kComma, Name("b"), kClose});
    FunctionCode u = CompileBody(uHost, t.Root(t.Var("u")));
    // The unused parameter b takes slot 1 and makes the frame two slots, but is not loaded.
    EXPECT_EQ(u.code, (Words{Op(OPCODE_GROW, 2), Load(2, 0), One(OPCODE_LOADI, 3, 0), One(OPCODE_LOADI, 4, 0),
                             Move(0, 2), Op(OPCODE_RTS)}));
}

TEST(FNCodeTest, ConstantOperandsUseImmediateForms)
{
    TestHost host;
    // Constants are shared by value, so adding them beforehand gives the index the compiler will
    // use. Division by 4 needs 0.25 because it is emitted as a multiplication by the reciprocal.
    const unsigned int quarter = host.vm.AddConstant(0.25);
    const unsigned int two = host.vm.AddConstant(2.0);
    const Words head = Cat({{Op(OPCODE_GROW, 3)}, kXYZ, {Move(0, 2), Move(5, 0)}});
    const Words tail = {Move(0, 5), Op(OPCODE_RTS)};
    // The operations that leave the value unchanged emit nothing. Cubing copies x to r0 and
    // multiplies r5 by it twice, giving x, x² and x³; the eighth power squares r5 three times. The
    // library call for a power takes the base in r0 and the exponent in r1.
    const struct
    {
        unsigned int op;
        double c;
        Words words;
    } cases[] = {
        {OP_MUL, 1.0, {}},
        {OP_ADD, 0.0, {}},
        {OP_SUB, 0.0, {}},
        {OP_DIV, 1.0, {}},
        {OP_DIV, 4.0, {One(OPCODE_MULI, 5, quarter)}},
        {OP_MUL, 2.0, {One(OPCODE_MULI, 5, two)}},
        {OP_SUB, 2.0, {One(OPCODE_SUBI, 5, two)}},
        {OP_POW, 0.0, {One(OPCODE_LOADI, 5, 1)}},
        {OP_POW, 2.0, {Two(OPCODE_MUL, 5, 5)}},
        {OP_POW, 3.0, {Move(0, 5), Two(OPCODE_MUL, 5, 0), Two(OPCODE_MUL, 5, 0)}},
        {OP_POW, 8.0, {Two(OPCODE_MUL, 5, 5), Two(OPCODE_MUL, 5, 5), Two(OPCODE_MUL, 5, 5)}},
        // Other exponents call the library.
        {OP_POW,
         1.0,
         {One(OPCODE_LOADI, 0, 1), One(OPCODE_XDZ, 5), Move(1, 0), Move(0, 5), Op(OPCODE_SYS2, 0),
          Move(5, 0)}},
    };
    for (const auto& c : cases)
    {
        Tree t;
        FunctionCode code = CompileBody(host, t.Root(t.Level(t.Var("x"), {{c.op, t.Num(c.c)}})));
        EXPECT_EQ(code.code, Cat({head, c.words, tail})) << "op " << c.op << " constant " << c.c;
    }
    // The host is shared by all the cases, so this also shows that none but the zero power gave a
    // warning.
    EXPECT_EQ(host.warnings, std::vector<std::string>{"0:Zero power optimised to constant 1.0!"});
}

TEST(FNCodeTest, PowerChainsAndOperatorsComputeTheirValues)
{
    TestHost host;
    // Chosen so that the logical operators see a positive, a negative and a zero operand; the
    // negative one counts as true.
    const double x = 1.5, y = -2.0, z = 0.0;
    // Covers the powers written out as multiplications as well as those that go through the
    // library, which must agree in value.
    for (int power = 0; power <= 9; ++power)
    {
        Tree t;
        const FUNCTION f = Build(host, t.Root(t.Level(t.Var("x"), {{OP_POW, t.Num(power)}})));
        EXPECT_DOUBLE_EQ(Evaluate(host.vm, f, {x, y, z}), std::pow(x, power)) << power;
    }
    const struct
    {
        unsigned int op;
        const char* lhs;
        const char* rhs;
        double value;
    } cases[] = {
        {OP_CMP_EQ, "x", "x", 1.0},
        {OP_CMP_NE, "x", "x", 0.0},
        {OP_CMP_LT, "y", "x", 1.0},
        {OP_CMP_LE, "x", "y", 0.0},
        {OP_CMP_GT, "x", "y", 1.0},
        {OP_CMP_GE, "y", "x", 0.0},
        {OP_OR, "x", "z", 1.0},
        {OP_OR, "z", "z", 0.0},
        {OP_AND, "x", "y", 1.0},
        {OP_AND, "x", "z", 0.0},
        {OP_SUB, "x", "y", 3.5},
        {OP_DIV, "y", "x", -2.0 / 1.5},
        {OP_POW, "x", "y", std::pow(1.5, -2.0)},
    };
    for (const auto& c : cases)
    {
        Tree t;
        const FUNCTION f = Build(host, t.Root(t.Level(t.Var(c.lhs), {{c.op, t.Var(c.rhs)}})));
        EXPECT_DOUBLE_EQ(Evaluate(host.vm, f, {x, y, z}), c.value) << c.lhs << " op " << c.op << " " << c.rhs;
    }
    Tree t;
    // The minus binds to x before the multiplication: -(1.5) * 2 is -3.
    const FUNCTION neg = Build(host, t.Root(t.Level(t.Neg(t.Var("x")), {{OP_MUL, t.Num(2)}}, 25)));
    EXPECT_DOUBLE_EQ(Evaluate(host.vm, neg, {x, y, z}), -3.0);
}

TEST(FNCodeTest, NestedListsSpillToR6R7AndThenTheFrame)
{
    TestHost host;
    Tree t;
    // x + (y + (z + (x * y)))
    ExprNode* body = t.Level(
        t.Var("x"),
        {{OP_ADD, t.Paren(t.Var("y"),
                          {{OP_ADD, t.Paren(t.Var("z"),
                                            {{OP_ADD, t.Paren(t.Var("x"), {{OP_MUL, t.Var("y")}})}})}})}});
    FunctionCode code = CompileBody(host, t.Root(body));
    const Words add = {Two(OPCODE_ADD, 5, 0)};
    // Each list needs r5 for its running value, so opening an inner one first saves the outer r5:
    // to r6, then to r7, then to slot 3, which is why the frame has four slots. Closing a list
    // moves its result to r0, brings the outer value back into r5 and then adds. For (2, 3, 5) the
    // steps are 6, 5 + 6 = 11, 3 + 11 = 14 and 2 + 14 = 16.
    EXPECT_EQ(code.code, Cat({{Op(OPCODE_GROW, 4)},
                              kXYZ,
                              {Move(0, 2), Move(5, 0)},
                              {Move(6, 5), Move(0, 3), Move(5, 0)},
                              {Move(7, 5), Move(0, 4), Move(5, 0)},
                              {Store(5, 3), Move(0, 2), Move(5, 0), Move(0, 3), Two(OPCODE_MUL, 5, 0)},
                              {Move(0, 5), Load(5, 3)},
                              add,
                              {Move(0, 5), Move(5, 7)},
                              add,
                              {Move(0, 5), Move(5, 6)},
                              add,
                              {Move(0, 5), Op(OPCODE_RTS)}}));
    FUNCTION f = host.vm.AddFunction(&code);
    EXPECT_DOUBLE_EQ(Evaluate(host.vm, f, {2, 3, 5}), 2 + (3 + (5 + 6)));
}

TEST(FNCodeTest, ConstantsAreSharedAcrossFunctions)
{
    TestHost host;
    Tree t;
    // The table already holds some constants, so the test measures growth and not an absolute
    // size. The new constant gets the old size as its index.
    const std::size_t before = host.vm.GetConstants().size();
    FunctionCode a = CompileBody(host, t.Root(t.Level(t.Var("x"), {{OP_ADD, t.Num(2.5)}})));
    FunctionCode b = CompileBody(host, t.Root(t.Level(t.Var("y"), {{OP_MUL, t.Num(2.5)}})));
    ASSERT_EQ(host.vm.GetConstants().size(), before + 1);
    const unsigned int k = static_cast<unsigned int>(before);
    // Word 6 follows the GROW, the three loads and the two moves that bring the first operand into
    // r5.
    EXPECT_EQ(a.code[6], One(OPCODE_ADDI, 5, k));
    EXPECT_EQ(b.code[6], One(OPCODE_MULI, 5, k));
}

TEST(FNCodeTest, InternalFunctions)
{
    TestHost host;
    Tree t;
    FunctionCode code = CompileBody(host, t.Trap(78));
    // There is no GROW and no loading of coordinates: the internal function works directly on the
    // arguments in the caller's frame, and its parameter count comes from the table.
    EXPECT_EQ(code.code, (Words{Op(OPCODE_TRAP, 78), Op(OPCODE_RTS)}));
    EXPECT_EQ(code.param_count, QELFPU_TrapTable[78].parameter_count);

    FunctionCode pigment;
    FNCode compiler(&host, &pigment, false, "p");
    // Set before Compile, because the result count decides between TRAP and TRAPS and thereby
    // which table the number refers to.
    pigment.result_count = 5;
    compiler.Compile(t.Trap(2));
    EXPECT_EQ(pigment.code, (Words{Op(OPCODE_TRAPS, 2), Op(OPCODE_RTS)}));
    EXPECT_EQ(pigment.param_count, QELFPU_TrapSTable[2].parameter_count);

    FunctionCode bad;
    FNCode badCompiler(&host, &bad, false, "p");
    // With several results the number 3 is refused, although single-value functions are accepted
    // up to 78.
    bad.result_count = 3;
    try
    {
        badCompiler.Compile(t.Trap(3));
        ADD_FAILURE() << "traps 3 compiled";
    }
    catch (const CompileError& e)
    {
        EXPECT_EQ(e.text, "Function 'internal(3)' does not exist.");
    }
}

// ---- Calls of built-in functions ----

TEST(FNCodeTest, BuiltInCallsCompileToLibraryWords)
{
    TestHost host;
    // Degrees and radians need no library call; they are one multiplication by these constants.
    const unsigned int deg = host.vm.AddConstant(57.29577951308232);
    const unsigned int rad = host.vm.AddConstant(0.017453292519943295);
    const struct
    {
        int word;
        Words words;
    } cases[] = {
        {fnword::ABS, {Two(OPCODE_ABS, 0, 0)}},
        {fnword::SQR, {Two(OPCODE_MUL, 0, 0)}},
        {fnword::SIN, {Op(OPCODE_SYS1, 0)}},
        {fnword::ATANH, {Op(OPCODE_SYS1, 11)}},
        {fnword::FLOOR, {Op(OPCODE_SYS1, 12)}},
        {fnword::CEIL, {Op(OPCODE_SYS1, 13)}},
        {fnword::SQRT, {Op(OPCODE_SYS1, 14)}},
        {fnword::EXP, {Op(OPCODE_SYS1, 15)}},
        {fnword::INT, {Op(OPCODE_SYS1, 18)}},
        {fnword::LN, {One(OPCODE_XLE, 0), Op(OPCODE_SYS1, 16)}},
        {fnword::LOG, {One(OPCODE_XLE, 0), Op(OPCODE_SYS1, 17)}},
        {fnword::DEGREES, {One(OPCODE_MULI, 0, deg)}},
        {fnword::RADIANS, {One(OPCODE_MULI, 0, rad)}},
    };
    for (const auto& c : cases)
    {
        Tree t;
        FunctionCode code = CompileBody(host, t.Root(t.Call(c.word, "fn", {t.Var("y")})));
        // The argument is computed into r0 and the result stays there, so a call outside any level
        // does not touch r5. LN and LOG put an XLE word on r0 in front of the library call.
        EXPECT_EQ(code.code, Cat({{Op(OPCODE_GROW, 3)}, kXYZ, {Move(0, 3)}, c.words, {Op(OPCODE_RTS)}}))
            << "word " << c.word;
    }

    // The one-argument functions by value, against the C library.
    const struct
    {
        int word;
        double value;
    } values[] = {
        {fnword::COS, std::cos(0.5)},         {fnword::TAN, std::tan(0.5)},
        {fnword::ASIN, std::asin(0.5)},       {fnword::ACOS, std::acos(0.5)},
        {fnword::ATAN, std::atan(0.5)},       {fnword::SINH, std::sinh(0.5)},
        {fnword::COSH, std::cosh(0.5)},       {fnword::TANH, std::tanh(0.5)},
        {fnword::ASINH, std::asinh(0.5)},     {fnword::LOG, std::log10(0.5)},
        {fnword::DEGREES, 28.64788975654116},
    };
    for (const auto& v : values)
    {
        Tree t;
        const FUNCTION f = Build(host, t.Root(t.Call(v.word, "fn", {t.Var("x")})));
        EXPECT_DOUBLE_EQ(Evaluate(host.vm, f, {0.5, 0, 0}), v.value) << "word " << v.word;
    }
}

TEST(FNCodeTest, TwoArgumentCallsLeaveTheFirstInR0AndTheSecondInR1)
{
    TestHost host;
    Tree t;
    FunctionCode code = CompileBody(host, t.Root(t.Call(fnword::ATAN2, "atan2", {t.Var("y"), t.Var("x")})));
    // Arguments are evaluated from the last to the first: x goes to r0 and waits in r5, then y is
    // left in r0 and x moves to r1.
    EXPECT_EQ(code.code,
              Cat({{Op(OPCODE_GROW, 3)},
                   kXYZ,
                   {Move(0, 2), Move(5, 0), Move(0, 3), Move(1, 5), Op(OPCODE_SYS2, 1), Op(OPCODE_RTS)}}));

    // Inside an open list the accumulator is kept in r6 meanwhile.
    FunctionCode inList = CompileBody(
        host, t.Root(t.Level(t.Var("z"), {{OP_ADD, t.Call(fnword::MOD, "mod", {t.Var("x"), t.Num(3)})}})));
    // Asked for after the compile, which is fine because adding an existing value gives back its
    // index.
    const unsigned int three = host.vm.AddConstant(3.0);
    // The divisor is computed and checked with XEQ before the running z is moved from r5 to r6. r5
    // then carries the 3 while x is computed, and z is back in r5 before the call leaves its
    // result in r0.
    EXPECT_EQ(inList.code, Cat({{Op(OPCODE_GROW, 3)},
                                kXYZ,
                                {Move(0, 4), Move(5, 0), One(OPCODE_LOADI, 0, three), One(OPCODE_XEQ, 0),
                                 Move(6, 5), Move(5, 0), Move(0, 2), Move(1, 5), Move(5, 6),
                                 Op(OPCODE_SYS2, 2), Two(OPCODE_ADD, 5, 0), Move(0, 5), Op(OPCODE_RTS)}}));

    // With 7 and -2 the integer division cuts -3.5 towards zero to -3, and the remainder is 1.
    // Adding 100 keeps a level open around the call, so a lost running value would show up.
    const struct
    {
        int word;
        double value;
    } values[] = {{fnword::ATAN2, std::atan2(7.0, -2.0)},
                  {fnword::DIV, -3.0},
                  {fnword::MOD, std::fmod(7.0, -2.0)},
                  {fnword::POW, std::pow(7.0, -2.0)}};
    for (const auto& v : values)
    {
        const FUNCTION f = Build(
            host, t.Root(t.Level(t.Num(100), {{OP_ADD, t.Call(v.word, "fn", {t.Var("x"), t.Var("y")})}})));
        EXPECT_DOUBLE_EQ(Evaluate(host.vm, f, {7, -2, 0}), 100 + v.value) << "word " << v.word;
    }
}

TEST(FNCodeTest, MaxMinAndSelectPickByValue)
{
    TestHost host;
    Tree t;
    FunctionCode max = CompileBody(host, t.Root(t.Call(fnword::MAX, "max", {t.Var("x"), t.Var("y")})));
    // r1 holds x and r0 holds y when they are compared. If r1 is less, the branch to word 11 keeps
    // y; otherwise r1 is copied to r0. On equal values either one is the right answer.
    EXPECT_EQ(max.code, Cat({{Op(OPCODE_GROW, 3)},
                             kXYZ,
                             {Move(0, 2), Move(5, 0), Move(0, 3), Move(1, 5), Two(OPCODE_CMP, 1, 0),
                              Op(OPCODE_BLT, 11), Move(0, 1), Op(OPCODE_RTS)}}));

    FunctionCode select =
        CompileBody(host, t.Root(t.Call(fnword::SELECT, "select", {t.Var("x"), t.Var("y"), t.Var("z")})));
    // A first argument below zero branches to word 9 and takes y; otherwise z is taken and the
    // jump skips over y. Just the chosen argument is evaluated.
    EXPECT_EQ(select.code, Cat({{Op(OPCODE_GROW, 3)},
                                kXYZ,
                                {Move(0, 2), One(OPCODE_CMPI, 0, 0), Op(OPCODE_BLT, 9), Move(0, 4),
                                 Op(OPCODE_JMP, 10), Move(0, 3), Op(OPCODE_RTS)}}));

    // With three arguments, zero selects the last one, as positive values do. With four, negative,
    // zero and positive select the second, third and fourth.
    const struct
    {
        int word;
        std::vector<double> args;
        double value;
    } cases[] = {
        {fnword::MAX, {1, 3, 2}, 3},
        {fnword::MIN, {1, 3, 2}, 1},
        {fnword::MAX, {-4, -5}, -4},
        {fnword::MIN, {2, 2, 1, 7}, 1},
        {fnword::SELECT, {-1, 10, 20}, 10},
        {fnword::SELECT, {0, 10, 20}, 20},
        {fnword::SELECT, {0, 10, 20, 30}, 20},
        {fnword::SELECT, {5, 10, 20, 30}, 30},
        {fnword::SELECT, {-5, 10, 20, 30}, 10},
    };
    for (const auto& c : cases)
    {
        // The arguments are the function's own parameters, so nothing folds.
        std::vector<Token> tokens{kOpen};
        // The number of arguments is known only at run time, so the groups are chained by hand in
        // the way Tree::Call does it.
        ExprNode* call = t.Call(c.word, "fn", {});
        ExprNode* last = nullptr;
        for (std::size_t i = 0; i < c.args.size(); ++i)
        {
            const std::string p = "p" + std::to_string(i);
            if (i > 0)
                tokens.push_back(kComma);
            tokens.push_back(Name(p));
            ExprNode* g = t.Group(t.Var(p), 0);
            if (last == nullptr)
                call->child = g;
            else
            {
                last->next = g;
                g->prev = last;
            }
            last = g;
        }
        tokens.push_back(kClose);
        // The 1000 in front keeps a level open, so the running value must survive the comparisons
        // and branches of the call.
        const FUNCTION f = Build(host, t.Root(t.Level(t.Num(1000), {{OP_ADD, call}})), "f", tokens);
        EXPECT_DOUBLE_EQ(Evaluate(host.vm, f, c.args), 1000 + c.value) << "word " << c.word;
    }
}

TEST(FNCodeTest, SumAndProdRunAsLoops)
{
    TestHost host;
    Tree t;
    FunctionCode sum =
        CompileBody(host, t.Root(t.Call(fnword::SUM, "sum", {t.Var("i"), t.Num(1), t.Num(4), t.Var("i")})));
    const unsigned int four = host.vm.AddConstant(4.0);
    // Slots 3 (running sum), 4 (the variable) and 5 (the limit).
    EXPECT_EQ(sum.code, Cat({{Op(OPCODE_GROW, 6)},
                             kXYZ,
                             {One(OPCODE_LOADI, 5, 0), Store(5, 3), One(OPCODE_LOADI, 0, 1), Store(0, 4),
                              One(OPCODE_LOADI, 0, four), Store(0, 5)},
                             {Load(5, 4), Load(0, 5), Two(OPCODE_CMP, 5, 0), Op(OPCODE_BGT, 22)},
                             {Load(0, 4), Load(5, 3), Two(OPCODE_ADD, 5, 0), Store(5, 3), Load(5, 4),
                              One(OPCODE_ADDI, 5, 1), Store(5, 4), Op(OPCODE_JMP, 10)},
                             {Load(0, 3), Op(OPCODE_RTS)}}));
    // The loop variable exists while its body is compiled; afterwards its entry is removed, so it
    // cannot be named outside the loop.
    EXPECT_EQ(sum.local_count, 0u);
    EXPECT_EQ(sum.local_name[0], "");

    // The test comes before the body, so a loop from 5 to 4 does not run and leaves the starting
    // value: 0 for a sum and 1 for a product.
    const struct
    {
        int word;
        const char* variable;
        double from, to;
        double value;
    } cases[] = {
        {fnword::SUM, "i", 1, 4, 10},
        {fnword::PROD, "i", 1, 4, 24},
        {fnword::SUM, "i", 5, 4, 0},
        {fnword::PROD, "i", 5, 4, 1},
        // x always means the coordinate: the body reads r2, not the loop.
        {fnword::SUM, "x", 1, 4, 4 * 0.5},
    };
    for (const auto& c : cases)
    {
        const FUNCTION f =
            Build(host, t.Root(t.Level(t.Var("y"), {{OP_ADD, t.Call(c.word, "sum",
                                                                    {t.Var(c.variable), t.Num(c.from),
                                                                     t.Num(c.to), t.Var(c.variable)})}})));
        EXPECT_DOUBLE_EQ(Evaluate(host.vm, f, {0.5, 100, 0}), 100 + c.value) << c.word << " " << c.variable;
    }

    // Nested loops with nested lists: sum(i, 1, 3, prod(j, 1, i, y + j * (i + x)))
    ExprNode* inner = t.Call(
        fnword::PROD, "prod",
        {t.Var("j"), t.Num(1), t.Var("i"),
         t.Level(
             t.Var("y"),
             {{OP_ADD, t.Level(t.Var("j"), {{OP_MUL, t.Paren(t.Var("i"), {{OP_ADD, t.Var("x")}})}}, 25)}})});
    // The inner limit is the outer variable, so its slot has to be read again for each outer
    // round.
    const FUNCTION f =
        Build(host, t.Root(t.Level(t.Var("z"), {{OP_SUB, t.Call(fnword::SUM, "sum",
                                                                {t.Var("i"), t.Num(1), t.Num(3), inner})}})));
    // The products are 3.5 for i = 1, 4.5 * 7 = 31.5 for i = 2 and 5.5 * 9 * 12.5 = 618.75 for i =
    // 3. They add up to 653.75, so the function gives 1 - 653.75 = -652.75.
    double expected = 0;
    const double x = 0.5, y = 2, z = 1;
    for (int i = 1; i <= 3; ++i)
    {
        double p = 1;
        for (int j = 1; j <= i; ++j)
            p *= y + j * (i + x);
        expected += p;
    }
    EXPECT_DOUBLE_EQ(Evaluate(host.vm, f, {x, y, z}), z - expected);

    // An inner loop variable of the same name hides the outer one, and
    // the outer one is back after the inner loop: sum(i, 1, 2, sum(i, 1, 3, i) * 10 + i)
    ExprNode* hidden = t.Call(fnword::SUM, "sum", {t.Var("i"), t.Num(1), t.Num(3), t.Var("i")});
    const FUNCTION shadow = Build(
        host, t.Root(t.Call(fnword::SUM, "sum",
                            {t.Var("i"), t.Num(1), t.Num(2),
                             t.Level(t.Level(hidden, {{OP_MUL, t.Num(10)}}, 25), {{OP_ADD, t.Var("i")}})})));
    // The inner sum is 6 in both rounds, and the i added afterwards must be the outer one: 61 + 62
    // = 123.
    EXPECT_DOUBLE_EQ(Evaluate(host.vm, shadow, {0, 0, 0}), (60 + 1) + (60 + 2));
}

// ---- Calls of declared functions ----

// A declared function of the given parameters computing a0 * 2 + a1 ...
FUNCTION Callee(TestHost& host, Tree& t, const char* name, int params)
{
    // The tokens of the parameter list and the additions of the body are built side by side, so
    // that the names match. At least one parameter is needed, because the body uses a0.
    std::vector<Token> tokens{kOpen};
    ExprNode* body = t.Level(t.Var("a0"), {{OP_MUL, t.Num(2)}}, 25);
    // A level with no operators yet; the loop below appends one addition for each parameter after
    // a0. With one parameter the function is just a0 * 2.
    ExprNode* sum = t.Level(t.Group(body), {});
    ExprNode* last = sum;
    for (int i = 0; i < params; ++i)
    {
        if (i > 0)
            tokens.push_back(kComma);
        tokens.push_back(Name("a" + std::to_string(i)));
        if (i > 0)
        {
            ExprNode* n = t.Node(OP_ADD, 20);
            n->child = t.Var("a" + std::to_string(i));
            last->next = n;
            n->prev = last;
            last = n;
        }
    }
    tokens.push_back(kClose);
    return Build(host, t.Root(sum), name, tokens);
}

TEST(FNCodeTest, CallInsideTwoOpenListsSavesR5ToR7)
{
    TestHost host;
    Tree t;
    const FUNCTION g = Callee(host, t, "g", 1);
    // x + (y + g(z))
    ExprNode* body =
        t.Level(t.Var("x"),
                {{OP_ADD, t.Paren(t.Var("y"),
                                  {{OP_ADD, t.Call(fnword::FUNCTION_IDENTIFIER, "g", {t.Var("z")}, g)}})}});
    FunctionCode code = CompileBody(host, t.Root(body));
    // At the call r6 holds x and r5 holds y. The callee uses the same registers, so r5 to r7 go to
    // slots 3 to 5 first. The argument is stored in slot 6, and PUSH 6 makes that the callee's
    // slot 0. After the POP the registers are restored and the coordinates loaded again, while the
    // result stays in r0.
    EXPECT_EQ(code.code,
              Cat({{Op(OPCODE_GROW, 7)},
                   kXYZ,
                   {Move(0, 2), Move(5, 0), Move(6, 5), Move(0, 3), Move(5, 0)},
                   {Store(5, 3), Store(6, 4), Store(7, 5), Move(0, 4), Store(0, 6), Op(OPCODE_PUSH, 6),
                    Op(OPCODE_CALL, g), Op(OPCODE_POP, 6), Load(5, 3), Load(6, 4), Load(7, 5)},
                   kXYZ,
                   {Two(OPCODE_ADD, 5, 0), Move(0, 5), Move(5, 6), Two(OPCODE_ADD, 5, 0), Move(0, 5),
                    Op(OPCODE_RTS)}}));
    // One for the function itself and one for g.
    EXPECT_EQ(code.call_depth, 2u);
    const FUNCTION f = host.vm.AddFunction(&code);
    EXPECT_DOUBLE_EQ(Evaluate(host.vm, f, {1, 10, 100}), 1 + (10 + 200));
}

TEST(FNCodeTest, CallsInDeepListsAndLoopsKeepEveryValue)
{
    TestHost host;
    Tree t;
    const FUNCTION h = Callee(host, t, "h", 3); // 2a0 + a1 + a2
    // x - (y - (z - (x - h(y, z, sum(i, 1, 2, h(i, x, y))))))
    ExprNode* inner = t.Call(fnword::FUNCTION_IDENTIFIER, "h", {t.Var("i"), t.Var("x"), t.Var("y")}, h);
    ExprNode* call = t.Call(
        fnword::FUNCTION_IDENTIFIER, "h",
        {t.Var("y"), t.Var("z"), t.Call(fnword::SUM, "sum", {t.Var("i"), t.Num(1), t.Num(2), inner})}, h);
    ExprNode* body = t.Level(
        t.Var("x"),
        {{OP_SUB,
          t.Paren(t.Var("y"),
                  {{OP_SUB, t.Paren(t.Var("z"), {{OP_SUB, t.Paren(t.Var("x"), {{OP_SUB, call}})}})}})}});
    const FUNCTION f = Build(host, t.Root(body));
    const double x = 1, y = 2, z = 4;
    auto hf = [](double a, double b, double c) { return 2 * a + b + c; };
    // The loop calls h inside an argument of another call to h. The sum is 5 + 7 = 12, the outer
    // call gives 4 + 4 + 12 = 20, and the subtractions from the inside out give -19, 23, -21 and
    // 22.
    const double s = hf(1, x, y) + hf(2, x, y);
    EXPECT_DOUBLE_EQ(Evaluate(host.vm, f, {x, y, z}), x - (y - (z - (x - hf(y, z, s)))));
    // The inner call has returned before the outer one starts, so both are one level below f and
    // the depth is 2, not 3.
    EXPECT_EQ(host.vm.GetFunction(f)->call_depth, 2u);
}

TEST(FNCodeTest, MultiValueCallsAndMembers)
{
    TestHost host;
    Tree t;
    // A stand-in for a function of five results and three parameters.
    FunctionCode colour;
    // Its single RTS computes nothing. The test compares the caller's words and does not run them.
    colour.name = "c";
    colour.result_count = 5;
    colour.param_count = 3;
    colour.code = {Op(OPCODE_RTS)};
    const FUNCTION c = host.vm.AddFunction(&colour);
    auto access = [&](const char* member)
    {
        return t.Root(
            t.Member(t.Call(fnword::VECTOR_FUNCTION_IDENTIFIER, "c", {t.Var("x"), t.Var("y"), t.Var("z")}, c),
                     member));
    };
    // Results in slots 5..9, arguments in 10..12.
    const Words call = Cat(
        {{Store(5, 3), Store(6, 4), Move(0, 2), Store(0, 10), Move(0, 3), Store(0, 11), Move(0, 4),
          Store(0, 12), Op(OPCODE_PUSH, 5), Op(OPCODE_CALL, c), Op(OPCODE_POP, 5), Load(5, 3), Load(6, 4)},
         kXYZ,
         {Move(5, 0)}});
    // The compiler shares these constants by value, so their indexes can be fetched before the
    // bodies are compiled.
    const unsigned int k297 = host.vm.AddConstant(0.297), k589 = host.vm.AddConstant(0.589),
                       k114 = host.vm.AddConstant(0.114), k255 = host.vm.AddConstant(0.00392156862745098),
                       k996 = host.vm.AddConstant(0.996093);
    // PUSH 5 makes the first result the callee's slot 0, and the caller reads the results from
    // slots 5 to 9 after the POP. Plain members are one load. The grey value is a weighted sum
    // whose weights add up to 1, and hf adds a small part of slot 6 to slot 5 before scaling.
    const struct
    {
        const char* member;
        Words words;
    } cases[] = {
        {"red", {Load(5, 5)}},
        {"v", {Load(5, 6)}},
        {"blue", {Load(5, 7)}},
        {"t", {Load(5, 8)}},
        {"transmit", {Load(5, 9)}},
        {"grey",
         {Load(5, 5), One(OPCODE_MULI, 5, k297), Load(0, 6), One(OPCODE_MULI, 0, k589), Two(OPCODE_ADD, 5, 0),
          Load(0, 7), One(OPCODE_MULI, 0, k114), Two(OPCODE_ADD, 5, 0)}},
        {"hf",
         {Load(5, 5), Load(0, 6), One(OPCODE_MULI, 0, k255), Two(OPCODE_ADD, 5, 0),
          One(OPCODE_MULI, 5, k996)}},
    };
    for (const auto& m : cases)
    {
        FunctionCode code = CompileBody(host, access(m.member));
        // Thirteen slots: three parameters, two saved registers, five results and three arguments.
        EXPECT_EQ(code.code, Cat({{Op(OPCODE_GROW, 13)}, kXYZ, call, m.words, {Move(0, 5), Op(OPCODE_RTS)}}))
            << m.member;
    }
    EXPECT_EQ(
        CompileError_(host, access("alpha")),
        "Invalid member access: Valid member names are x, y, z, t, u, v,\nred, green, blue, grey, filter and "
        "transmit.");
}

TEST(FNCodeTest, CallOfTheEarlierFunctionOfTheSameNameUsesItsOwnCounts)
{
    TestHost host({kOpen, Name("a"), kClose});
    Tree t;
    // Built through its own parameter stream, so the list (a) in the host is still unread when the
    // new f is compiled.
    const FUNCTION earlier = Callee(host, t, "f", 2);
    // The new f has one parameter; the earlier f takes two.
    FunctionCode code = CompileBody(
        host, t.Root(t.Call(fnword::FUNCTION_IDENTIFIER, "f", {t.Var("a"), t.Num(3)}, earlier)), "f");
    // Reported as a possible error, which does not stop the compile. The call goes by function
    // index and so reaches the earlier f.
    EXPECT_EQ(host.possible_errors, std::vector<std::string>{"Recursive function calls are not allowed!"});
    EXPECT_EQ(code.param_count, 1u);
    const FUNCTION f = host.vm.AddFunction(&code);
    // 2 * 5 + 3 = 13 can come out only if both arguments reach the earlier function, although the
    // new one has a single parameter.
    EXPECT_DOUBLE_EQ(Evaluate(host.vm, f, {5}), 2 * 5 + 3);
}

TEST(FNCodeTest, CallDepthIsBoundedByTheCallStack)
{
    TestHost host;
    Tree t;
    // A chain of functions each calling the one before: the longest chain
    // the call stack holds compiles and runs, one more is refused.
    const std::vector<Token> a0{kOpen, Name("a0"), kClose};
    std::vector<FUNCTION> chain{Callee(host, t, "f", 1)};
    // The first function has depth 1 and each further one adds a level, so the last one reaches
    // exactly the size of the call stack.
    while (chain.size() < kFunctionCallStackSize)
        chain.push_back(
            Build(host,
                  t.Root(t.Level(t.Call(fnword::FUNCTION_IDENTIFIER, "f", {t.Var("a0")}, chain.back()),
                                 {{OP_ADD, t.Num(1)}})),
                  "f", a0));
    const FUNCTION top = chain.back();
    EXPECT_EQ(host.vm.GetFunction(top)->call_depth, kFunctionCallStackSize);
    // The innermost function returns 2 * 1, and each of the others adds 1 on the way back.
    EXPECT_DOUBLE_EQ(Evaluate(host.vm, top, {1}), 2 + (kFunctionCallStackSize - 1));
    EXPECT_EQ(CompileError_(host, t.Root(t.Call(fnword::FUNCTION_IDENTIFIER, "f", {t.Var("x")}, top))),
              "Function calls nested more than 1024 deep.");
    // The refused caller has left no reference behind; the one that remains is top's own.
    EXPECT_EQ(host.vm.ReferenceCount(top), 1);

    // Chains count each level once.
    const FUNCTION a = Callee(host, t, "a", 1);
    const FUNCTION b = Build(host, t.Root(t.Call(fnword::FUNCTION_IDENTIFIER, "a", {t.Var("x")}, a)), "b");
    // A function's depth is one more than that of its deepest callee, not the sum over its calls:
    // c calls a with depth 1 and b with depth 2, which makes 3. b was built without a list and
    // therefore takes x, y and z.
    const FUNCTION c = Build(host,
                             t.Root(t.Level(t.Call(fnword::FUNCTION_IDENTIFIER, "a", {t.Var("x")}, a),
                                            {{OP_ADD, t.Call(fnword::FUNCTION_IDENTIFIER, "b",
                                                             {t.Var("x"), t.Var("y"), t.Var("z")}, b)}})),
                             "c");
    EXPECT_EQ(host.vm.GetFunction(a)->call_depth, 1u);
    EXPECT_EQ(host.vm.GetFunction(b)->call_depth, 2u);
    EXPECT_EQ(host.vm.GetFunction(c)->call_depth, 3u);
    EXPECT_DOUBLE_EQ(Evaluate(host.vm, c, {3, 0, 0}), 6 + 6);
}

TEST(FNCodeTest, CallsHoldReferencesAndAFailedCompileReleasesThem)
{
    TestHost host;
    Tree t;
    const FUNCTION g = Callee(host, t, "g", 1);
    // The single reference a function has from being added to the VM.
    ASSERT_EQ(host.vm.ReferenceCount(g), 1);
    auto call = [&](std::initializer_list<ExprNode*> args)
    { return t.Call(fnword::FUNCTION_IDENTIFIER, "g", args, g); };

    // Failures after two finished calls, and inside a call whose word is
    // not yet emitted.
    ExprNode* failing[] = {
        t.Root(t.Level(call({t.Var("x")}), {{OP_ADD, call({t.Var("y")})}, {OP_DIV, t.Num(0)}})),
        t.Root(t.Level(call({t.Var("x")}), {{OP_ADD, call({t.Var("x"), t.Var("y")})}})),
        t.Root(t.Level(call({t.Var("x")}), {{OP_ADD, call({t.Var("q")})}})),
        t.Root(t.Call(fnword::SUM, "sum",
                      {t.Var("i"), t.Num(1), t.Num(2), t.Level(call({t.Var("i")}), {{OP_ADD, t.Var("r")}})})),
    };
    for (ExprNode* root : failing)
    {
        FunctionCode code;
        FNCode compiler(&host, &code, false, "f");
        EXPECT_THROW(compiler.Compile(root), CompileError);
        // Checked while the compiler and the record still exist, so the references must be gone by
        // the time the exception arrives and not just when the objects are destroyed. The last
        // case fails inside a loop body and shows that the loop variable is removed as well.
        EXPECT_EQ(host.vm.ReferenceCount(g), 1);
        EXPECT_TRUE(code.code.empty());
        EXPECT_EQ(code.local_count, 0u);
    }

    // A compiled caller holds one reference per call until it goes.
    const FUNCTION f = Build(host, t.Root(t.Level(call({t.Var("x")}), {{OP_ADD, call({t.Var("y")})}})));
    // One reference of its own and two from the calls in f.
    EXPECT_EQ(host.vm.ReferenceCount(g), 3);
    // Gives up g's own reference. The two held by f keep it alive, so the evaluation below still
    // works and gives 2 + 4 = 6.
    host.vm.RemoveFunction(g);
    EXPECT_DOUBLE_EQ(Evaluate(host.vm, f, {1, 2, 0}), 2 + 4);
    host.vm.RemoveFunction(f);
    // Removing the caller released the reference of each of its two calls.
    EXPECT_EQ(host.vm.ReferenceCount(g), 0);
}

// ---- Errors ----

TEST(FNCodeTest, BodyErrors)
{
    TestHost host;
    Tree t;
    const FUNCTION g = Callee(host, t, "g", 2);
    // Builds n constant arguments with the values 0 to n - 1; most cases care about their number
    // and not their values.
    auto nums = [&t](int n)
    {
        std::vector<ExprNode*> v;
        for (int i = 0; i < n; ++i)
            v.push_back(t.Num(i));
        return v;
    };
    auto call = [&t](int word, const char* name, const std::vector<ExprNode*>& args, FUNCTION fn = 0)
    {
        // Chained by hand, since the argument count of a case is not fixed when the test is
        // written.
        ExprNode* c = t.Call(word, name, {}, fn);
        ExprNode* last = nullptr;
        for (ExprNode* a : args)
        {
            ExprNode* grp = t.Group(a, 0);
            if (last == nullptr)
                c->child = grp;
            else
            {
                last->next = grp;
                grp->prev = last;
            }
            last = grp;
        }
        return t.Root(c);
    };
    // 57 loops nested inside each other.
    ExprNode* loops = t.Var("x");
    // Each loop goes into the body of the next, so all 57 variables have to exist at the same
    // time. Loops side by side would release theirs in between.
    for (int i = 0; i < 57; ++i)
        loops = t.Call(fnword::SUM, "sum", {t.Var("i" + std::to_string(i)), t.Num(1), t.Num(1), loops});
    // Far more parentheses than any scene has.
    ExprNode* nested = t.Var("x");
    for (int i = 0; i < 3000; ++i)
        nested = t.Group(nested);

    // The cases share a host without tokens, so expectation errors name "end of file". A sum whose
    // first argument is a constant has the right count but no variable name, and 79 is the first
    // internal number that is refused.
    const struct
    {
        ExprNode* root;
        const char* error;
    } cases[] = {
        {t.Root(t.Level(t.Var("x"), {{OP_DIV, t.Num(0)}})), "Division by zero."},
        {t.Root(t.Var("q")),
         "Expected 'parameter identifier or floating-point constant identifier', end of file found instead"},
        {call(fnword::SIN, "sin", {}), "Invalid number of parameters: At least one parameter expected!"},
        {call(fnword::SIN, "sin", nums(2)),
         "Invalid number of parameters for 'sin': Only one parameter expected!"},
        {call(fnword::ATAN2, "atan2", nums(1)),
         "Invalid number of parameters for 'atan2': Two parameters expected!"},
        {call(fnword::POW, "pow", nums(3)),
         "Invalid number of parameters for 'pow': Only two parameters expected!"},
        {call(fnword::DIV, "div", nums(3)),
         "Invalid number of parameters for 'div': Only two parameters expected!"},
        {call(fnword::MAX, "max", nums(1)),
         "Invalid number of parameters for 'max': At least two parameters expected!"},
        {call(fnword::SELECT, "select", nums(2)),
         "Invalid number of parameters: Three or four parameters expected!"},
        {call(fnword::SELECT, "select", nums(5)),
         "Invalid number of parameters: Only three or four parameters expected!"},
        {call(fnword::SUM, "sum", nums(3)), "Invalid number of parameters: Four parameters expected!"},
        {call(fnword::PROD, "prod", nums(5)), "Invalid number of parameters: Only four parameters expected!"},
        {call(fnword::SUM, "sum", nums(4)), "Local variable name expected!"},
        {t.Root(loops), "Too many local variables!"},
        {call(9999, "foo", nums(1)), "Expected 'function identifier', end of file found instead"},
        {call(fnword::FUNCTION_IDENTIFIER, "g", nums(3), g),
         "Invalid number of parameters: 3 supplied, 2 required!"},
        {call(fnword::FUNCTION_IDENTIFIER, "g", nums(1), g),
         "Invalid number of parameters: 1 supplied, 2 required!"},
        {t.Trap(79), "Function 'internal(79)' does not exist."},
        {t.Root(nested), "Function expression nested too deeply."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CompileError_(host, c.root), c.error);
    // The calls of g with a wrong number of arguments have left no reference behind.
    EXPECT_EQ(host.vm.ReferenceCount(g), 1);
}

TEST(FNCodeTest, TooLongABodyIsRefused)
{
    TestHost host;
    Tree t;
    // Each x^7 is six words: more than 0xfffff in all.
    ExprNode* head = t.Level(t.Var("x"), {});
    ExprNode* last = head;
    // 180000 powers of six words make 1080000 words, above 0xfffff = 1048575. They are siblings in
    // a single level, so the bound on nesting is not what stops the compile.
    for (int i = 0; i < 180000; ++i)
    {
        ExprNode* n = t.Node(OP_POW, 20);
        n->child = t.Num(7);
        last->next = n;
        n->prev = last;
        last = n;
    }
    EXPECT_EQ(CompileError_(host, t.Root(head)), "Function too complex!");
}

} // namespace
