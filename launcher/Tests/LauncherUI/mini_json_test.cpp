/*
 * Pins down which texts the small JSON reader accepts, what values it makes of them, and that its
 * quoting function writes strings the reader can take back. mj_parse returns an owned tree or
 * null, and mj_get looks a key up in one object of that tree. The fixed tables cover syntax,
 * nesting, numbers and escapes. The random test at the end joins both directions: it parses a
 * text, renders the tree with mj_quote, parses again and compares the two trees.
 */
#include "LauncherUI/mini_json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <random>

namespace {

// Writes bytes as hex pairs, so a failed comparison can be read even when the bytes are not
// printable. The unsigned loop variable matters: a negative char would print as FFFFFFC3 instead
// of C3. The buffer holds two digits, a space and the NUL.
std::string bytesOf(const std::string& s) {
    std::string out;
    char buffer[4];
    for (const unsigned char c : s) {
        std::snprintf(buffer, sizeof buffer, "%02X ", c);
        out += buffer;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// Puts inner inside depth arrays. With an empty inner the innermost array is empty, so nested(2,
// "") is "[[]]".
std::string nested(int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(MjParse, AcceptsTheStrictSubset) {
    const char* accepted[] = {
        "null", "true", "false", "0", "-1", "1.5", "1e3", "\"\"", "\"text\"", "[]", "{}", "[1,2,3]",
        "{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"e\"}}", " \t\r\n[ 1 , \"x\" ] \n", "true\n",
        "{ \"k\" : \"v\" }", "[[[]]]",
    };
    for (const char* text : accepted) EXPECT_NE(mj_parse(text), nullptr) << text;
}

TEST(MjParse, RefusesWhatIsNotOneStrictValue) {
    // These are views with a length, because some inputs contain a NUL byte and a plain C string
    // would end there.
    const std::string_view refused[] = {
        "", " \t\r\n", "[1,]", "{\"a\":1,}", "[,]", "{\"a\" 1}", "{a:1}", "{\"a\":}", "[1 2]", "'x'",
        "truex", "nul", "true false", "1 2", "1x", "\"abc", "[1", "{\"a\":1", "}", "]", "\"\\x\"", "\"\\u12\"",
        "\"tab\there\"", "\"line\nbreak\"", "\v1", "\f1", "[1]]", "{\"a\":1}}",
        std::string_view("\0", 1), std::string_view("[\0]", 3), std::string_view("\"a\0\"", 4),
        "\xc2\xa0" "1",  // no-break space is not whitespace
    };
    for (const auto text : refused) EXPECT_EQ(mj_parse(text), nullptr) << bytesOf(std::string(text));
}

TEST(MjParse, ObjectsKeepEveryMemberInOrderAndGetFindsTheFirst) {
    const auto value = mj_parse(R"({"a":1,"b":"x","a":2})");
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(value->kind, MJ_OBJECT);
    ASSERT_EQ(value->items.size(), 3u);
    // The keys and items run in parallel: keys[i] names items[i]. A repeated key keeps both
    // entries, and mj_get stops at the first, so "a" is 1 and not 2.
    EXPECT_EQ(value->keys, (std::vector<std::string>{"a", "b", "a"}));
    const MjValue* a = mj_get(value.get(), "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind, MJ_NUMBER);
    EXPECT_EQ(a->number, 1);
    EXPECT_EQ(mj_get(value.get(), "b")->string, "x");
    EXPECT_EQ(mj_get(value.get(), "c"), nullptr);
    EXPECT_EQ(mj_get(value.get(), "A"), nullptr);
    EXPECT_EQ(mj_get(nullptr, "a"), nullptr);
    EXPECT_EQ(mj_get(&value->items[1], "a"), nullptr);  // not an object

    const auto empty = mj_parse("{}");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->kind, MJ_OBJECT);
    EXPECT_TRUE(empty->items.empty());
    EXPECT_EQ(mj_get(empty.get(), ""), nullptr);
    const auto emptyArray = mj_parse("[ ]");
    ASSERT_NE(emptyArray, nullptr);
    EXPECT_EQ(emptyArray->kind, MJ_ARRAY);
    EXPECT_TRUE(emptyArray->items.empty());
}

TEST(MjParse, ScalarsHaveTheirKindsAndValues) {
    const auto value = mj_parse(R"([null,true,false,-2.5,"s"])");
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(value->items.size(), 5u);
    EXPECT_EQ(value->items[0].kind, MJ_NULL);
    EXPECT_EQ(value->items[1].kind, MJ_BOOL);
    EXPECT_EQ(value->items[1].boolean, 1);
    EXPECT_EQ(value->items[2].boolean, 0);
    EXPECT_EQ(value->items[3].kind, MJ_NUMBER);
    EXPECT_EQ(value->items[3].number, -2.5);
    EXPECT_EQ(value->items[4].kind, MJ_STRING);
    EXPECT_EQ(value->items[4].string, "s");
}

TEST(MjParse, NestingStopsAt64Containers) {
    EXPECT_NE(mj_parse(nested(64, "")), nullptr);
    EXPECT_EQ(mj_parse(nested(65, "")), nullptr);
    // A value inside the 64th container is one level too deep, even a plain number. The 64 empty
    // arrays above pass because the innermost holds nothing.
    EXPECT_EQ(mj_parse(nested(64, "1")), nullptr);
    EXPECT_NE(mj_parse(nested(63, "1")), nullptr);
    std::string objects;
    for (int i = 0; i < 64; ++i) objects += "{\"k\":";
    EXPECT_EQ(mj_parse(objects + "1" + std::string(64, '}')), nullptr);
    EXPECT_EQ(mj_parse(objects + "{}" + std::string(64, '}')), nullptr) << "a 65th object";
    // One opening {"k": is five characters, so substr(5) removes one object. The 63 left and the
    // inner {} make exactly 64.
    EXPECT_NE(mj_parse(objects.substr(5) + "{}" + std::string(63, '}')), nullptr) << "64 objects";
    EXPECT_EQ(mj_parse(std::string(100000, '[')), nullptr);  // deep input is refused, not recursed into
}

TEST(MjParse, NumbersAreTheLongestRunReadAsStrtodInTheCLocale) {
    struct Case {
        const char* text;
        double value;
    };
    // The reader first takes the run of number characters and then converts as much of its start
    // as makes sense. "1e5e5" therefore gives 100000 with the second exponent ignored, and "-" or
    // "e5" gives 0 instead of an error.
    const Case cases[] = {
        {"1.5", 1.5},        {"-", 0},        {"1e", 1},           {"1e5e5", 100000}, {"+7", 7},
        {"1E2", 100},        {".5", 0.5},     {"-0", 0},           {"e5", 0},         {"9007199254740991", 9007199254740991.0},
        {"1.0", 1},          {"--1", 0},      {"0.1e-2", 0.001},
    };
    for (const auto& c : cases) {
        const auto value = mj_parse(c.text);
        ASSERT_NE(value, nullptr) << c.text;
        EXPECT_EQ(value->kind, MJ_NUMBER) << c.text;
        EXPECT_EQ(value->number, c.value) << c.text;
    }
    // A number too large for a double becomes infinity and is not refused.
    EXPECT_TRUE(std::isinf(mj_parse("1e999")->number));
    // A run may have at most 63 characters; a longer one is refused, not cut.
    EXPECT_NE(mj_parse(std::string(63, '7')), nullptr);
    EXPECT_EQ(mj_parse(std::string(64, '7')), nullptr);
    EXPECT_EQ(mj_parse("[" + std::string(64, '7') + "]"), nullptr);
    EXPECT_EQ(mj_parse("0x10"), nullptr);
}

TEST(MjParse, NumbersIgnoreTheProcessLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // The text must be copied, since a later setlocale call may overwrite the string that the
    // pointer refers to.
    const std::string saved = previous ? previous : "C";
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "de_DE.utf8") == nullptr) {
        GTEST_SKIP() << "the German locale is not installed (scripts/install-deps makes it)";
    }
    ASSERT_EQ(std::strtod("1,5", nullptr), 1.5);  // the locale is really in force
    const auto point = mj_parse("1.5");
    const auto comma = mj_parse("[1,5]");
    // The locale is put back before the results are checked, because a failed ASSERT leaves the
    // test at once and later tests would run with the German locale.
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->number, 1.5);
    ASSERT_NE(comma, nullptr);
    // The comma has to stay a separator. Read as a German decimal point it would leave one item,
    // 1.5.
    EXPECT_EQ(comma->items.size(), 2u);
}

TEST(MjParse, StringEscapesDecodeToUtf8) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    // Expected bytes are given in hex. A surrogate pair becomes one character: d83d and de00 give
    // 10000 + F400 + 200 = 1F600 in hex, which is F0 9F 98 80 in UTF-8. A surrogate without its
    // partner becomes U+FFFD, EF BF BD.
    const Case cases[] = {
        {R"("\t\n")", "09 0A"},
        {R"("\"\\\/\b\f\r")", "22 5C 2F 08 0C 0D"},
        {R"("\u00e9")", "C3 A9"},
        {R"("\u00E9")", "C3 A9"},
        {R"("\u0041")", "41"},
        {R"("\u07ff\u0800")", "DF BF E0 A0 80"},
        {R"("\uffff")", "EF BF BF"},
        {R"("\ud83d\ude00")", "F0 9F 98 80"},
        {R"("\udbff\udfff")", "F4 8F BF BF"},
        {R"("\ud83d")", "EF BF BD"},
        {R"("\ude00")", "EF BF BD"},
        {R"("\ud83dx")", "EF BF BD 78"},
        {R"("\ud83d\u0041")", "EF BF BD"},  // the second unit is dropped
        {R"("\ud83d\ud83d")", "EF BF BD"},
        {"\"\x7f\xff\xc3\"", "7F FF C3"},  // raw bytes pass unchecked
        {R"("ab\u0000cd")", "61 62"},    // a consumer reads up to the NUL
    };
    for (const auto& c : cases) {
        const auto value = mj_parse(c.text);
        ASSERT_NE(value, nullptr) << c.text;
        EXPECT_EQ(bytesOf(value->string), c.bytes) << c.text;
    }
    // After the NUL the rest must still be valid.
    EXPECT_EQ(mj_parse(R"("a\u0000\x")"), nullptr);
    // The unit after a lone high surrogate is dropped, but it must still have four hex digits.
    EXPECT_EQ(mj_parse(R"("\ud83d\u12")"), nullptr);
    EXPECT_EQ(mj_parse(R"("\u)"), nullptr);
    EXPECT_EQ(mj_parse("\"\\"), nullptr);
    // Keys decode the same way, and are found by their decoded bytes.
    const auto object = mj_parse(R"({"\u00e9":1})");
    ASSERT_NE(object, nullptr);
    EXPECT_NE(mj_get(object.get(), "\xc3\xa9"), nullptr);
}

TEST(MjFreeValue, ClearsTheRecord) {
    auto value = mj_parse(R"({"a":[1,"x"]})");
    ASSERT_NE(value, nullptr);
    // Empties the record but leaves the node itself to its smart pointer, so value can still be
    // read afterwards. A null argument is allowed.
    mj_free_value(value.get());
    EXPECT_EQ(value->kind, MJ_NULL);
    EXPECT_TRUE(value->items.empty());
    EXPECT_TRUE(value->keys.empty());
    mj_free_value(nullptr);
}

TEST(MjQuote, EscapesControlsQuotesAndBackslashes) {
    EXPECT_EQ(mj_quote(std::string_view("\x01\t\"", 3)), R"("\u0001\t\"")");
    EXPECT_EQ(mj_quote(""), "\"\"");
    EXPECT_EQ(mj_quote(std::string_view()), "\"\"");
    EXPECT_EQ(mj_quote("a\\b\nc\rd\x1f\x7f\xc3\xa9/"), "\"a\\\\b\\nc\\rd\\u001f\x7f\xc3\xa9/\"");
    EXPECT_EQ(mj_quote(std::string_view("\0", 1)), R"("\u0000")");
    // What the writer quotes, the reader reads back.
    std::string all;
    // Zero is left out because a parsed string ends at a NUL and would not compare equal.
    for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
    const auto quoted = mj_quote(all);
    ASSERT_TRUE(quoted);
    const auto back = mj_parse(*quoted);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->string, all);
}

