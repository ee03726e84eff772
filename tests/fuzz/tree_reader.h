// The tree reader the library's JSON reading used to be built on (a node tree
// over RapidJSON's event reader), kept as the reference that the library's
// one-pass reader must agree with, on its UTF-8 texts: null members read as
// the empty text and the integer -0 as 0, as the library reads them.
//
// Header-only, for the fuzz targets and the tests; nothing of the library
// uses it.
#pragma once

#include <rapidjson/reader.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kvtq::reference {

class TreeValue {
public:
    static std::optional<TreeValue> Parse(std::string_view text);
    static TreeValue FromString(std::string_view text);
    std::string MemberAsText(std::string_view name) const;
    std::string AsText() const;
    bool IsObject() const noexcept;
    bool IsString() const noexcept;

    TreeValue(TreeValue&&) noexcept = default;
    TreeValue& operator=(TreeValue&&) noexcept = default;
    ~TreeValue() = default;

    struct Impl;

private:
    explicit TreeValue(std::unique_ptr<Impl> impl) : Tree(std::move(impl)) {}
    std::unique_ptr<Impl> Tree;
};

}  // namespace kvtq::reference

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace kvtq::reference {
// The reader's stack allocator; it only selects the stack below.
struct TreeStackAllocator : rapidjson::CrtAllocator {};
}  // namespace kvtq::reference

// RapidJSON 1.1.0's stack starts as null pointers and adds to them on its
// first push, which is undefined behaviour. The reader's stack (the open
// arrays and objects of the iterative parse) is this one instead.
template <>
class rapidjson::internal::Stack<kvtq::reference::TreeStackAllocator> {
public:
    Stack(kvtq::reference::TreeStackAllocator*, std::size_t capacity)
        : Bytes(std::max<std::size_t>(capacity, 64)) {}
    void Clear() { Size = 0; }
    template <typename T>
    T* Push(std::size_t count = 1) {
        const std::size_t need = Size + sizeof(T) * count;
        if (need > Bytes.size()) Bytes.resize(std::max(need, Bytes.size() * 2));
        T* top = reinterpret_cast<T*>(Bytes.data() + Size);
        Size = need;
        return top;
    }
    template <typename T>
    T* Pop(std::size_t count) {
        Size -= sizeof(T) * count;
        return reinterpret_cast<T*>(Bytes.data() + Size);
    }
    template <typename T>
    T* Top() {
        return reinterpret_cast<T*>(Bytes.data() + Size - sizeof(T));
    }

private:
    std::vector<char> Bytes;
    std::size_t Size = 0;
};

namespace kvtq::reference {

// The parsed value is one flat array of nodes in document order, so that no
// part of building, rendering or freeing it recurses: a payload of a million
// '[' costs memory in proportion to its length and nothing of the stack.
struct TreeValue::Impl {
    enum class Kind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };
    struct Node {
        Kind kind;
        std::uint32_t name_off = 0, name_len = 0;  // member name, for members of an object
        // Numbers and strings: their text in `chars`. Arrays and objects:
        // `off` is one past the last node of the subtree.
        std::uint32_t off = 0, len = 0;
    };

    // Parsed in place: names and texts point into the copy of the input.
    std::string chars;
    std::vector<Node> nodes;  // nodes[0] is the value itself

    std::size_t SubtreeEnd(std::size_t i) const {
        const Node& n = nodes[i];
        return (n.kind == Kind::kArray || n.kind == Kind::kObject) ? n.off : i + 1;
    }
    std::string_view Text(const Node& n) const { return {chars.data() + n.off, n.len}; }
    std::string_view Name(const Node& n) const { return {chars.data() + n.name_off, n.name_len}; }
    std::string Render(std::size_t root) const;
};

namespace tree_detail {

using Impl = TreeValue::Impl;
using Kind = Impl::Kind;

// Texts must fit the 32-bit offsets of the nodes (and RapidJSON's lengths).
inline constexpr std::size_t kMaxText = std::numeric_limits<std::uint32_t>::max() - 1;

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline bool CanBeginValue(char c) {
    switch (c) {
        case '{':
        case '[':
        case '"':
        case '-':
        case 't':
        case 'f':
        case 'n':
        case 'T':
        case 'F':
        case 'N':
            return true;
        default:
            return c >= '0' && c <= '9';
    }
}

inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of "\uXXXX" at text[i], or -1 when it is not one.
inline long EscapedUnit(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int d = HexDigit(text[k]);
        if (d < 0) return -1;
        unit = unit * 16 + d;
    }
    return unit;
}

