/*
 * Holds the registry's keys in memory as a Tree of roots, each a Node. A Node keeps its subkeys in
 * a map keyed by the case-folded name, and its values in a vector in the order they were set,
 * found through a hash index of their positions. FoldChar drives name comparison, hashing and map
 * keys alike, so all of these ignore case in the same way. DeleteValueLater leaves gaps in the
 * value vector until CloseGaps removes them. Finish closes those gaps and rebuilds the ordered_
 * cache that SubkeyAt reads, all the way down the tree.
 */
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

// Gives the position in kRoots, or kRoots.size() for any other root, so other roots sort after the
// listed ones.
std::size_t RootRank(std::u16string_view name) {
    for (std::size_t i = 0; i < kRoots.size(); ++i)
        if (SameName(kRoots[i].name, name))
            return i;
    return kRoots.size();
}

// Any UTF-16 unit below 0x20 counts as a control character.
bool HasControl(std::u16string_view name) {
    return std::any_of(name.begin(), name.end(), [](char16_t c) { return c < 0x20; });
}

} // namespace

// Maps lower-case letters in a few ranges to upper case by fixed offsets, one unit to one unit, so
// folding never changes a name's length. Characters outside these ranges compare exactly. Example:
// 0x451 becomes 0x401, and 'a' (0x61) becomes 'A' (0x41).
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

// Map keys built from this make two spellings that differ only in case into one key.
std::u16string Fold(std::u16string_view name) {
    std::u16string out(name);
    std::transform(out.begin(), out.end(), out.begin(), FoldChar);
    return out;
}

// Lengths are compared first; since FoldChar maps one unit to one unit, names of different lengths
// never match.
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

// Unlike a key name, a value name may be empty and may hold a backslash.
bool IsValidValueName(std::u16string_view name) {
    return name.size() <= kMaxValueNameLength && !HasControl(name) && text::IsWellFormedUtf16(name);
}

// The source map is already in folded order, so each child goes in at the end with a hint. The
// copy's ordered_ is empty, so it counts as fresh only when there are no children; until Finish
// rebuilds it, SubkeyAt walks the map. Only live values are copied, which lets Reindex start
// without gaps. placed is copied too.
std::unique_ptr<Node> Node::Clone() const {
    auto copy = std::make_unique<Node>(name_);
    copy->placed = placed;
    for (const auto& [folded, child] : children_)
        copy->children_.emplace_hint(copy->children_.end(), folded, child->Clone());
    copy->ordered_fresh_ = children_.empty();
    for (std::size_t i = 0; i < values_.size(); ++i)
        if (IsLive(i))
            copy->values_.push_back(values_[i]);
    copy->Reindex();
    return copy;
}

// Without a fresh ordered_, the map is walked from its start, which takes index steps.
const Node& Node::SubkeyAt(std::size_t index) const {
    if (ordered_fresh_)
        return *ordered_[index];
    return *std::next(children_.begin(), static_cast<std::ptrdiff_t>(index))->second;
}

Node* Node::Subkey(std::u16string_view name) const {
    auto it = children_.find(Fold(name));
    return it == children_.end() ? nullptr : it->second.get();
}

// The hinted try_emplace returns only an iterator, so an insertion shows up as a change in the
// map's size. An existing key keeps the spelling it was first added with.
Node& Node::SubkeyOrAdd(std::u16string_view name, bool* created) {
    // Files list keys in order, so most new keys go last.
    std::size_t before = children_.size();
    auto it = children_.try_emplace(children_.end(), Fold(name));
    bool inserted = children_.size() != before;
    if (inserted) {
        it->second = std::make_unique<Node>(std::u16string(name));
        ordered_fresh_ = false;
    }
    if (created)
        *created = inserted;
    return *it->second;
}

bool Node::RemoveSubkey(std::u16string_view name) {
    if (children_.erase(Fold(name)) == 0)
        return false;
    ordered_fresh_ = false;
    return true;
}

