/*
 * Edits and clips sorted half-open ranges. Each function finds its place by binary search on the
 * range begins and then looks at the one range before it, since in a set without overlaps only
 * that one can begin earlier and still reach the position. The results rely on the set being
 * sorted and disjoint on entry. Inserting and erasing invalidate vector iterators, so work
 * continues from the iterator that insert returns.
 */
#include "core/common/range_set.h"

#include <algorithm>

namespace Core_Common {
namespace {

using iterator = range_set_t::iterator;
using const_iterator = range_set_t::const_iterator;

// The first range at or after from whose begin is >= key.
template <class It>
It first_at_or_after(It from, It last, std::uint64_t key) {
    return std::lower_bound(from, last, key, [](const range_t& r, std::uint64_t k) { return r.begin < k; });
}

// The range before it, or it itself when it is the first of the set.
template <class It>
It previous_or_first(It first, It it) {
    return it == first ? it : std::prev(it);
}

}  // namespace

void range_add(range_set_t& set, std::uint64_t begin, std::uint64_t end) {
    if (end <= begin) return;
    iterator i = first_at_or_after(set.begin(), set.end(), begin);
    iterator c;
    if (!set.empty()) {
        iterator candidate = previous_or_first(set.begin(), i);
        if (candidate->begin <= begin && begin <= candidate->end) {
            candidate->end = std::max(candidate->end, end);
            c = candidate;
        } else {
            // If i already begins at begin, two ranges share that begin for a moment, and the step
            // below folds them: {[0,2), [5,8)} plus 5..6 becomes [5,6), [5,8) and then [5,8)
            // again.
            c = set.insert(i, range_t{begin, end});
        }
    } else {
        c = set.insert(i, range_t{begin, end});
    }

    // Swallow the ranges the new one reaches, and one that touches its end.
    iterator j = first_at_or_after(std::next(c), set.end(), end);
    if (j != set.end() && j->begin == end) ++j;
    const range_t& l = *std::prev(j);
    // l is the last range about to be erased, or c itself, and may reach beyond end. Adding 5..20
    // to {[0,10), [20,30)} first stretches c to [0,20); l is [20,30), so c ends as [0,30).
    if (l.begin <= end && end <= l.end) c->end = std::max(c->end, l.end);
    set.erase(std::next(c), j);
}

void range_remove(range_set_t& set, std::uint64_t begin, std::uint64_t end) {
    if (end <= begin || set.empty()) return;
    iterator i = first_at_or_after(set.begin(), set.end(), begin);
    iterator start = i;
    iterator p = previous_or_first(set.begin(), i);
    if (p != set.end() && p->begin < begin && begin <= p->end) {
        // Split at begin; an empty second half is erased below.
        const range_t tail{begin, p->end};
        p->end = begin;
        start = set.insert(std::next(p), tail);
    }

    iterator j = first_at_or_after(start, set.end(), end);
    iterator q = previous_or_first(set.begin(), j);
    // The range that runs past end keeps its part from end on, and those between start and it go.
    // Removing 3..5 from {[0,10)} splits it into [0,3) and [3,10), then moves the second begin to
    // 5.
    if (q != set.end() && q->begin <= end && end < q->end) {
        q->begin = end;
        if (start < q) set.erase(start, q);
    } else {
        set.erase(start, j);
    }
}

void range_intersect(const range_set_t& set, std::uint64_t begin, std::uint64_t end, range_set_t& out) {
    if (end <= begin) return;
    out.clear();
    if (set.empty()) return;
    const_iterator i = first_at_or_after(set.begin(), set.end(), begin);
    const_iterator from = i;
    const_iterator p = previous_or_first(set.begin(), i);
    if (p != set.end() && p->begin <= begin && begin < p->end) {
        out.push_back(range_t{begin, std::min(p->end, end)});
        from = std::next(p);
    }
    const_iterator j = first_at_or_after(from, set.end(), end);
    out.insert(out.end(), from, j);
    const_iterator q = previous_or_first(set.begin(), j);
    // The last range was copied whole and is cut here. {[0,10), [20,30)} within 5..25 first gives
    // [5,10), [20,30) and then [5,10), [20,25).
    if (q != set.end() && q->begin < end && end <= q->end && !out.empty()) out.back().end = end;
}

}  // namespace Core_Common
