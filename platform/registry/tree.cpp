#include "platform/registry/tree.h"

#include "platform/text/convert.h"

#include <algorithm>
#include <array>

namespace mvr::registry {
namespace {

struct RootName {
    std::u16string_view name;
    std::u16string_view short_name;
};

// Also the order in which the roots are written.
constexpr std::array<RootName, 5> kRoots{{
    {u"HKEY_LOCAL_MACHINE", u"HKLM"},
    {u"HKEY_CLASSES_ROOT", u"HKCR"},
    {u"HKEY_CURRENT_USER", u"HKCU"},
    {u"HKEY_USERS", u"HKU"},
    {u"HKEY_CURRENT_CONFIG", u"HKCC"},
}};

std::size_t RootRank(std::u16string_view name) {
    for (std::size_t i = 0; i < kRoots.size(); ++i)
        if (SameName(kRoots[i].name, name))
            return i;
    return kRoots.size();
}

bool HasControl(std::u16string_view name) {
    return std::any_of(name.begin(), name.end(), [](char16_t c) { return c < 0x20; });
}

} // namespace

char16_t FoldChar(char16_t c) {
    if (c >= u'a' && c <= u'z')
        return c - 0x20;
    if (c < 0xE0)
        return c;
    if (c <= 0xFE)
        return c == 0xF7 ? c : c - 0x20; // Latin-1 letters
    if (c == 0xFF)
        return 0x178;
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2)
        return c - 0x20; // Greek
    if (c >= 0x430 && c <= 0x44F)
        return c - 0x20; // Cyrillic
    if (c >= 0x450 && c <= 0x45F)
        return c - 0x50;
    return c;
}

std::u16string Fold(std::u16string_view name) {
    std::u16string out(name);
    std::transform(out.begin(), out.end(), out.begin(), FoldChar);
    return out;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return FoldChar(x) == FoldChar(y); });
}

bool IsValidKeyName(std::u16string_view name) {
    return !name.empty() && name.size() <= kMaxKeyNameLength &&
           name.find(u'\\') == std::u16string_view::npos && !HasControl(name) &&
           text::IsWellFormedUtf16(name);
}

bool IsValidValueName(std::u16string_view name) {
    return name.size() <= kMaxValueNameLength && !HasControl(name) && text::IsWellFormedUtf16(name);
}

Node* Node::Subkey(std::u16string_view name) const {
    auto it = children_.find(Fold(name));
    return it == children_.end() ? nullptr : it->second.get();
}

Node& Node::SubkeyOrAdd(std::u16string_view name, bool* created) {
    auto [it, inserted] = children_.try_emplace(Fold(name));
    if (inserted)
        it->second = std::make_unique<Node>(std::u16string(name));
    if (created)
        *created = inserted;
    return *it->second;
}

bool Node::RemoveSubkey(std::u16string_view name) {
    return children_.erase(Fold(name)) > 0;
}

const Value* Node::FindValue(std::u16string_view name) const {
    auto it = std::find_if(values_.begin(), values_.end(),
                           [&](const Value& v) { return SameName(v.name, name); });
    return it == values_.end() ? nullptr : &*it;
}

Value* Node::FindMutable(std::u16string_view name) {
    auto it = std::find_if(values_.begin(), values_.end(),
                           [&](const Value& v) { return SameName(v.name, name); });
    return it == values_.end() ? nullptr : &*it;
}

void Node::SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data) {
    if (Value* found = FindMutable(name)) {
        found->type = type;
        found->data = std::move(data);
        return;
    }
    values_.push_back(Value{std::u16string(name), type, std::move(data)});
}

bool Node::DeleteValue(std::u16string_view name) {
    return std::erase_if(values_, [&](const Value& v) { return SameName(v.name, name); }) > 0;
}

void Node::Clear() {
    children_.clear();
    values_.clear();
}

std::u16string Tree::CanonicalRoot(std::u16string_view name) {
    for (const auto& root : kRoots)
        if (SameName(root.name, name) || SameName(root.short_name, name))
            return std::u16string(root.name);
    // Other predefined keys (HKEY_PERFORMANCE_DATA...) are kept under their own name.
    if (name.size() > 5 && SameName(name.substr(0, 5), u"HKEY_") && IsValidKeyName(name))
        return Fold(name);
    return {};
}

Node* Tree::Root(std::u16string_view canonical) const {
    auto it = roots_.find(Fold(canonical));
    return it == roots_.end() ? nullptr : it->second.get();
}

Node& Tree::RootOrAdd(std::u16string_view canonical) {
    auto [it, inserted] = roots_.try_emplace(Fold(canonical));
    if (inserted)
        it->second = std::make_unique<Node>(std::u16string(canonical));
    return *it->second;
}

Node* Tree::Find(std::u16string_view root, std::span<const std::u16string> path) const {
    Node* node = Root(root);
    for (const auto& part : path) {
        if (!node)
            return nullptr;
        node = node->Subkey(part);
    }
    return node;
}

std::vector<const Node*> Tree::Roots() const {
    std::vector<const Node*> out;
    for (const auto& [folded, node] : roots_)
        out.push_back(node.get());
    std::stable_sort(out.begin(), out.end(), [](const Node* a, const Node* b) {
        return RootRank(a->Name()) < RootRank(b->Name());
    });
    return out;
}

} // namespace mvr::registry