// Writes a parsed tree back as text that must parse to the same tree.
std::string render(const MjValue& v) {
    switch (v.kind) {
    case MJ_NULL: return "null";
    case MJ_BOOL: return v.boolean ? "true" : "false";
    case MJ_NUMBER: {
        // JSON has no infinity, so a number that overflows again on reading stands in for it.
        if (!std::isfinite(v.number)) return v.number > 0 ? "1e999" : "-1e999";
        char buffer[40];
        // Seventeen significant digits are enough for a double to read back as exactly the same
        // value.
        std::snprintf(buffer, sizeof buffer, "%.17g", v.number);
        return buffer;
    }
    case MJ_STRING: return *mj_quote(v.string);
    case MJ_ARRAY:
    case MJ_OBJECT: {
        std::string out(1, v.kind == MJ_ARRAY ? '[' : '{');
        for (size_t i = 0; i < v.items.size(); ++i) {
            if (i > 0) out += ",";
            if (v.kind == MJ_OBJECT) out += *mj_quote(v.keys[i]) + ":";
            out += render(v.items[i]);
        }
        return out + (v.kind == MJ_ARRAY ? ']' : '}');
    }
    }
    return "";
}

bool same(const MjValue& a, const MjValue& b) {
    // The key lists are compared as they stand, so two objects with the same members in another
    // order are not the same.
    if (a.kind != b.kind || a.boolean != b.boolean || a.string != b.string || a.keys != b.keys ||
        a.items.size() != b.items.size()) {
        return false;
    }
    // NaN is not equal to itself, so two NaN values are matched separately.
    if (a.kind == MJ_NUMBER && !(a.number == b.number || (std::isnan(a.number) && std::isnan(b.number)))) return false;
    for (size_t i = 0; i < a.items.size(); ++i) {
        if (!same(a.items[i], b.items[i])) return false;
    }
    return true;
}

