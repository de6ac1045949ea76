/*
 * Tests read_signature on a table of doc strings. Each case checks whether the doc counts as well
 * formed, the name read before the parenthesis, each parameter as reported through the callback,
 * and how many parameters come before the first default. "$self" and "$type" are not reported as
 * parameters. The same reading, signature_shape, is also checked in static_asserts, and joined is
 * shown to concatenate string_view constants into one zero-terminated doc at compile time.
 */
#include "binding/text_signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace talvorin::binding;

namespace {

// The name, params and required fields are checked only when well_formed is true.
struct SignatureCase {
    const char* doc;
    bool well_formed;
    std::string name;
    std::vector<std::string> params;
    size_t required;
};

// The cases show that blank entries between commas are skipped, that a default with no name or a
// missing name or ')' makes the doc ill-formed, and that parentheses after the "--" line are
// ignored.
const SignatureCase kCases[] = {
    {"merge($self, value)\n--\n\n", true, "merge", {"value"}, 1},
    {"ProcessingResults()\n--\n\n", true, "ProcessingResults", {}, 0},
    {"clear($self)\n--\n\n", true, "clear", {}, 0},
    {"new($type, a)\n--\n\n", true, "new", {"a"}, 1},
    {"f(a, b=1, c)\n--\n\n", true, "f", {"a", "b", "c"}, 1},  // nothing after a default is required
    {"f(a=None, b=5)\n--\n\n", true, "f", {"a", "b"}, 0},
    {"f(  a ,  b = 2 )\n--\n\n", true, "f", {"a", "b"}, 1},
    {"f(a,, b)\n--\n\n", true, "f", {"a", "b"}, 2},
    {"f(a)\n--\n\nText that (also) holds parentheses", true, "f", {"a"}, 1},
    {"no parameter list", false, "", {}, 0},
    {"f)(a", false, "", {}, 0},
    {"(a, b)\n--\n\n", false, "", {}, 0},
    {"f(a, =1)\n--\n\n", false, "", {}, 0},
    {"f(a", false, "", {}, 0},
};

}  // namespace

TEST(BindingTextSignature, ReadsNameParametersAndRequiredCount) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.doc);
        std::vector<std::string> params;
        // The callback runs once per parameter, in order, so the collected list can be compared
        // with the expected one.
        SignatureShape shape = read_signature(c.doc, [&](std::string_view p) { params.emplace_back(p); });
        // ASSERT returns from the whole test at the first wrong verdict, which stops the loop
        // there rather than skipping only this case.
        ASSERT_EQ(shape.well_formed, c.well_formed);
        if (!c.well_formed) continue;
        EXPECT_EQ(shape.name, c.name);
        EXPECT_EQ(params, c.params);
        EXPECT_EQ(shape.params, c.params.size());
        EXPECT_EQ(shape.required, c.required);
    }
}

// The reading that the build relies on is the same one, done while compiling.
static_assert(signature_shape("merge($self, value)\n--\n\n").params == 1);
// A doc without the "\n--\n\n" trailer is still read.
static_assert(signature_shape("f(a, b=1, c)").required == 1);
static_assert(!signature_shape("f(a, =1)").well_formed);

namespace {
constexpr std::string_view kHead = "get(data, fi)\n--\n\nReads with ";
constexpr std::string_view kTool = "our own parser";
}  // namespace

TEST(BindingTextSignature, JoinedPiecesMakeOneDoc) {
    // The pieces are template arguments, so the result is built in a constant expression; text
    // ends with a zero after view().
    constexpr auto doc = joined<kHead, kTool>();
    EXPECT_EQ(doc.view(), "get(data, fi)\n--\n\nReads with our own parser");
    EXPECT_EQ(doc.text[doc.view().size()], '\0');
    static_assert(signature_shape(doc.view()).params == 2);
}