// Hashing the folded units makes names that differ only in case hash alike.
std::size_t Node::NameHash::operator()(std::u16string_view name) const {
    std::size_t hash = 14695981039346656037ULL; // FNV-1a over the folded units
    for (char16_t c : name) {
        hash ^= FoldChar(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

const Value* Node::FindValue(std::u16string_view name) const {
    auto it = value_index_.find(name);
    return it == value_index_.end() ? nullptr : &values_[*it];
}

// An existing value is changed where it stands, keeping its position in values_ and its placed
// field. A new one is appended and indexed by its position.
Value& Node::SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data) {
    if (auto it = value_index_.find(name); it != value_index_.end()) {
        Value& found = values_[*it];
        found.type = type;
        found.data = std::move(data);
        return found;
    }
    values_.push_back(Value{std::u16string(name), type, std::move(data)});
    value_index_.insert(static_cast<std::uint32_t>(values_.size() - 1));
    return values_.back();
}

// The entry stays in values_, so the positions stored in value_index_ for the other values remain
// right. It loses its placed position and counts as a gap until CloseGaps.
bool Node::DeleteValueLater(std::u16string_view name) {
    auto it = value_index_.find(name);
    if (it == value_index_.end())
        return false;
    values_[*it].placed = kNowhere;
    value_index_.erase(it);
    ++gaps_;
    return true;
}

bool Node::DeleteValue(std::u16string_view name) {
    if (!DeleteValueLater(name))
        return false;
    CloseGaps();
    return true;
}

void Node::Clear() {
    children_.clear();
    ordered_.clear();
    ordered_fresh_ = true;
    values_.clear();
    value_index_.clear();
    gaps_ = 0;
    placed = kNowhere;
}

// Rebuilds the index from values_, which holds no gaps.
void Node::Reindex() {
    value_index_.clear();
    value_index_.reserve(values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i)
        value_index_.insert(static_cast<std::uint32_t>(i));
    gaps_ = 0;
}

// A value deleted and set again leaves its old entry behind: the index names the new one.
bool Node::IsLive(std::size_t i) const {
    // With no gaps, every entry is indexed, so the lookup is skipped.
    if (gaps_ == 0)
        return true;
    auto it = value_index_.find(std::u16string_view(values_[i].name));
    return it != value_index_.end() && *it == i;
}

// Compacts values_, keeping the live entries in order, then renumbers the index.
void Node::CloseGaps() {
    if (gaps_ == 0)
        return;
    std::vector<Value> live;
    live.reserve(values_.size() - gaps_);
    for (std::size_t i = 0; i < values_.size(); ++i)
        if (IsLive(i))
            live.push_back(std::move(values_[i]));
    values_ = std::move(live);
    Reindex();
}

// Closes value gaps and rebuilds ordered_ where the children changed, then does the same for every
// node below.
void Node::Finish() {
    CloseGaps();
    if (!ordered_fresh_) {
        ordered_.clear();
        ordered_.reserve(children_.size());
        for (const auto& [folded, child] : children_)
            ordered_.push_back(child.get());
        ordered_fresh_ = true;
    }
    for (const auto& [folded, child] : children_)
        child->Finish();
}

// Example: "hklm" and "HKEY_LOCAL_MACHINE" both give "HKEY_LOCAL_MACHINE". Another valid HKEY_
// name is returned folded, and any other name gives {}.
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

// A new root keeps the spelling passed in as its name, while its map key is folded.
Node& Tree::RootOrAdd(std::u16string_view canonical) {
    auto [it, inserted] = roots_.try_emplace(Fold(canonical));
    if (inserted)
        it->second = std::make_unique<Node>(std::u16string(canonical));
    return *it->second;
}

// An empty path returns the root itself; a missing part anywhere gives nullptr.
Node* Tree::Find(std::u16string_view root, std::span<const std::u16string> path) const {
    Node* node = Root(root);
    for (const auto& part : path) {
        if (!node)
            return nullptr;
        node = node->Subkey(part);
    }
    return node;
}

Tree Tree::Clone() const {
    Tree copy;
    for (const auto& [folded, node] : roots_)
        copy.roots_.emplace(folded, node->Clone());
    return copy;
}

void Tree::Finish() {
    for (const auto& [folded, node] : roots_)
        node->Finish();
}

// stable_sort keeps roots of equal rank, which are the ones outside kRoots, in the map's folded
// order.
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
