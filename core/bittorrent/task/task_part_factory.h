#pragma once
// The replaceable maker of one part of a BitTorrent task (its peer pool,
// tracker adapter, web seeds, P2SP client, torrent fetch): the class that
// implements the part installs a factory, tests install recording fakes, and
// with no factory installed the task goes without that part.
#include <boost/function.hpp>

#include <memory>
#include <utility>

namespace Core_BitTorrent {

class BitTorrentTask;

template <class Part>
class task_part_factory {
public:
    using factory_t = boost::function<std::unique_ptr<Part>(BitTorrentTask&)>;

    // Installs the maker of every task's part (an empty one: none).
    static void set_factory(factory_t factory) { slot() = std::move(factory); }
    static std::unique_ptr<Part> create(BitTorrentTask& task) { return slot() ? slot()(task) : nullptr; }

private:
    static factory_t& slot() {
        static factory_t factory;
        return factory;
    }
};

}  // namespace Core_BitTorrent
