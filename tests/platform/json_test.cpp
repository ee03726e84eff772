#include "platform/json.h"

#include <gtest/gtest.h>

#include <string>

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
        {"-0", Read::kOther, "-0"},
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
        "\"a\\u0000b\":\"nul\",\"dup\":1,\"dup\":\"last\",\"\xE5\x90\x8D\":\"\xE5\x80\xBC\"}");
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
        {"n", "null"},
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
