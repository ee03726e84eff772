#include "platform/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "tests/fuzz/tree_reader.h"

namespace kvtq::platform {
namespace {

using namespace std::string_literals;

enum class Read { kNothing, kString, kObject, kOther };

struct ParseCase {
    std::string in;
    Read read;
    std::string text;  // AsText of the value
};

void Check(const ParseCase& c) {
    SCOPED_TRACE("input: " + c.in);
    const auto value = JsonValue::Parse(c.in);
    if (c.read == Read::kNothing) {
        EXPECT_FALSE(value.has_value());
        return;
    }
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->IsString(), c.read == Read::kString);
    EXPECT_EQ(value->IsObject(), c.read == Read::kObject);
    EXPECT_EQ(value->AsText(), c.text);
}

TEST(JsonParse, TextsThatCannotBeginAValueAreOneString) {
    const ParseCase cases[] = {
        {"", Read::kString, ""},
        {" \t\r\n ", Read::kString, ""},
        {"<html>\r\n<body>x</body>\r\n</html>\r\n \t", Read::kString,
         "<html>\r\n<body>x</body>\r\n</html>"},
        {"  Hello ", Read::kString, "  Hello"},  // leading blanks stay
        {"'single'", Read::kString, "'single'"},
        {"/* comment */ {}", Read::kString, "/* comment */ {}"},
        {"+1", Read::kString, "+1"},
        {".5", Read::kString, ".5"},
        {"\f{}", Read::kString, "\f{}"},  // a form feed is no blank
        {"\xE4\xB8\xAD{}", Read::kString, "\xE4\xB8\xAD{}"},
        {"\0{\"a\":1}"s, Read::kString, ""},  // the first NUL ends the text
        {"Internal error\0{}"s, Read::kString, "Internal error"},
    };
    for (const auto& c : cases) Check(c);
}

TEST(JsonParse, TextsThatBeginLikeAValueButDoNotCompleteGiveNothing) {
    const ParseCase cases[] = {
        {"{", Read::kNothing, ""},
        {"{\"a\":1", Read::kNothing, ""},
        {"{\"a\":}", Read::kNothing, ""},
        {"{\"a\" 1}", Read::kNothing, ""},
        {"{\"a\":1,}", Read::kNothing, ""},
        {"[1,]", Read::kNothing, ""},
        {"{a:1}", Read::kNothing, ""},
        {"{'a':1}", Read::kNothing, ""},
        {"{\"a\":'x'}", Read::kNothing, ""},
        {"\"open", Read::kNothing, ""},
        {"\"bad \\x escape\"", Read::kNothing, ""},
        {"\"\\u12\"", Read::kNothing, ""},
        {"-", Read::kNothing, ""},
        {"1.", Read::kNothing, ""},
        {"1e", Read::kNothing, ""},
        {"1e400", Read::kNothing, ""},  // beyond a double
        {"tru", Read::kNothing, ""},
        {"True", Read::kNothing, ""},  // begins like a literal, is none
        {"FALSE", Read::kNothing, ""},
        {"Null", Read::kNothing, ""},
        {"Not Found", Read::kNothing, ""},
        {"nonsense", Read::kNothing, ""},
        {"{\"a\":\0}"s, Read::kNothing, ""},  // cut at the NUL
        {"  [", Read::kNothing, ""},
    };
    for (const auto& c : cases) Check(c);
}

TEST(JsonParse, ValuesRenderCompactly) {
    const ParseCase cases[] = {
        {"true", Read::kOther, "true"},
        {"false", Read::kOther, "false"},
        {" null ", Read::kOther, "null"},
        {"{}", Read::kObject, "{}"},
        {"[]", Read::kOther, "[]"},
        {"[[],{},[[]]]", Read::kOther, "[[],{},[[]]]"},
        {" \r\n{ \"a\" : 1 ,\n\t\"b\" : [ true , null , { } ] }", Read::kObject,
         "{\"a\":1,\"b\":[true,null,{}]}"},
        {"{\"z\":1,\"a\":2,\"m\":{\"y\":3,\"b\":4}}", Read::kObject,
         "{\"z\":1,\"a\":2,\"m\":{\"y\":3,\"b\":4}}"},  // members keep their order
        {"{\"a\":1,\"a\":2}", Read::kObject, "{\"a\":1,\"a\":2}"},
        {"\"abc\"", Read::kString, "abc"},
        {"\"a\\\"b\\\\c\"", Read::kString, "a\"b\\c"},
        // Only quotation mark, backslash and NUL are escaped; the rest is raw.
        {"{\"s\":\"\\u4e2d\\n\\t\\\"\\\\\\/\\b\\f\\r\\u0000z\\u0001\"}", Read::kObject,
         "{\"s\":\"\xE4\xB8\xAD\n\t\\\"\\\\/\b\f\r\\u0000z\x01\"}"},
        {"{\"\\u540d\":\"\xE5\x80\xBC\"}", Read::kObject, "{\"\xE5\x90\x8D\":\"\xE5\x80\xBC\"}"},
        {"{\"k\\\"\\u0000\":0}", Read::kObject, "{\"k\\\"\\u0000\":0}"},  // names alike
    };
    for (const auto& c : cases) Check(c);
}

TEST(JsonParse, OnlyTheFirstValueCounts) {
    const ParseCase cases[] = {
        {"{\"a\":1} trailing text", Read::kObject, "{\"a\":1}"},
        {"{\"a\":1}{\"b\":", Read::kObject, "{\"a\":1}"},
        {"[1,2]]", Read::kOther, "[1,2]"},
        {"123abc", Read::kOther, "123"},
        {"01", Read::kOther, "0"},
        {"\"a\"\"b\"", Read::kString, "a"},
        {"{\"a\":1}\0{\"b\":2}"s, Read::kObject, "{\"a\":1}"},
        {"null,", Read::kOther, "null"},
    };
    for (const auto& c : cases) Check(c);
}

TEST(JsonParse, NumbersKeepTheirWrittenForm) {
    const ParseCase cases[] = {
        {"0", Read::kOther, "0"},
        {"-0", Read::kOther, "0"},  // an integer, in decimal
        {"-0.0", Read::kOther, "-0.0"},
        {"-0e0", Read::kOther, "-0e0"},
        {"[-0,{\"a\":-0},-01]", Read::kNothing, ""},
        {"[-0,{\"a\":-0},-10]", Read::kOther, "[0,{\"a\":0},-10]"},
        {"0.1", Read::kOther, "0.1"},
        {"1e5", Read::kOther, "1e5"},
        {"1E+05", Read::kOther, "1E+05"},
        {"-1.250e-3", Read::kOther, "-1.250e-3"},
        {"9007199254740993", Read::kOther, "9007199254740993"},  // not a double
        {"123456789012345678901234567890", Read::kOther, "123456789012345678901234567890"},
        {"-9223372036854775809", Read::kOther, "-9223372036854775809"},
        {"[1.0,2,3e0]", Read::kOther, "[1.0,2,3e0]"},
    };
    for (const auto& c : cases) Check(c);
}

TEST(JsonParse, EscapedSurrogates) {
    const ParseCase cases[] = {
        {"\"\\ud83d\\ude00\"", Read::kString, "\xF0\x9F\x98\x80"},  // a pair: one character
        {"\"\\uD83D\\uDE00\"", Read::kString, "\xF0\x9F\x98\x80"},
        {"\"\\ud83d\"", Read::kString, "?"},
        {"\"x\\ud83dy\"", Read::kString, "x?y"},
        {"\"\\ude00\"", Read::kString, "?"},
        {"\"\\ud83d\\u0041\"", Read::kString, "?A"},
        {"\"\\ud83d\\ud83d\\ude00\"", Read::kString, "?\xF0\x9F\x98\x80"},
        {"\"\\ude00\\ud83d\"", Read::kString, "??"},
        {"\"\\\\ud83d\"", Read::kString, "\\ud83d"},  // an escaped backslash, then text
        {"{\"\\udc00\":\"\\ud800\"}", Read::kObject, "{\"?\":\"?\"}"},
        {"\\ud800", Read::kString, "\\ud800"},  // outside a string: not JSON at all
        {"[\\ud800]", Read::kNothing, ""},
    };
    for (const auto& c : cases) Check(c);
}

TEST(JsonParse, RawControlCharactersInStringsReadAsThemselves) {
    const ParseCase cases[] = {
        {"\"a\nb\"", Read::kString, "a\nb"},
        {"{\"s\":\"tab\there\",\"n\":\"\r\n\"}", Read::kObject,
         "{\"s\":\"tab\there\",\"n\":\"\r\n\"}"},
        {"{\"\x01\":\"\x1F\"}", Read::kObject, "{\"\x01\":\"\x1F\"}"},
        {"[1,\x01]", Read::kNothing, ""},  // outside strings they stay invalid
    };
    for (const auto& c : cases) Check(c);
}

TEST(JsonParse, EmbeddedNulInAStringIsKept) {
    const auto value = JsonValue::Parse("\"a\\u0000b\"");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->AsText(), "a\0b"s);
}

