#pragma once
// The registry held in memory: roots, keys and their typed values.
#include "platform/base/types.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace mvr::registry {

// Names ignore case: they compare as upper-cased UTF-16 code units, which also gives
// the order in which subkeys are enumerated.
char16_t FoldChar(char16_t c);
std::u16string Fold(std::u16string_view name);
bool SameName(std::u16string_view a, std::u16string_view b);

inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;
inline constexpr std::size_t kMaxDepth = 512; // keys below a root

// A name the file can carry: well-formed UTF-16 without control characters; a key name
// besides is 1 to 255 characters without a backslash.
bool IsValidKeyName(std::u16string_view name);
bool IsValidValueName(std::u16string_view name);

// Where something read from the file stands in it (an index into the file's tables of
// sections and value lines); kNowhere for what the file does not hold.
inline constexpr std::uint32_t kNowhere = UINT32_MAX;

struct Value {
    std::u16string name; // empty for the default value
    DWORD type = 0;
    std::vector<BYTE> data;
    std::uint32_t placed = kNowhere; // the last value line that set it
};

class Node {
public:
    using Children = std::map<std::u16string, std::unique_ptr<Node>>; // by folded name

    explicit Node(std::u16string name) : name_(std::move(name)) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // A deep copy; call Tree::Finish before enumerating it by index.
    std::unique_ptr<Node> Clone() const;

    const std::u16string& Name() const { return name_; }
    const Children& Subkeys() const { return children_; }
    std::size_t SubkeyCount() const { return children_.size(); }
    // In the order of Subkeys(); constant time once the tree is finished.
    const Node& SubkeyAt(std::size_t index) const;
    // In the order they were first set; DeleteValueLater leaves a gap here until Finish.
    const std::vector<Value>& Values() const { return values_; }

    Node* Subkey(std::u16string_view name) const;
    Node& SubkeyOrAdd(std::u16string_view name, bool* created = nullptr);
    bool RemoveSubkey(std::u16string_view name);

    const Value* FindValue(std::u16string_view name) const;
    // A new value goes last; a replaced one keeps its place (and its name's spelling).
    Value& SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data);
    bool DeleteValue(std::u16string_view name);
    // As DeleteValue, in constant time; Values() keeps a gap until Finish.
    bool DeleteValueLater(std::u16string_view name);

    void Clear();

    // The last section that names this key (since a [-key] line last removed it).
    std::uint32_t placed = kNowhere;

private:
    friend class Tree;
    void Finish();
    bool IsLive(std::size_t index) const;
    void CloseGaps();
    void Reindex();

    std::u16string name_;
    Children children_;
    std::vector<const Node*> ordered_; // children_ by index, when ordered_fresh_
    bool ordered_fresh_ = true;
    // Positions in values_, found by name without case and without a folded copy.
    struct NameHash {
        using is_transparent = void;
        const std::vector<Value>* values;
        std::size_t operator()(std::u16string_view name) const;
        std::size_t operator()(std::uint32_t i) const { return (*this)((*values)[i].name); }
    };
    struct NameEqual {
        using is_transparent = void;
        const std::vector<Value>* values;
        std::u16string_view Of(std::uint32_t i) const { return (*values)[i].name; }
        std::u16string_view Of(std::u16string_view name) const { return name; }
        template <class A, class B> bool operator()(const A& a, const B& b) const {
            return SameName(Of(a), Of(b));
        }
    };

    std::vector<Value> values_;
    std::unordered_set<std::uint32_t, NameHash, NameEqual> value_index_{0, NameHash{&values_},
                                                                        NameEqual{&values_}};
    std::size_t gaps_ = 0;
};

// The predefined roots, by their full names. Roots other than the two the calls serve
// are kept too, so that a Windows export read and written back loses nothing.
class Tree {
public:
    // "HKEY_LOCAL_MACHINE", or its short form "HKLM", and so on; empty for a name
    // that is not a root.
    static std::u16string CanonicalRoot(std::u16string_view name);

    Node* Root(std::u16string_view canonical) const;
    Node& RootOrAdd(std::u16string_view canonical);
    Node* Find(std::u16string_view root, std::span<const std::u16string> path) const;
    // The roots in the order they are written.
    std::vector<const Node*> Roots() const;

    Tree Clone() const;
    // Closes the gaps deleted values left and indexes subkeys for enumeration by index.
    void Finish();

private:
    std::map<std::u16string, std::unique_ptr<Node>> roots_;
};

} // namespace mvr::registry
