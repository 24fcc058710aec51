/*
 * Turns a stored order of file indexes into engine priorities, so that one wanted file is fetched
 * ahead of the others. load_xml and save_xml carry the switch and the order to and from the task's
 * element. apply takes the current files from the owner, lets make_ranges check the order and
 * build the ranges, and passes them on. Loading does not compare the order with the files, so a
 * list that does not fit is found out in make_ranges.
 */
#include "core/taskmanage/file_order_manager.h"

#include "core/common/string_utils.h"
#include "core/common/xml_node.h"
#include "core/taskmanage/task_bit_torrent.h"

#include <limits>

namespace Core_TaskManage {

using Core_BitTorrent::file_priority_range_t;
using Core_BitTorrent::task_file_t;

namespace {

constexpr std::int32_t priority_skip = -1;

}  // namespace

void FileOrderManager::load_xml(const Core_Common::xml_node_t& node) {
    node.get_attribute_bool(L"FileOrder", enabled);
    std::string list;
    if (!node.get_attribute_ansi(L"FileOrderList", list)) return;
    std::vector<std::string> pieces;
    Core_Common::split(list, ",", pieces);
    for (const std::string& piece : pieces) {
        int index = 0;
        // A negative index names no file; it would only wrap to a huge one.
        if (Core_Common::try_parse_int(piece, index) && index >= 0) order.push_back(static_cast<std::uint32_t>(index));
    }
}

void FileOrderManager::save_xml(Core_Common::xml_node_t& node) const {
    if (enabled) node.set_attribute_bool(L"FileOrder", true);
    if (order.empty()) return;
    std::vector<std::string> pieces;
    pieces.reserve(order.size());
    for (std::uint32_t index : order) pieces.push_back(std::to_string(index));
    node.set_attribute_ansi(L"FileOrderList", Core_Common::join(pieces, ","));
}

bool FileOrderManager::make_ranges(const std::vector<task_file_t>& files, const std::vector<std::uint32_t>& order,
                                   std::vector<file_priority_range_t>& ranges) {
    ranges.clear();
    if (files.empty() || order.size() != files.size()) return false;
    std::vector<bool> seen(files.size(), false);
    for (std::uint32_t index : order) {
        // With the sizes already equal, refusing foreign and repeated indexes proves that each
        // file is named once. For three files, 2,0,2 fails at the second 2.
        if (index >= files.size() || seen[index]) return false;
        seen[index] = true;
    }
    // The largest value stands for no pending file. It matches no index in the loops below, so the
    // remaining wanted files then form runs at priority 0.
    std::uint32_t pending = std::numeric_limits<std::uint32_t>::max();
    for (std::uint32_t index : order) {
        if (files[index].progress_permille < 1000 && files[index].priority != priority_skip) {
            pending = index;
            break;
        }
    }
    if (pending != std::numeric_limits<std::uint32_t>::max()) ranges.push_back({pending, pending + 1, 1});
    const auto count = static_cast<std::uint32_t>(files.size());
    for (std::uint32_t i = 0; i < count;) {
        if (i == pending || files[i].priority == priority_skip) {
            ++i;
            continue;
        }
        // The end of a range is exclusive. With five files, file 2 pending and file 3 skipped, the
        // ranges are {2,3,1}, {0,2,0} and {4,5,0}.
        std::uint32_t end = i + 1;
        while (end < count && end != pending && files[end].priority != priority_skip) ++end;
        ranges.push_back({i, end, 0});
        i = end;
    }
    return true;
}

void FileOrderManager::apply() {
    if (owner_ == nullptr || !enabled || !owner_->has_metadata()) return;
    std::vector<task_file_t> files;
    owner_->get_file_list(files);
    std::vector<file_priority_range_t> ranges;
    // An order that does not fit leaves the engine's priorities as they were.
    if (!make_ranges(files, order, ranges)) return;
    owner_->set_file_priorities(ranges);
}

}  // namespace Core_TaskManage