TEST(JsonValue, MemberAsText) {
    const auto value = JsonValue::Parse(
        "{\"code\":0,\"s\":\"0\",\"sp\":\" 0\",\"b\":true,\"f\":false,\"n\":null,"
        "\"o\":{\"x\":[1,\"y\\\"\"]},\"a\":[],\"e\":\"\",\"neg\":-5,\"Code\":\"1\","
        "\"a\\u0000b\":\"nul\",\"dup\":1,\"dup\":\"last\",\"\xE5\x90\x8D\":\"\xE5\x80\xBC\","
        "\"z\":-0,\"zs\":\"-0\",\"nn\":[null],\"dn\":\"x\",\"dn\":null,\"esc\\u0061ped\":1}");
    ASSERT_TRUE(value.has_value());
    const struct {
        std::string name;
        std::string want;
    } cases[] = {
        {"code", "0"},
        {"s", "0"},
        {"sp", " 0"},
        {"b", "true"},
        {"f", "false"},
        {"n", ""},  // null reads as a missing member does
        {"o", "{\"x\":[1,\"y\\\"\"]}"},
        {"a", "[]"},
        {"e", ""},
        {"neg", "-5"},
        {"Code", "1"},
        {"CODE", ""},
        {"missing", ""},
        {"a\0b"s, "nul"},
        {"a\0"s, ""},
        {"dup", "last"},
        {"\xE5\x90\x8D", "\xE5\x80\xBC"},
        {"", ""},
        {"z", "0"},
        {"zs", "-0"},
        {"nn", "[null]"},
        {"dn", ""},
        {"escaped", "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(value->MemberAsText(c.name), c.want) << c.name;
}

TEST(JsonValue, MembersOfValuesThatAreNoObjectAreEmpty) {
    for (const char* text : {"[{\"code\":0}]", "\"code\"", "0", "null", "<code>", ""}) {
        const auto value = JsonValue::Parse(text);
        ASSERT_TRUE(value.has_value()) << text;
        EXPECT_EQ(value->MemberAsText("code"), "") << text;
    }
    const JsonValue s = JsonValue::FromString("{\"code\":0}");
    EXPECT_TRUE(s.IsString());
    EXPECT_EQ(s.MemberAsText("code"), "");
    EXPECT_EQ(s.AsText(), "{\"code\":0}");
}

// What AsText writes reads back as the same value: an object sent as the text
// of a string member reads like the object itself.
TEST(JsonValue, RenderedTextReadsBack) {
    const char* texts[] = {
        "{\"info\":{\"k\":\"v\",\"n\":[1,2.5,-3e2,true,null]},\"x\":\"\"}",
        "{\"s\":\"line\\nbreak\\ttab\\u0000nul \\\"q\\\" \\\\ \\u4e2d\"}",
        "[{\"a\":[{\"b\":[]}]},\"\\r\\n\"]",
    };
    for (const char* text : texts) {
        const auto first = JsonValue::Parse(text);
        ASSERT_TRUE(first.has_value()) << text;
        const auto again = JsonValue::Parse(first->AsText());
        ASSERT_TRUE(again.has_value()) << first->AsText();
        EXPECT_EQ(again->AsText(), first->AsText());
    }
    const auto outer = JsonValue::Parse(
        "{\"result\":\"{\\\"info\\\":{\\\"port\\\":1883,\\\"t\\\":\\\"a\\\\nb\\\"}}\"}");
    ASSERT_TRUE(outer.has_value());
    const auto result = JsonValue::Parse(outer->MemberAsText("result"));
    ASSERT_TRUE(result.has_value());
    const auto info = JsonValue::Parse(result->MemberAsText("info"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->MemberAsText("port"), "1883");
    EXPECT_EQ(info->MemberAsText("t"), "a\nb");
}

TEST(JsonValue, DeepNestingNeitherCrashesNorRecurses) {
    constexpr std::size_t kDepth = 1000000;
    EXPECT_FALSE(JsonValue::Parse(std::string(kDepth, '[')).has_value());

    const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
    auto value = JsonValue::Parse(arrays);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->AsText(), arrays);

    std::string objects;
    for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
    objects += "1";
    objects.append(kDepth, '}');
    value = JsonValue::Parse("{\"sourcetopic\":" + objects + "}");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->MemberAsText("sourcetopic"), objects);
}

TEST(JsonValue, HugeStringsAndArrays) {
    const std::string big(16 << 20, 'x');
    auto value = JsonValue::Parse("{\"s\":\"" + big + "\"}");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->MemberAsText("s"), big);

    std::string list = "[";
    for (int i = 0; i < 200000; ++i) list += i ? ",\"\\u4e2d\"" : "0";
    list += "]";
    value = JsonValue::Parse(list);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->AsText().size(), 1 + 1 + 199999 * 6 + 1);
}