// RapidJSON's SSE2 scan reads whole aligned 16-byte blocks, up to 15 bytes
// past the terminating NUL: those must lie inside the text's allocation.
inline constexpr std::size_t kScanPadding = 16;

// True when none of the eight bytes at p is a quotation mark, a reverse
// solidus or a control character: the bytes PrepareForParse passes over.
inline bool EightPlainBytes(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    const std::uint64_t quote = v ^ (kOnes * '"'), backslash = v ^ (kOnes * '\\');
    const std::uint64_t hits =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((v - kOnes * 0x20) & ~v);
    return (hits & kHigh) == 0;
}

// Copies the text for the in-place parse, turning two forms inside strings
// that RapidJSON refuses into escapes it reads:
// - raw control characters: AsText writes them so (a line break stays a line
//   break), and what AsText writes must read back as the same value;
// - a surrogate escape without its partner: a UTF-16 unit that no code page
//   has, so it reads as "?" (as the code-page conversion would make of it)
//   rather than making the whole text unreadable.
inline std::string PrepareForParse(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + kScanPadding);
    bool in_string = false;
    std::size_t from = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Long runs of ordinary bytes (a large string member) go eight at a time.
        if (i + 8 <= text.size() && EightPlainBytes(text.data() + i)) {
            i += 8;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            in_string = !in_string;
        } else if (in_string && c == '\\') {
            const long unit = EscapedUnit(text, i);
            if (unit < 0xD800 || unit > 0xDFFF) {
                i += 2;  // the escaped character, whatever it is
                continue;
            }
            const long next = EscapedUnit(text, i + 6);
            if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                i += 12;
                continue;
            }
            out.append(text, from, i - from);
            out += "\\u003F";
            i += 6;
            from = i;
            continue;
        } else if (in_string && c < 0x20) {
            out.append(text, from, i - from);
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            from = i + 1;
        }
        ++i;
    }
    if (from < text.size()) out.append(text, from);
    out.reserve(out.size() + kScanPadding);  // also after the escapes have grown it
    return out;
}

// RapidJSON's SAX events -> nodes. Numbers arrive as their written text.
class TreeBuilder {
public:
    explicit TreeBuilder(Impl& impl) : Tree(impl) {}

    bool Null() { return Add(Kind::kNull); }
    bool Bool(bool b) { return Add(b ? Kind::kTrue : Kind::kFalse); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Add(Kind::kNumber, s, n); }
    bool String(const char* s, rapidjson::SizeType n, bool) { return Add(Kind::kString, s, n); }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        KeyOff = Offset(s);
        KeyLen = n;
        return true;
    }
    bool StartObject() { return Open(Kind::kObject); }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray() { return Open(Kind::kArray); }
    bool EndArray(rapidjson::SizeType) { return Close(); }
    // Not raised while numbers are read as text.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(std::int64_t) { return false; }
    bool Uint64(std::uint64_t) { return false; }
    bool Double(double) { return false; }

private:
    std::uint32_t Offset(const char* s) const {
        return static_cast<std::uint32_t>(s - Tree.chars.data());
    }
    bool Add(Kind kind, const char* s = nullptr, rapidjson::SizeType n = 0) {
        Impl::Node node{kind};
        if (!OpenNodes.empty() && Tree.nodes[OpenNodes.back()].kind == Kind::kObject) {
            node.name_off = KeyOff;
            node.name_len = KeyLen;
        }
        if (s != nullptr) {
            node.off = Offset(s);
            node.len = n;
        }
        Tree.nodes.push_back(node);
        return true;
    }
    bool Open(Kind kind) {
        Add(kind);
        OpenNodes.push_back(Tree.nodes.size() - 1);
        return true;
    }
    bool Close() {
        Tree.nodes[OpenNodes.back()].off = static_cast<std::uint32_t>(Tree.nodes.size());
        OpenNodes.pop_back();
        return true;
    }

    Impl& Tree;
    std::vector<std::size_t> OpenNodes;  // arrays and objects not yet closed
    std::uint32_t KeyOff = 0, KeyLen = 0;
};

// Only the quotation mark, the backslash and NUL are escaped.
inline void AppendRendered(std::string& out, std::string_view text) {
    out += '"';
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '"' && c != '\\' && c != '\0') continue;
        out.append(text, from, i - from);
        out += c == '\0' ? std::string_view("\\u0000") : c == '"' ? "\\\"" : "\\\\";
        from = i + 1;
    }
    out.append(text, from);
    out += '"';
}

