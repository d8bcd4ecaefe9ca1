#pragma once
// The registry held in memory: roots, keys and their typed values.
#include "platform/com/types.h"

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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

struct Value {
    std::u16string name; // empty for the default value
    DWORD type = 0;
    std::vector<BYTE> data;
};

class Node {
public:
    using Children = std::map<std::u16string, std::unique_ptr<Node>>; // by folded name

    explicit Node(std::u16string name) : name_(std::move(name)) {}

    const std::u16string& Name() const { return name_; }
    const Children& Subkeys() const { return children_; }
    const std::vector<Value>& Values() const { return values_; }

    Node* Subkey(std::u16string_view name) const;
    Node& SubkeyOrAdd(std::u16string_view name, bool* created = nullptr);
    bool RemoveSubkey(std::u16string_view name);

    const Value* FindValue(std::u16string_view name) const;
    // A new value goes last; a replaced one keeps its place.
    void SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data);
    bool DeleteValue(std::u16string_view name);

    void Clear();

private:
    Value* FindMutable(std::u16string_view name);

    std::u16string name_;
    Children children_;
    std::vector<Value> values_;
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

private:
    std::map<std::u16string, std::unique_ptr<Node>> roots_;
};

} // namespace mvr::registry