TEST(JsonValue, MovedFromValueIsEmpty) {
    auto value = JsonValue::Parse("{\"a\":1}");
    ASSERT_TRUE(value.has_value());
    JsonValue taken = std::move(*value);
    EXPECT_TRUE(taken.IsObject());
    EXPECT_FALSE(value->IsObject());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(value->AsText(), "");
    EXPECT_EQ(value->MemberAsText("a"), "");
}

// In the code page, a trail byte may be a reverse solidus or a bracket: such a
// byte belongs to its character and neither escapes nor closes anything.
TEST(JsonParseAnsi, ReadsByTheCodePagesCharacters) {
    const struct {
        std::string in;
        Read read;
        std::string ansi;  // AsAnsi
    } cases[] = {
        {"\"\x81\\\"", Read::kString, "\x81\\"},       // 0x81 0x5C is one character
        {"\"\x81\\\\\"", Read::kNothing, ""},          // ... so \" is left open
        {"[\"\x81]\"]", Read::kOther, "[\"\x81]\"]"},  // and 0x81 0x5D too
        {"{\"\xD6\xD0\":\"\xCE\xC4\"}", Read::kObject, "{\"\xD6\xD0\":\"\xCE\xC4\"}"},
        {"\"\\u4e2d\"", Read::kString, "\xD6\xD0"},   // escapes become code page text
        {"\"\\u0e01\"", Read::kString, "?"},          // one the code page lacks
        {"\"\xD6\"", Read::kString, "?"},             // a lead byte without its trail
        {"[\x81]", Read::kNothing, ""},               // outside strings, no character
        {"\x81{}", Read::kString, "\x81{}"},          // cannot begin a value
        {"\"\\ud83d\\ude00\"", Read::kString, "??"},  // no code page character: one "?" a unit
        {"{\"a\":\"q\\\"\\\\\"}", Read::kObject, "{\"a\":\"q\\\"\\\\\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + c.in);
        const auto value = JsonValue::ParseAnsi(c.in);
        if (c.read == Read::kNothing) {
            EXPECT_FALSE(value.has_value());
            continue;
        }
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->IsString(), c.read == Read::kString);
        EXPECT_EQ(value->IsObject(), c.read == Read::kObject);
        EXPECT_EQ(value->AsAnsi(), c.ansi);
    }
}

