/*
 * Finds a tag repeated where it may not be, using a fixed table of repeating groups, each with its
 * count tag, its delimiter and its ascending member list. FindRepeatedTag walks the tags with a
 * stack of open groups, each remembering the tags seen in its current instance, while tags outside
 * any group go into one message-level set. A count tag opens its group. A tag that is no member of
 * the innermost group closes it and is then tried against the enclosing groups.
 */
#include "components/codec-fix/repeating_groups.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

namespace mvr::fix {
namespace {

// Members of each group, sorted; a nested group's count tag is a member of its parent.
constexpr int kMembers78[] = {79, 80, 467, 539, 661, 736, 756};
constexpr int kMembers136[] = {137, 138, 139, 891};
constexpr int kMembers146[] = {
    1,   15,  22,  38,  40,  44,  48,  54,  55,  60,  62,  63,  64,  65,  106, 107, 126,
    140, 152, 167, 192, 193, 200, 201, 202, 206, 207, 218, 220, 221, 222, 223, 224, 225,
    226, 227, 228, 229, 231, 232, 235, 236, 239, 240, 255, 303, 336, 348, 349, 350, 351,
    423, 453, 454, 460, 461, 468, 469, 470, 471, 472, 516, 537, 541, 543, 555, 581, 625,
    640, 660, 662, 663, 667, 691, 692, 696, 697, 698, 699, 701, 711, 735, 761, 762, 788,
    854, 864, 873, 874, 875, 876, 898, 913, 914, 915, 916, 917, 918, 919, 947};
constexpr int kMembers232[] = {233, 234};
// A tag may belong to several groups; here many members are shared with kMembers146, and each
// group is checked on its own.
constexpr int kMembers295[] = {22,  48,  55,  65,  106, 107, 167, 200, 201, 202, 206, 207, 223, 224,
                               225, 226, 227, 228, 231, 239, 240, 255, 348, 349, 350, 351, 454, 460,
                               461, 470, 471, 472, 541, 543, 555, 667, 691, 711, 762, 788, 864, 873,
                               874, 875, 876, 898, 913, 914, 915, 916, 917, 918, 919, 947};
constexpr int kMembers384[] = {372, 385};
constexpr int kMembers386[] = {336, 625};
constexpr int kMembers453[] = {447, 448, 452, 802, 2376};
constexpr int kMembers454[] = {455, 456};
constexpr int kMembers457[] = {458, 459};
constexpr int kMembers518[] = {519, 520, 521};
constexpr int kMembers539[] = {524, 525, 538, 804};
constexpr int kMembers552[] = {1,   11,  12,  13,  15,  18,  37,  40,  54,  58,  66,  70,  77,
                               78,  81,  118, 119, 120, 136, 155, 156, 157, 158, 159, 198, 230,
                               232, 237, 238, 336, 354, 355, 376, 377, 381, 453, 479, 483, 497,
                               518, 526, 528, 529, 575, 576, 578, 579, 581, 582, 591, 625, 660,
                               738, 752, 821, 825, 826, 920, 921, 922, 943, 1724};
constexpr int kMembers555[] = {248, 249, 250, 251, 252, 253, 254, 257, 539, 556, 564, 565, 566,
                               587, 588, 596, 597, 598, 599, 600, 601, 602, 603, 604, 607, 608,
                               609, 610, 611, 612, 613, 614, 615, 616, 617, 618, 619, 620, 621,
                               622, 623, 624, 637, 654, 676, 677, 678, 679, 680, 681, 683, 684,
                               686, 687, 690, 739, 740, 764, 942, 955, 956};
constexpr int kMembers576[] = {577};
constexpr int kMembers604[] = {605, 606};
constexpr int kMembers627[] = {628, 629, 630};
constexpr int kMembers683[] = {688, 689};
constexpr int kMembers711[] = {241, 242, 243, 244, 245, 246, 247, 256, 305, 306, 307, 308,
                               309, 310, 311, 312, 313, 315, 316, 317, 318, 362, 363, 364,
                               365, 435, 436, 457, 462, 463, 542, 592, 593, 594, 595, 763,
                               810, 877, 878, 879, 882, 883, 884, 885, 886, 887, 941};
constexpr int kMembers735[] = {695};
constexpr int kMembers753[] = {707, 708};
constexpr int kMembers756[] = {757, 758, 759, 806};
constexpr int kMembers768[] = {769, 770, 771};
constexpr int kMembers802[] = {523, 803};
constexpr int kMembers804[] = {545, 805};
constexpr int kMembers806[] = {760, 807};
constexpr int kMembers864[] = {865, 866, 867, 868};
constexpr int kMembers887[] = {888, 889};
constexpr int kMembers2593[] = {2594, 2595};
constexpr int kMembers2668[] = {2669, 2670};

// delimiter must also be listed in members, or Holds would close the group before the delimiter
// test could start a new instance.
struct RepeatingGroup {
    long count_tag;
    long delimiter;
    std::span<const int> members;

