#pragma once
// A task as the file layout and the storage thread see it: its two flags,
// an info hash, a real event log, and a record of what it was told.
#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/storage/storage_callback.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qv_test {

class FakeStorageTask : public Core_BitTorrent::StorageCallback {
public:
    struct block_read_t {
        std::int32_t piece;
        std::uint32_t begin;
        std::uint32_t length;
        bool has_data;
        std::string bytes;
    };

    const bool* file_encrypted_flag() const override { return &file_encrypted; }
    bool simple_file_name() const override { return simple; }
    const Core_Common::sha1_hash_t& info_hash() const override { return hash; }
    Core_BitTorrent::TaskEventLog& event_log() override { return log; }
    void on_file_info_changed() override { ++info_changed; }
    void on_writes_done() override { ++writes_done; }
    void on_file_error(const Core_BitTorrent::disk_fault_t& fault) override { faults.push_back(fault); }
    void on_block_read(std::int32_t piece, std::uint32_t begin, std::uint32_t length,
                       const boost::shared_ptr<Core_Common::vector_buffer>& data) override {
        std::lock_guard<std::mutex> guard(lock);
        blocks.push_back({piece, begin, length, data != nullptr,
                          data ? std::string(data->begin(), data->end()) : std::string()});
    }

    // Codes of the events logged so far, in order.
    std::vector<int> event_codes() const {
        std::vector<int> codes;
        for (const auto& e : log.events()) codes.push_back(e.code);
        return codes;
    }
    // Texts of the events with that code.
    std::vector<std::wstring> event_texts(int code) const {
        std::vector<std::wstring> texts;
        for (const auto& e : log.events()) {
            if (e.code == code) texts.push_back(e.text);
        }
        return texts;
    }

    bool file_encrypted = false;
    bool simple = false;
    Core_Common::sha1_hash_t hash;
    Core_BitTorrent::TaskEventLog log;
    int info_changed = 0;
    int writes_done = 0;
    std::vector<Core_BitTorrent::disk_fault_t> faults;
    std::mutex lock;
    std::vector<block_read_t> blocks;
};

// Shows every parameter an event may carry, so tests can read them back.
inline std::wstring all_parameters_text(int) {
    return L"CONTENT=${CONTENT}|FILE_NAME=${FILE_NAME}|ERROR_MSG=${ERROR_MSG}|FOLDER_NAME=${FOLDER_NAME}|"
           L"FILE_NUM=${FILE_NUM}";
}

}  // namespace qv_test