TEST(JsonParseAnsi, MembersInBothForms) {
    const auto value = JsonValue::ParseAnsi(
        "{\"\xD6\xD0\":\"\xCE\xC4\",\"o\":{\"k\":\"\x81\\\"},\"n\":null,\"\\u4e2d\":1}");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->MemberAsAnsi("\xE4\xB8\xAD"), "1");  // names are UTF-8
    EXPECT_EQ(value->MemberAsText("\xE4\xB8\xAD"), "1");
    EXPECT_EQ(value->MemberAsAnsi("o"), "{\"k\":\"\x81\\\"}");
    EXPECT_EQ(value->MemberAsText("o"), AnsiToUtf8("{\"k\":\"\x81\\\"}"));
    EXPECT_EQ(value->MemberAsAnsi("n"), "");
    EXPECT_EQ(value->MemberAsAnsi("\xD6\xD0"), "");  // an ANSI name is no UTF-8 name
}

TEST(ReadAnsiMembers, ReadsTheRequestsTwoMembersInOnePass) {
    const std::string own = "\xD6\xD0\xCE\xC4/unit";  // 中文/unit
    const struct {
        std::string in;
        bool object;
        std::string source;
        bool for_us;
    } cases[] = {
        {"{\"sourcetopic\":\"a/b\",\"destinationtopic\":\"\xD6\xD0\xCE\xC4/unit\"}", true, "a/b",
         true},
        {" {\"destinationtopic\":\"\\u4e2d\\u6587/unit\",\"sourcetopic\":[1,{}]} tail", true,
         "[1,{}]", true},
        {"{\"sourcetopic\":null,\"destinationtopic\":\"x\"}", true, "", false},
        {"{\"sourcetopic\":-0}", true, "0", false},
        {"{\"sourcetopic\":\"a\",\"sourcetopic\":\"b\",\"destinationtopic\":\"\xD6\xD0\xCE\xC4/"
         "unit\",\"destinationtopic\":\"y\"}",
         true, "b", false},
        {"{\"sourcetopic\":\"\x81\\\",\"destinationtopic\":1}", true, "\x81\\", false},
        {"{\"sourcetopic\":\"a\"", false, "", false},
        {"[{\"sourcetopic\":\"a\"}]", false, "", false},
        {"\"{\\\"sourcetopic\\\":\\\"a\\\"}\"", false, "", false},
        {"", false, "", false},
        {std::string("{\"sourcetopic\":\"a\"\0}", 20), false, "", false},  // ends at the NUL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + c.in);
        std::string source = "untouched";
        bool for_us = false;
        const std::string own_utf8 = AnsiToUtf8(own);
        const JsonMemberRead reads[] = {
            {.name = "sourcetopic", .text = &source},
            {.name = "destinationtopic", .equals = own_utf8, .equal = &for_us},
        };
        ASSERT_EQ(ReadAnsiMembers(c.in, reads), c.object);
        if (!c.object) continue;
        EXPECT_EQ(source, c.source);
        EXPECT_EQ(for_us, c.for_us);
    }
    // A missing member equals the empty text.
    bool empty_equal = false;
    const JsonMemberRead missing[] = {{.name = "d", .equals = "", .equal = &empty_equal}};
    EXPECT_TRUE(ReadAnsiMembers(std::string("{}"), missing));
    EXPECT_TRUE(empty_equal);
}