    // Binary search, so every member list must stay ascending.
    bool Holds(long tag) const {
        return std::binary_search(members.begin(), members.end(), static_cast<int>(tag));
    }
};

// Sorted by count tag.
constexpr RepeatingGroup kGroups[] = {
    {78, 79, kMembers78},    {136, 137, kMembers136},    {146, 55, kMembers146},
    {232, 233, kMembers232}, {295, 55, kMembers295},     {384, 372, kMembers384},
    {386, 336, kMembers386}, {453, 448, kMembers453},    {454, 455, kMembers454},
    {457, 458, kMembers457}, {518, 519, kMembers518},    {539, 524, kMembers539},
    {552, 54, kMembers552},  {555, 600, kMembers555},    {576, 577, kMembers576},
    {604, 605, kMembers604}, {627, 628, kMembers627},    {683, 688, kMembers683},
    {711, 311, kMembers711}, {735, 695, kMembers735},    {753, 707, kMembers753},
    {756, 757, kMembers756}, {768, 769, kMembers768},    {802, 523, kMembers802},
    {804, 545, kMembers804}, {806, 760, kMembers806},    {864, 865, kMembers864},
    {887, 888, kMembers887}, {2593, 2594, kMembers2593}, {2668, 2669, kMembers2668},
};

// Checked at compile time because the lower_bound in GroupOf depends on this order.
static_assert(std::ranges::is_sorted(kGroups, {}, &RepeatingGroup::count_tag));

// Returns null for a tag that opens no group. For example, 78 finds its entry, while 79 lands on
// the entry for 136, whose count tag differs, so the result is null.
const RepeatingGroup* GroupOf(long count_tag) {
    const auto* it = std::ranges::lower_bound(kGroups, count_tag, {}, &RepeatingGroup::count_tag);
    return it != std::end(kGroups) && it->count_tag == count_tag ? it : nullptr;
}

// A group in force: the tags seen in its current instance.
struct Frame {
    const RepeatingGroup* group;
    // Cleared when the delimiter comes again, so each instance starts with nothing seen.
    std::unordered_set<long> seen;
};

} // namespace

// Example: 453, 448, 447, 452, 448, 447 gives 0. 453 goes to the message-level set and opens its
// group; 448 clears that group's set; 447 and 452 are recorded; the second 448 clears again, so
// the second 447 is no repeat.
long FindRepeatedTag(std::span<const long> tags) {
    std::unordered_set<long> top;
    std::vector<Frame> open;
    for (const long tag : tags) {
        // Pops every open group the tag does not belong to, innermost first. A nested count tag is
        // a member of its parent, so the parent stays open. A popped group's seen set is
        // discarded, so re-entering that group starts afresh.
        while (!open.empty() && !open.back().group->Holds(tag))
            open.pop_back();
        // Clearing before the insert lets the delimiter itself be inserted again: 78, 79, 80, 79
        // passes, while 78, 79, 80, 80 returns 80.
        if (!open.empty() && tag == open.back().group->delimiter)
            open.back().seen.clear();
        // With no group open the tag goes to the message-level set, which persists across groups,
        // so a tag seen there before a group and again after it is a repeat.
        auto& seen = open.empty() ? top : open.back().seen;
        if (!seen.insert(tag).second)
            return tag;
        // The count tag is recorded in the enclosing set before its group opens, so the same count
        // tag twice at one level is caught.
        if (const RepeatingGroup* group = GroupOf(tag))
            open.push_back({group, {}});
    }
    // Reached when the walk ends without a repeat; an empty span comes here at once.
    return 0;
}

} // namespace mvr::fix