// Random bytes and mutations of valid documents: nothing may crash or leak (the
// sanitizers watch), and whatever parses must read back the same when written out.
TEST(MjParseRandom, RandomAndMutatedInputsParseSafelyAndRoundTrip) {
    // The last seed puts its two scalars inside 64 containers, one level too deep, so it starts
    // out refused and the edits decide whether it comes within the limit.
    const std::string seeds[] = {
        R"({"v":1,"kind":"kestro-app-bundle","platforms":{"linux-x64":{"sha256":"ab","engine":null}},"a":[1,2.5,-3e2]})",
        R"(["\u00e9\ud83d\ude00\t",true,false,null,{},[],{"":""}])",
        R"({"from":"abc","to":"def","phase":"moving","dirty":[],"at":1700000000000})",
        nested(62, R"({"k":[1,"x"]})"),
    };
    const char alphabet[] = "{}[]\":,.-+eE0123456789tfnrulsa\\/ubx \t\n\r\x01\x7f\xc3\xa9\xed";
    // The fixed seed gives the same inputs in each run, so a failure can be repeated.
    std::mt19937 random(20250301);
    int parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // One round in four builds up to 47 characters from the alphabet; the others make one to
        // four edits to a seed. Leaving out the last element of the alphabet skips its closing
        // NUL.
        if (round % 4 == 0) {
            const size_t length = random() % 48;
            for (size_t i = 0; i < length; ++i) text.push_back(alphabet[random() % (sizeof alphabet - 1)]);
        } else {
            text = seeds[random() % std::size(seeds)];
            const int edits = 1 + static_cast<int>(random() % 4);
            // An edit can empty the text, and the remainder by its size would then divide by zero.
            for (int e = 0; e < edits && !text.empty(); ++e) {
                const size_t at = random() % text.size();
                switch (random() % 4) {
                case 0: text[at] = alphabet[random() % (sizeof alphabet - 1)]; break;
                case 1: text.erase(at, 1 + random() % 3); break;
                case 2: text.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]); break;
                default: text.resize(at); break;
                }
            }
        }
        const auto value = mj_parse(text);
        // A refused input has passed once mj_parse returns; only accepted ones go on to the round
        // trip.
        if (!value) continue;
        ++parsed;
        const auto again = mj_parse(render(*value));
        ASSERT_NE(again, nullptr) << text;
        ASSERT_TRUE(same(*value, *again)) << text;
    }
    // Without this, a reader that refused everything would pass the test.
    EXPECT_GT(parsed, 500);
}

}  // namespace