// Random texts of every construct, in the code page, long enough that their
// strings cross the reader's chunks many times, against the tree reader the
// one-pass reader replaced: the same verdicts, renderings and member texts,
// read from the code page and from UTF-8 alike.
class RandomJson {
public:
    explicit RandomJson(unsigned seed) : Rng(seed) {}

    std::string Document() {
        std::string out = "{";
        const int members = Pick(1, 6);
        for (int i = 0; i < members; ++i) {
            if (i) out += Pick(0, 1) ? "," : " ,\n";
            static const char* kNames[] = {"sourcetopic", "destinationtopic", "x",
                                           "source\\u0074opic"};
            out += std::string("\"") + kNames[Pick(0, 3)] + "\":";
            Value(out, 0);
        }
        out += "}";
        return out;
    }

private:
    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(Rng); }

    void Value(std::string& out, int depth) {
        switch (depth > 3 ? Pick(0, 3) : Pick(0, 6)) {
            case 0:
            case 1:
                String(out);
                break;
            case 2: {
                static const char* kScalars[] = {"null", "true",    "false", "-0",
                                                 "12",   "-3.5e-2", "1e308", "0.000001"};
                out += kScalars[Pick(0, 7)];
                break;
            }
            case 3: {
                const auto depth_of = static_cast<std::size_t>(Pick(1, 3000));
                out += std::string(depth_of, '[') + std::string(depth_of, ']');
                break;
            }
            case 4: {
                out += "[";
                const int n = Pick(0, 20000);
                for (int k = 0; k < n; ++k) out += k ? ",7" : "7";
                out += "]";
                break;
            }
            default: {
                out += depth % 2 ? "[" : "{";
                const int n = Pick(0, 4);
                for (int k = 0; k < n; ++k) {
                    if (k) out += ',';
                    if (depth % 2 == 0) {
                        String(out);
                        out += ':';
                    }
                    Value(out, depth + 1);
                }
                out += depth % 2 ? "]" : "}";
            }
        }
    }

    void String(std::string& out) {
        out += '"';
        const int pieces = Pick(0, 1) ? Pick(0, 8) : Pick(2000, 12000);
        for (int i = 0; i < pieces; ++i) {
            switch (Pick(0, 11)) {
                case 0:
                    out += "\\n";
                    break;
                case 1:
                    out += "\\\"\\\\\\/";
                    break;
                case 2:
                    out += "\\u4e2d";
                    break;
                case 3:
                    out += Pick(0, 1) ? "\\ud83d\\ude00" : "\\ud800";
                    break;
                case 4:
                    out += "\\u0000";
                    break;
                case 5:
                    out += "\x01\t";
                    break;
                case 6:  // a double-byte character, its trail maybe a reverse solidus
                    out += static_cast<char>(Pick(0x81, 0xFE));
                    out += Pick(0, 3) ? static_cast<char>(Pick(0x80, 0xFE)) : '\\';
                    break;
                case 7:  // a lead byte without a trail
                    out += static_cast<char>(Pick(0x81, 0xFE));
                    out += ' ';
                    break;
                case 8:
                    out += "\x80\xFF";
                    break;
                default:
                    out += std::string(static_cast<std::size_t>(Pick(1, 40)), 'a');
            }
        }
        out += '"';
    }

    std::mt19937 Rng;
};