inline std::unique_ptr<Impl> StringImpl(std::string_view text) {
    auto impl = std::make_unique<Impl>();
    impl->chars.assign(text);
    impl->nodes.push_back({Kind::kString, 0, 0, 0, static_cast<std::uint32_t>(text.size())});
    return impl;
}

}  // namespace tree_detail

using namespace tree_detail;

inline std::string TreeValue::Impl::Render(std::size_t root) const {
    struct Open {
        std::size_t end;
        bool object;
    };
    std::vector<Open> open;
    std::string out;
    bool comma = false;
    const std::size_t stop = SubtreeEnd(root);
    for (std::size_t i = root; i < stop; ++i) {
        while (!open.empty() && open.back().end == i) {
            out += open.back().object ? '}' : ']';
            open.pop_back();
            comma = true;
        }
        if (comma) out += ',';
        const Node& n = nodes[i];
        if (!open.empty() && open.back().object) {
            AppendRendered(out, Name(n));
            out += ':';
        }
        comma = true;
        switch (n.kind) {
            case Kind::kNull:
                out += "null";
                break;
            case Kind::kFalse:
                out += "false";
                break;
            case Kind::kTrue:
                out += "true";
                break;
            case Kind::kNumber:
                // Integers in decimal: -0 is 0.
                out += Text(n) == "-0" ? std::string_view("0") : Text(n);
                break;
            case Kind::kString:
                AppendRendered(out, Text(n));
                break;
            case Kind::kArray:
            case Kind::kObject:
                out += n.kind == Kind::kObject ? '{' : '[';
                open.push_back({n.off, n.kind == Kind::kObject});
                comma = false;
                break;
        }
    }
    while (!open.empty()) {
        out += open.back().object ? '}' : ']';
        open.pop_back();
    }
    return out;
}

inline std::optional<TreeValue> TreeValue::Parse(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    std::size_t first = 0;
    while (first < text.size() && IsBlank(text[first])) ++first;
    if (text.size() > kMaxText) return std::nullopt;
    if (first == text.size() || !CanBeginValue(text[first])) {
        std::size_t len = text.size();
        while (len > 0 && IsBlank(text[len - 1])) --len;
        return TreeValue(StringImpl(text.substr(0, len)));
    }

    auto impl = std::make_unique<Impl>();
    impl->chars = PrepareForParse(text);
    if (impl->chars.size() > kMaxText) return std::nullopt;
    TreeBuilder builder(*impl);
    rapidjson::InsituStringStream stream(impl->chars.data());
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, TreeStackAllocator> reader;
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                                rapidjson::kParseStopWhenDoneFlag |
                                rapidjson::kParseNumbersAsStringsFlag;
    if (reader.Parse<kFlags>(stream, builder).IsError() || impl->nodes.empty()) return std::nullopt;
    return TreeValue(std::move(impl));
}

inline TreeValue TreeValue::FromString(std::string_view text) {
    if (text.size() > kMaxText) throw std::length_error("text too long for a JSON value");
    return TreeValue(StringImpl(text));
}

inline std::string TreeValue::MemberAsText(std::string_view name) const {
    if (!IsObject()) return {};
    // The last of several members of one name counts, as it would overwrite
    // the earlier ones in a map.
    std::size_t found = 0;
    const std::size_t end = Tree->SubtreeEnd(0);
    for (std::size_t i = 1; i < end; i = Tree->SubtreeEnd(i))
        if (Tree->Name(Tree->nodes[i]) == name) found = i;
    if (found == 0) return {};
    const TreeValue::Impl::Node& n = Tree->nodes[found];
    if (n.kind == Kind::kNull) return {};  // null reads as the empty text
    if (n.kind == Kind::kString) return std::string(Tree->Text(n));
    return Tree->Render(found);
}

inline std::string TreeValue::AsText() const {
    if (!Tree) return {};
    if (IsString()) return std::string(Tree->Text(Tree->nodes[0]));
    return Tree->Render(0);
}

inline bool TreeValue::IsObject() const noexcept {
    return Tree && Tree->nodes[0].kind == Kind::kObject;
}

inline bool TreeValue::IsString() const noexcept {
    return Tree && Tree->nodes[0].kind == Kind::kString;
}

}  // namespace kvtq::reference