void ExpectSameAsTree(const std::string& ansi) {
    using kvtq::reference::TreeValue;
    const std::string utf8 = AnsiToUtf8(ansi);
    const std::optional<TreeValue> tree = TreeValue::Parse(utf8);

    std::string source = "untouched";
    bool for_us = false;
    const std::string own = "corp-01/unit-0001";
    const JsonMemberRead reads[] = {
        {.name = "sourcetopic", .text = &source},
        {.name = "destinationtopic", .equals = own, .equal = &for_us},
    };
    const bool object = ReadAnsiMembers(ansi, reads);
    ASSERT_EQ(object, tree && tree->IsObject());
    if (object) {
        EXPECT_EQ(source, Utf8ToAnsi(tree->MemberAsText("sourcetopic")));
        EXPECT_EQ(for_us, tree->MemberAsText("destinationtopic") == own);
    }

    const auto from_ansi = JsonValue::ParseAnsi(ansi);
    const auto from_utf8 = JsonValue::Parse(utf8);
    ASSERT_EQ(from_ansi.has_value(), tree.has_value());
    ASSERT_EQ(from_utf8.has_value(), tree.has_value());
    if (!tree) return;
    const std::string rendered = tree->AsText();
    EXPECT_EQ(from_ansi->AsText(), rendered);
    EXPECT_EQ(from_ansi->AsAnsi(), Utf8ToAnsi(rendered));
    EXPECT_EQ(from_utf8->AsText(), rendered);
    EXPECT_EQ(from_utf8->AsAnsi(), Utf8ToAnsi(rendered));
    for (const char* name : {"sourcetopic", "x"}) {
        const std::string member = tree->MemberAsText(name);
        EXPECT_EQ(from_ansi->MemberAsText(name), member);
        EXPECT_EQ(from_ansi->MemberAsAnsi(name), Utf8ToAnsi(member));
        EXPECT_EQ(from_utf8->MemberAsText(name), member);
        EXPECT_EQ(from_utf8->MemberAsAnsi(name), Utf8ToAnsi(member));
    }
}

// The corners of the grammar where a reader of its own most easily parts from
// the tree reader: numbers at the edge of a double, and arrays and objects
// interleaved far deeper than a machine word of levels.
TEST(JsonValue, EdgesReadAsTheTreeReaderReadsThem) {
    std::vector<std::string> texts;
    for (const std::size_t digits : {19, 20, 21, 307, 308, 309, 310, 400}) {
        texts.push_back(std::string(digits, '9'));
        texts.push_back("-" + std::string(digits, '9'));
        texts.push_back("1" + std::string(digits - 1, '0') + ".5e1");
    }
    for (const char* number : {"18446744073709551615",
                               "18446744073709551616",
                               "-9223372036854775808",
                               "-9223372036854775809",
                               "4294967295",
                               "4294967296",
                               "-2147483648",
                               "-2147483649",
                               "1e308",
                               "1e309",
                               "1.5e308",
                               "10e308",
                               "0.1e309",
                               "0.1e310",
                               "9007199254740993.0e291",
                               "1e-400",
                               "1e-2147483648",
                               "1e+308",
                               "1E308",
                               "0e999999999",
                               "-0",
                               "-0.0",
                               "-",
                               "-a",
                               "1.e5",
                               "1e",
                               "1e+",
                               "01"}) {
        texts.emplace_back(number);
        texts.push_back("{\"sourcetopic\":" + std::string(number) + "}");
    }
    texts.push_back("0." + std::string(400, '0') + "1e700");
    texts.push_back("0." + std::string(400, '0') + "1e709");
    texts.push_back("1." + std::string(400, '3') + "e308");
    std::string alternating, crossed;
    for (int i = 0; i < 300; ++i) alternating += i % 2 ? "{\"k\":" : "[";
    alternating += "1";
    for (int i = 299; i >= 0; --i) alternating += i % 2 ? "}" : "]";
    texts.push_back(alternating);
    texts.push_back("{\"sourcetopic\":" + alternating + "}");
    for (int i = 0; i < 200; ++i) crossed += "[{\"k\":";
    crossed += "1";
    for (int i = 0; i < 200; ++i) crossed += "]}";
    texts.push_back(crossed);
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        ExpectSameAsTree(text);
    }
}

TEST(JsonValue, LongRandomTextsReadAsTheTreeReaderReadsThem) {
    RandomJson random(20260101);
    std::mt19937 cut(7);
    for (int i = 0; i < 24; ++i) {
        const std::string text = random.Document();
        SCOPED_TRACE(i);
        ExpectSameAsTree(text);
        // Cut off somewhere, or broken by a stray byte: mostly no value.
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size())(cut);
        ExpectSameAsTree(text.substr(0, at));
        std::string broken = text;
        if (at < broken.size()) broken[at] = "\"\\]}\x81,"[at % 6];
        ExpectSameAsTree(broken);
    }
}

TEST(AppendJsonString, StandardEscapingOfUtf8Text) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\b\f\n\r\t\x01\x1F\x7F", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7F\""},
        {"a\0b"s, "\"a\\u0000b\""},
        {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},  // 中文
        {"\xE4\xB9\x97\"\\", "\"\xE4\xB9\x97\\\"\\\\\""},              // 乗, then escapes
        {"\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xE2\x80\xA8\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        std::string out = "prefix:";
        AppendJsonString(out, c.in);
        EXPECT_EQ(out, "prefix:" + c.want) << c.in;
    }
}

}  // namespace
}  // namespace kvtq::platform
