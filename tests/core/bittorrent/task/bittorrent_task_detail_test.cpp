// A task's detail (resume) file: what is written, in which order, and what a
// re-created task takes back from it.
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/bittorrent/files/file_entry.h"
#include "core/bittorrent/storage/storage.h"
#include "core/bittorrent/task/task_load_ahead.h"
#include "core/common/bencode.h"
#include "core/common/file_system.h"
#include "core/common/url_value.h"
#include "core/common/xml_node.h"
#include "tests/core/bittorrent/hashed_torrent.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace qv_test {
namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

std::vector<std::wstring> child_names(const Core_Common::xml_node_t& node) {
    std::vector<std::wstring> names;
    for (const Core_Common::xml_node_t* child : node.children) names.push_back(child->name);
    return names;
}

std::vector<std::string> attribute_names(const Core_Common::xml_node_t& node) {
    std::vector<std::string> names;
    for (const auto& [name, value] : node.attributes) names.push_back(name);
    return names;
}

class TaskDetailTest : public BitTorrentTaskTest {
protected:
    void SetUp() override {
        BitTorrentTaskTest::SetUp();
        torrent_ = make_torrent({{"a.bin", random_content(70000)}, {"d/b.bin", random_content(30000)}});
        ASSERT_TRUE(load(torrent_));
    }
    // The detail file as written.
    void read_detail(Core_Common::xml_node_t& root) { ASSERT_TRUE(root.load_file(dir_.wfile("detail.xml"))); }
    const Core_Common::xml_node_t& info_of(Core_Common::xml_node_t& root) {
        return *root.find_child_const(L"TorrentInfo");
    }
    // A new task over the same torrent and paths (the owner's re-creation).
    void recreate() {
        make_task();
        owner_->set_torrent_path(Core_Common::utf8_to_wide(torrent_));
        owner_->set_detail_file_path(dir_.wfile("detail.xml"));
        owner_->set_save_path({dir_.wfile("save"), L"content", false});
    }
    // Changes TorrentInfo attributes of the written file.
    void edit_info(const std::vector<std::pair<std::wstring, std::wstring>>& attributes) {
        Core_Common::xml_node_t root;
        read_detail(root);
        Core_Common::xml_node_t* info = root.find_child(L"TorrentInfo");
        for (const auto& [name, value] : attributes) info->set_attribute(name, value);
        ASSERT_TRUE(root.save_file(dir_.wfile("detail.xml")));
    }
    // A run that fetched piece 0 (12345 bytes counted) and stopped: the
    // detail file it wrote, read and gone from the disk, so that what a task
    // resumes from can only be what it is given.
    void run_and_take_detail(std::vector<char>& bytes) {
        start();
        deliver(0);
        settle();
        parts_.pool->counters.data_download = 12345;
        owner_->stop();
        pump();
        ASSERT_EQ(task_state_stop, task().state());
        ASSERT_TRUE(Core_Common::read_file(Core_Common::to_path(dir_.wfile("detail.xml")), bytes));
        fs::remove(dir_.file("detail.xml"));
    }
    std::string torrent_;
};

TEST_F(TaskDetailTest, ANewTaskWritesItsElementsAndAttributesInOrder) {
    task().task_detail_file_save();
    pump();
    Core_Common::xml_node_t root;
    read_detail(root);
    EXPECT_EQ(L"Quillmar", root.name);
    EXPECT_EQ((std::vector<std::string>{"Author", "Version"}), attribute_names(root));
    // No comment or publisher: neither element.
    EXPECT_EQ((std::vector<std::wstring>{L"FileList", L"BitFieldStatus", L"TrackerList", L"WebseedList", L"PeerList",
                                         L"TorrentInfo"}),
              child_names(root));
    const Core_Common::xml_node_t& info = info_of(root);
    // Not written: FinishDate (none yet), Publisher and PublisherUrl (empty),
    // and the two options that are off.
    EXPECT_EQ((std::vector<std::string>{
                  "TorrentPathName", "InfoHashHex", "UploadBytes", "DownloadBytes", "DownloadErrorBytes",
                  "DownloadDiscardBytes", "DataUpload", "DataDownload", "P2spDownload", "VipDownload",
                  "WebseedDownload", "ElapsedTime", "ElapsedTimeDl", "Private", "HashBeforeDl", "HashPending",
                  "TorrentCreateDate", "TorrentCreateBy", "CreateDate", "TorrentQueryNeeded", "TaskSpecConfig",
                  "DownloadRateMax", "UploadRateMin", "UploadRateMax", "PeerInfoExchangeEnabled", "EnableHttpFtp",
                  "EnableEmule", "EnableAnonymous", "EnableDhtAlways", "FileEncrypted", "SimpleFileName"}),
              attribute_names(info));
    std::string text;
    info.get_attribute_ansi(L"InfoHashHex", text);
    EXPECT_EQ(task().info_hash().to_hex(), text);
    info.get_attribute_ansi(L"TorrentPathName", text);
    EXPECT_EQ("t1.torrent", text);
    info.get_attribute_ansi(L"TorrentQueryNeeded", text);
    EXPECT_EQ("true", text);
    const Core_Common::xml_node_t* trackers = root.find_child_const(L"TrackerList");
    ASSERT_EQ(1u, trackers->children.size());
    EXPECT_EQ("http://127.0.0.1:1/announce", trackers->children[0]->utf8_text);

    task().set_comment(L"a comment");
    task().set_publisher(task().publisher(), "http://example.org/p", task().publisher_embedded());
    change_options([&](task_options_t& options) {
        options.enable_preview_download = true;
        options.enable_super_seeding = true;
    });
    task().task_detail_file_save();
    pump();
    read_detail(root);
    EXPECT_EQ((std::vector<std::wstring>{L"FileList", L"BitFieldStatus", L"TrackerList", L"WebseedList", L"Comment",
                                         L"Publisher", L"PeerList", L"TorrentInfo"}),
              child_names(root));
    const std::vector<std::string> names = attribute_names(info_of(root));
    EXPECT_EQ((std::vector<std::string>{"EnablePreviewDownload", "EnableSuperSeeding"}),
              std::vector<std::string>(names.end() - 2, names.end()));
    EXPECT_EQ(1, std::count(names.begin(), names.end(), "PublisherUrl"));
}

TEST_F(TaskDetailTest, ARecreatedTaskResumesFromTheFile) {
    parts_.tracker->tiers = {{"http://a/announce", "http://b/announce", "http://c/announce"}, {"http://d/announce"}};
    parts_.web_seeds->urls = {"http://seed.example/files/"};
    task().set_comment(L"two\r\nlines");
    task().set_publisher(L"The Publisher", "http://pub.example/", true);
    change_options([&](task_options_t& options) {
        options.task_spec_config = true;
        options.download_rate_max = 5000;
        options.enable_emule = false;
    });
    start();
    deliver(0);
    // Half of piece 1: two of its slices.
    PieceManageData& d = pieces();
    ASSERT_TRUE(d.mark_range_requested(1, 0, 32768, false));
    const std::string bytes = stream();
    bool still = false;
    task().piece_manage().save_block(9, 1, 0, 16384, bytes.data() + 32768, 0, still);
    settle();
    parts_.pool->counters.data_download = 12345;
    parts_.pool->counters.error_bytes = 7;
    owner_->stop();
    pump();
    ASSERT_EQ(task_state_stop, task().state());

    Core_Common::xml_node_t root;
    read_detail(root);
    const Core_Common::xml_node_t* trackers = root.find_child_const(L"TrackerList");
    ASSERT_EQ(4u, trackers->children.size());
    std::vector<std::string> backups;
    for (const auto* t : trackers->children) {
        std::string backup;
        t->get_attribute_ansi(L"Backup", backup);
        backups.push_back(backup);
    }
    EXPECT_EQ((std::vector<std::string>{"", "true", "true", ""}), backups);
    const Core_Common::xml_node_t* status = root.find_child_const(L"BitFieldStatus");
    ASSERT_NE(nullptr, status);
    EXPECT_EQ("80", status->children[0]->utf8_text);  // piece 0 of 4 verified
    const Core_Common::xml_node_t* in_piece = status->find_child_const(L"BitFieldInPiece");
    ASSERT_NE(nullptr, in_piece);
    ASSERT_EQ(1u, in_piece->children.size());
    EXPECT_EQ("80", in_piece->children[0]->utf8_text);  // slice 0 of piece 1 on disk

    const Core_Common::sha1_hash_t hash = task().info_hash();
    recreate();
    parts_.take();
    ASSERT_TRUE(owner_->task_detail_file_load());
    EXPECT_EQ(hash, task().info_hash());
    EXPECT_EQ((call_list{"pool history_peers_load 1",
                         "tracker set_trackers_from_text http://a/announce;|http://b/announce;|http://c/announce;"
                         "http://d/announce; dht",
                         "webseed load http://seed.example/files/;"}),
              parts_.take());
    EXPECT_EQ((tracker_tiers_t{{"http://a/announce", "http://b/announce", "http://c/announce"}, {"http://d/announce"}}),
              parts_.tracker->tiers);
    EXPECT_EQ(L"two\r\nlines", task().comment());
    EXPECT_EQ(L"The Publisher", task().publisher());
    EXPECT_EQ("http://pub.example/", task().publisher_url());
    EXPECT_TRUE(task().publisher_embedded());
    EXPECT_TRUE(task().options().task_spec_config);
    EXPECT_EQ(5000u, task().options().download_rate_max);
    EXPECT_FALSE(task().options().enable_emule);
    EXPECT_EQ(12345u, task().totals().data_download);
    EXPECT_EQ(7u, task().totals().download_error_bytes);
    EXPECT_TRUE(task().has_run());
    EXPECT_EQ(65001, task().code_page());
    EXPECT_TRUE(task().code_page_decided());
    // Present, but a claim of the file until checked in this run.
    EXPECT_EQ(piece_unchecked, pieces().state_of(0));
    ASSERT_NE(nullptr, pieces().slice_record(1));
    EXPECT_TRUE(PieceSliceManage::has_data(pieces().slice_record(1)->state_of(0)));
    EXPECT_FALSE(PieceSliceManage::has_data(pieces().slice_record(1)->state_of(1)));

    // A second full load does nothing: the task's state is newer.
    EXPECT_TRUE(owner_->task_detail_file_load());
    EXPECT_TRUE(parts_.take().empty());

    // The restarted task continues without a check and without fetching
    // piece 0 again.
    new_events();
    start();
    EXPECT_EQ(task_state_run, task().state());
    EXPECT_EQ((std::vector<int>{event_task_started, event_torrent_load}), new_events());
    EXPECT_FALSE(pieces().has_piece(0));
    EXPECT_TRUE(pieces().has_piece(1));
    deliver_all();
    pump();
    EXPECT_EQ(1u, texts(event_download_finished).size());
    EXPECT_TRUE(bytes.substr(0, 70000) == save_file("a.bin"));
}

// The detail file is input: unless its files, their sizes, its piece
// length and its piece count are the torrent's, a re-created task does not
// use it (its pieces, trackers and the rest), lays itself out from the
// torrent and checks the data on disk at its start. One that fits resumes,
// what it claims present held as unchecked until checked in this run.
TEST_F(TaskDetailTest, ADetailFileThatDoesNotDescribeTheTorrentIsNotUsed) {
    start();
    deliver(0);
    settle();
    owner_->stop();
    pump();
    ASSERT_EQ(task_state_stop, task().state());
    Core_Common::xml_node_t written;
    read_detail(written);
    struct case_t {
        const char* what;
        std::function<void(Core_Common::xml_node_t&)> edit;
        bool used;
        // The list no longer tiles the stream: the reader itself refuses it.
        bool refused_by_reader = false;
    };
    const auto entry = [](Core_Common::xml_node_t& root, std::size_t i) {
        return root.find_child(L"FileList")->children.at(i);
    };
    const auto status = [](Core_Common::xml_node_t& root) { return root.find_child(L"BitFieldStatus"); };
    const std::vector<case_t> cases = {
        {"a file of size 0", [&](Core_Common::xml_node_t& r) { entry(r, 1)->set_attribute(L"Size", L"0"); }, false},
        {"a file's size doubled",
         [&](Core_Common::xml_node_t& r) { entry(r, 1)->set_attribute(L"Size", L"60000"); }, false},
        {"a file's size halved",
         [&](Core_Common::xml_node_t& r) { entry(r, 1)->set_attribute(L"Size", L"15000"); }, false},
        {"an absurd size",
         [&](Core_Common::xml_node_t& r) { entry(r, 1)->set_attribute(L"Size", L"18446744073709551000"); }, false,
         true},
        {"sizes moved between the files, the total kept",
         [&](Core_Common::xml_node_t& r) {
             entry(r, 0)->set_attribute(L"Size", L"69999");
             entry(r, 1)->set_attribute(L"StartAt", L"69999");
             entry(r, 1)->set_attribute(L"Size", L"30001");
         },
         false},
        {"a file left out",
         [&](Core_Common::xml_node_t& r) {
             Core_Common::xml_node_t* list = r.find_child(L"FileList");
             delete list->children.back();
             list->children.pop_back();
         },
         false},
        {"the piece length halved",
         [&](Core_Common::xml_node_t& r) { status(r)->set_attribute(L"PieceLength", L"16384"); }, false},
        {"the piece length doubled",
         [&](Core_Common::xml_node_t& r) { status(r)->set_attribute(L"PieceLength", L"65536"); }, false},
        // Last: the task below runs from it.
        {"as written", [](Core_Common::xml_node_t&) {}, true},
    };
    const std::string bytes = read_bytes(torrent_);
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // The torrent in memory (the owner's look decoded it) is compared
        // with at the load; one named by its path only at its first load,
        // read at the start rather than on the window's thread at the load.
        for (const bool in_memory : {true, false}) {
            SCOPED_TRACE(in_memory ? "torrent in memory" : "torrent by path");
            // Each case edits the file as the first run wrote it.
            ASSERT_TRUE(written.save_file(dir_.wfile("detail.xml")));
            Core_Common::xml_node_t root;
            read_detail(root);
            c.edit(root);
            ASSERT_TRUE(root.save_file(dir_.wfile("detail.xml")));
            recreate();
            if (in_memory) {
                owner_->set_torrent_path(L"");
                auto decoded = std::make_shared<Core_Common::bencode_tree_t>();
                ASSERT_TRUE(decoded->parse(bytes.data(), bytes.size()));
                owner_->set_torrent_data(bytes, decoded);
            }
            parts_.take();
            EXPECT_EQ(c.used || !(in_memory || c.refused_by_reader), owner_->task_detail_file_load());
            if (in_memory && !c.used && !c.refused_by_reader) {
                EXPECT_TRUE(has_line(L"The detail file is not used"));
                EXPECT_FALSE(task().has_run());
                // Its trackers are not taken.
                for (const std::string& call : parts_.take()) EXPECT_EQ(std::string::npos, call.find("tracker"));
            }
            ASSERT_TRUE(task().load_torrent());
            EXPECT_EQ(c.used, task().has_run());
            EXPECT_EQ(!c.used && (in_memory || !c.refused_by_reader), has_line(L"The detail file is not used"));
            const Storage& layout = pieces().storage();
            ASSERT_EQ(2u, layout.file_count());
            EXPECT_EQ(70000u, layout.file(0).size());
            EXPECT_EQ(30000u, layout.file(1).size());
            EXPECT_EQ(4u, pieces().piece_count());
            // Kept as a claim, or nothing claimed at all.
            EXPECT_EQ(c.used ? piece_unchecked : piece_missing, pieces().state_of(0));
            EXPECT_EQ(c.used, pieces().claims_pending());
        }
    }
    // The task that used it checks the claim on the check worker once it
    // runs, and finishes the download over it only after.
    start();
    EXPECT_EQ(task_state_run, task().state());
    EXPECT_FALSE(pieces().claims_pending());
    EXPECT_EQ(1u, pieces().claims_passed());
    EXPECT_EQ(piece_verified, pieces().state_of(0));
    deliver_all();
    pump();
    EXPECT_EQ(1u, texts(event_download_finished).size());
    EXPECT_TRUE(stream().substr(0, 70000) == save_file("a.bin"));
}

// The owner may read the file off its own thread and hand its contents
// over: the task resumes from them as it does from the file, reading
// nothing itself.
TEST_F(TaskDetailTest, ARecreatedTaskResumesFromTheFilesContentsHandedOver) {
    std::vector<char> bytes;
    ASSERT_NO_FATAL_FAILURE(run_and_take_detail(bytes));
    const Core_Common::sha1_hash_t hash = task().info_hash();

    recreate();
    ASSERT_TRUE(owner_->task_detail_file_load_from(bytes));
    EXPECT_EQ(hash, task().info_hash());
    EXPECT_EQ(12345u, task().totals().data_download);
    EXPECT_TRUE(task().has_run());
    // Present, as a claim to be checked.
    EXPECT_EQ(piece_unchecked, pieces().state_of(0));
    EXPECT_FALSE(pieces().has_piece(0));
    EXPECT_TRUE(pieces().has_piece(1));

    // Contents cut short are refused as a file cut short is.
    recreate();
    EXPECT_FALSE(owner_->task_detail_file_load_from(std::vector<char>(bytes.begin(), bytes.begin() + bytes.size() / 2)));
    EXPECT_FALSE(task().has_run());
}

// A task resumed from its detail file and given its torrent's bytes with
// their decoding made ahead (the owner's look) takes that decoding for the
// load of its start: its start decodes nothing on the owner's thread. A
// decoding told apart from the bytes only by the creator (outside the info
// dictionary: the same info hash) shows which one the start took; the
// detail file names no creator, so the start's load reads it.
TEST_F(TaskDetailTest, AResumedTaskStartsFromTheTorrentDecodedAhead) {
    std::vector<char> detail;
    ASSERT_NO_FATAL_FAILURE(run_and_take_detail(detail));
    // The detail file's creator emptied.
    std::string text(detail.begin(), detail.end());
    const std::string creator = "TorrentCreateBy=\"";
    const std::size_t at = text.find(creator);
    ASSERT_NE(std::string::npos, at);
    text.erase(at + creator.size(), text.find('"', at + creator.size()) - (at + creator.size()));
    detail.assign(text.begin(), text.end());

    const std::string bytes = read_bytes(torrent_);
    // The decoding of bytes that differ in the creator's name only.
    std::string other = bytes;
    const std::size_t made_by = other.find("mktorrent");
    ASSERT_NE(std::string::npos, made_by);
    other.replace(made_by, 9, "MKTORRENT");
    auto decoded = std::make_shared<Core_Common::bencode_tree_t>();
    std::thread([&] { ASSERT_TRUE(decoded->parse(other.data(), other.size())); }).join();
    Core_Common::bencode_tree_t given;
    ASSERT_TRUE(given.parse(bytes.data(), bytes.size()));
    std::string decoded_creator, given_creator;
    ASSERT_TRUE(decoded->get_string("created by", decoded_creator));
    ASSERT_TRUE(given.get_string("created by", given_creator));
    ASSERT_NE(decoded_creator, given_creator);

    // The start logs and tells the same whichever it took.
    std::vector<std::vector<int>> events;
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "decoded ahead" : "the bytes alone");
        recreate();
        owner_->set_torrent_path(L"");
        if (ahead) {
            owner_->set_torrent_data(bytes, decoded);
        } else {
            owner_->set_torrent_data(bytes);
        }
        ASSERT_TRUE(owner_->task_detail_file_load_from(detail));
        EXPECT_EQ("", task().created_by());
        new_events();
        start();
        EXPECT_EQ(task_state_run, task().state());
        events.push_back(new_events());
        EXPECT_FALSE(pieces().has_piece(0));
        EXPECT_TRUE(pieces().has_piece(1));
        EXPECT_EQ(ahead ? decoded_creator : given_creator, task().created_by());
        owner_->stop();
        pump();
    }
    EXPECT_EQ(events[0], events[1]);
    EXPECT_EQ(event_task_started, events[0].at(0));
}

// The owner may also parse the contents and lay out their file list off
// its thread: the task takes the document and the entries over and ends as
// a load of the same contents leaves it (the same log, totals, pieces, files
// and peers), with the very entries laid out ahead. Contents that did not
// parse, or whose list does not tile the stream, are refused as they are.
TEST_F(TaskDetailTest, ARecreatedTaskResumesFromTheDocumentParsedAhead) {
    std::vector<char> bytes;
    ASSERT_NO_FATAL_FAILURE(run_and_take_detail(bytes));
    std::string text(bytes.begin(), bytes.end());
    const std::size_t start_at = text.find("StartAt=\"", text.find("d/b.bin"));
    ASSERT_NE(std::string::npos, start_at);
    std::string untiled = text;
    untiled.insert(start_at + 9, "1");

    struct outcome_t {
        bool loaded = false;
        std::vector<std::pair<int, std::wstring>> events;
        call_list parts;
        std::string info_hash;
        std::uint64_t data_download = 0;
        bool has_run = false;
        std::vector<std::wstring> paths;
        std::vector<std::uint8_t> states;
        bool operator==(const outcome_t&) const = default;
    };
    const auto outcome = [this](bool loaded) {
        outcome_t o;
        o.loaded = loaded;
        for (const auto& e : task().event_log().events()) o.events.emplace_back(e.code, e.text);
        o.parts = parts_.take();
        o.info_hash = task().info_hash().to_hex();
        o.data_download = task().totals().data_download;
        o.has_run = task().has_run();
        for (std::size_t i = 0; i < pieces().storage().file_count(); ++i)
            o.paths.push_back(pieces().storage().file(i).relative_path());
        for (std::uint32_t p = 0; p < pieces().piece_count(); ++p) o.states.push_back(pieces().state_of(p));
        return o;
    };
    struct case_t {
        const char* what;
        std::string contents;
        bool resumes;
    };
    const case_t cases[] = {
        {"the whole file", text, true},
        {"the file cut short", text.substr(0, text.size() / 2), false},
        {"a file list that does not tile", untiled, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<char> contents(c.contents.begin(), c.contents.end());
        recreate();
        parts_.take();
        const outcome_t from_contents = outcome(owner_->task_detail_file_load_from(contents));
        EXPECT_EQ(c.resumes, from_contents.loaded);

        recreate();
        parts_.take();
        parsed_detail_t parsed;
        std::thread([&] { parsed = parse_detail_ahead(contents); }).join();
        std::vector<const CFileEntry*> laid_out;
        for (std::size_t i = 0; parsed.file_list && i < parsed.file_list->file_count(); ++i)
            laid_out.push_back(&parsed.file_list->file(i));
        const outcome_t taken_over = outcome(owner_->task_detail_file_load_parsed(parsed));

        EXPECT_TRUE(taken_over == from_contents);
        EXPECT_EQ(taken_over.events, from_contents.events);
        EXPECT_EQ(taken_over.paths, from_contents.paths);
        EXPECT_EQ(taken_over.states, from_contents.states);
        ASSERT_EQ(laid_out.size(), c.resumes ? 2u : 0u);
        for (std::size_t i = 0; i < laid_out.size(); ++i) EXPECT_EQ(laid_out[i], &pieces().storage().file(i)) << i;
    }
}

TEST_F(TaskDetailTest, TheReaderTakesWhatParsesAndGuardsTheRest) {
    task().task_detail_file_save();
    pump();
    edit_info({{L"HashBeforeDl", L"TRUE"},
               {L"InfoHashHex", L"abcd"},
               {L"DownloadBytes", L"not a number"},
               {L"emuleDownload", L"99"},
               {L"PublisherUrl", L"http://long.example/" + std::wstring(2000, L'x')},
               {L"Private", L"true"},
               {L"EnableDhtAlways", L"true"}});
    recreate();
    task_totals_t totals = task().totals();
    totals.download_bytes = 17;
    task().set_totals(totals);
    ASSERT_TRUE(owner_->task_detail_file_load());
    EXPECT_EQ(hash_reason_location_changed, task().hash_reason());
    EXPECT_TRUE(task().info_hash().is_zero());  // a short hash is not taken
    EXPECT_EQ(17u, task().totals().download_bytes);
    EXPECT_EQ(99u, task().totals().emule_download);
    EXPECT_EQ(1024u, Core_Common::url_unescape_w(task().publisher_url()).size());
    EXPECT_TRUE(task().is_private());
    EXPECT_FALSE(task().options().enable_dht_always);

    // HashBeforeDl absent: no reason.
    edit_info({{L"Private", L"false"}});
    Core_Common::xml_node_t root;
    read_detail(root);
    Core_Common::xml_node_t* info = root.find_child(L"TorrentInfo");
    info->attributes.erase(std::remove_if(info->attributes.begin(), info->attributes.end(),
                                          [](const auto& a) { return a.first == "HashBeforeDl"; }),
                           info->attributes.end());
    Core_Common::xml_node_t* trackers = root.find_child(L"TrackerList");
    trackers->clear();
    trackers->name = L"Other";
    ASSERT_TRUE(root.save_file(dir_.wfile("detail.xml")));
    recreate();
    task().set_hash_reason(hash_reason_files_changed);
    parts_.take();
    ASSERT_TRUE(owner_->task_detail_file_load());
    EXPECT_EQ(hash_reason_none, task().hash_reason());
    // Without a TrackerList the tiers are emptied.
    EXPECT_EQ(1u, parts_.take("tracker set_trackers_from_text  dht").size());
}

TEST_F(TaskDetailTest, SavesThatAreRefusedAndLoadsThatEndEarly) {
    task().task_detail_file_save();
    pump();
    const std::string before = read_bytes(dir_.file("detail.xml"));
    task().set_comment(L"changed");
    {
        // A hash check runs meanwhile: it waits at b's file while the test
        // holds b's lock.
        auto hold = pieces().storage().file(1).hold();
        ASSERT_TRUE(task().piece_manage().start_hash_check());
        task().task_detail_file_save();
        task().piece_manage().cancel_hash_check();
    }
    task().piece_manage().wait_hash_check();
    EXPECT_TRUE(has_line(L"task_detail_file_save failed. task is hashing."));
    EXPECT_TRUE(before == read_bytes(dir_.file("detail.xml")));

    // A missing file.
    fs::remove(dir_.file("detail.xml"));
    recreate();
    EXPECT_FALSE(owner_->task_detail_file_load());
    EXPECT_TRUE(has_line(L"BitTorrent Task detail file load failed."));

    // While the .torrent is fetched the tiers live in the link record.
    recreate();
    owner_->start_torrent_download();
    ASSERT_NE(nullptr, parts_.fetch);
    parts_.tracker->tiers = {{"http://x/announce", "http://y/announce"}};
    task().task_detail_file_save();
    pump();
    EXPECT_FALSE(fs::exists(dir_.file("detail.xml")));
    EXPECT_EQ(parts_.tracker->tiers, parts_.fetch->record.tiers);
    parts_.take();
    EXPECT_FALSE(owner_->task_detail_file_load());
    EXPECT_EQ(call_list{"tracker set_trackers_from_text http://x/announce;|http://y/announce; dht"}, parts_.take());
}

// The BitFieldStatus element of a single-file torrent of 10 pieces.
class BitFieldStatusTest : public BitTorrentTaskTest {
protected:
    void SetUp() override {
        BitTorrentTaskTest::SetUp();
        torrent_ = make_torrent({{"ten.bin", random_content(10 * 32768)}}, "");
        ASSERT_TRUE(load(torrent_, L"ten.bin"));
    }
    Core_Common::xml_node_t* status(Core_Common::xml_node_t& root) {
        root.name = L"Quillmar";
        task().piece_manage().save_bitfield_status(root);
        return root.find_child(L"BitFieldStatus");
    }
    // A fresh task reading the element.
    bool reload(const Core_Common::xml_node_t& root) {
        make_task();
        owner_->set_save_path({dir_.wfile("save"), L"ten.bin", false});
        return task().piece_manage().load_bitfield_status(root, L"");
    }
    std::string torrent_;
};

TEST_F(BitFieldStatusTest, VerifiedAndUncheckedFieldsRoundTrip) {
    pieces().set_state(0, piece_verified);
    pieces().set_state(9, piece_verified);
    Core_Common::xml_node_t root;
    Core_Common::xml_node_t* element = status(root);
    ASSERT_EQ(1u, element->children.size());  // nothing unchecked: one field, no Type
    EXPECT_EQ("8040", element->children[0]->utf8_text);
    EXPECT_TRUE(element->children[0]->attributes.empty());

    pieces().set_state(3, piece_unchecked);
    Core_Common::xml_node_t second;
    element = status(second);
    ASSERT_EQ(2u, element->children.size());
    EXPECT_EQ("1000", element->children[1]->utf8_text);
    ASSERT_TRUE(reload(second));
    EXPECT_EQ(piece_verified, pieces().state_of(0));
    EXPECT_EQ(piece_unchecked, pieces().state_of(3));
    EXPECT_EQ(piece_verified, pieces().state_of(9));
    EXPECT_EQ(piece_missing, pieces().state_of(1));
    EXPECT_TRUE(task().piece_manage().status_loaded());
    // A second load for the same piece manager does nothing.
    second.find_child(L"BitFieldStatus")->children[0]->utf8_text = "ffc0";
    EXPECT_TRUE(task().piece_manage().load_bitfield_status(second, L""));
    EXPECT_EQ(piece_missing, pieces().state_of(1));
}

TEST_F(BitFieldStatusTest, FaultyContentIsIgnored) {
    Core_Common::xml_node_t root;
    Core_Common::xml_node_t* element = status(root);
    element->children[0]->utf8_text = "80";  // one byte for ten pieces
    Core_Common::xml_node_t* in_piece = element->add_child(L"BitFieldInPiece");
    Core_Common::xml_node_t* slice = in_piece->add_child(L"Slice");
    slice->set_attribute(L"Index", L"0");
    slice->utf8_text = "80";
    ASSERT_TRUE(reload(root));
    EXPECT_EQ(piece_missing, pieces().state_of(0));  // the short field is dropped whole
    ASSERT_NE(nullptr, pieces().slice_record(0));      // but the partial piece is taken
    EXPECT_EQ(std::vector<std::int32_t>{0}, pieces().resume_list());

    // A Slice of a piece already present is ignored.
    element->children[0]->utf8_text = "8000";
    ASSERT_TRUE(reload(root));
    EXPECT_EQ(piece_verified, pieces().state_of(0));
    EXPECT_EQ(nullptr, pieces().slice_record(0));

    // A piece length of 0 gives no table: the torrent gives it at its next
    // load, which then succeeds instead of failing on a table of one piece.
    // The task resumes from its detail file, as after a restart.
    make_task();
    ASSERT_TRUE(load(torrent_, L"ten.bin"));
    task().task_detail_file_save();
    pump();
    Core_Common::xml_node_t detail;
    ASSERT_TRUE(detail.load_file(dir_.wfile("detail.xml")));
    Core_Common::xml_node_t* kept = detail.find_child(L"BitFieldStatus");
    ASSERT_NE(nullptr, kept);
    kept->set_attribute(L"PieceLength", L"0");
    ASSERT_TRUE(detail.save_file(dir_.wfile("detail.xml")));
    make_task();
    owner_->set_torrent_path(Core_Common::utf8_to_wide(torrent_));
    owner_->set_detail_file_path(dir_.wfile("detail.xml"));
    owner_->set_save_path({dir_.wfile("save"), L"ten.bin", false});
    ASSERT_TRUE(owner_->task_detail_file_load());
    ASSERT_TRUE(task().has_run());
    EXPECT_FALSE(task().piece_manage().status_loaded());
    EXPECT_TRUE(task().load_torrent());
    EXPECT_EQ(10u, pieces().piece_count());
}

}  // namespace
}  // namespace qv_test

namespace qv_test {
namespace {

// A start takes its remembered peers from what the task last read of its
// detail file or handed over to be written there, without reading the whole
// file (thousands of file entries with it) again on the GUI thread: another
// peer list put into the file behind the task's back is not seen, while a
// task re-created over the file, or one given another detail file, reads it.
TEST_F(TaskDetailTest, AStartTakesThePeersTheTaskLastReadOrWrote) {
    const auto add_peers = [&](int count, const std::string& file = "detail.xml") {
        Core_Common::xml_node_t root;
        ASSERT_TRUE(root.load_file(dir_.wfile(file)));
        Core_Common::xml_node_t* peers = root.find_child(L"PeerList");
        ASSERT_NE(nullptr, peers);
        peers->clear();
        peers->name = L"PeerList";
        for (int i = 0; i < count; ++i) {
            Core_Common::xml_node_t* peer = peers->add_child(L"Peer");
            peer->set_attribute(L"ip", L"10.0.0." + std::to_wstring(i + 1));
            peer->set_attribute(L"port", L"6881");
        }
        ASSERT_TRUE(root.save_file(dir_.wfile(file)));
    };
    const auto peer_loads = [&] {
        std::vector<std::string> loads;
        for (const std::string& call : parts_.take()) {
            if (call.rfind("pool history_peers_load", 0) == 0) loads.push_back(call);
        }
        return loads;
    };
    start();
    stop();  // saves one peer (the pool's)
    add_peers(3);
    parts_.take();
    start();
    EXPECT_EQ((std::vector<std::string>{"pool history_peers_load 1"}), peer_loads());
    stop();

    add_peers(3);
    recreate();
    parts_.take();
    ASSERT_TRUE(owner_->task_detail_file_load());
    EXPECT_EQ((std::vector<std::string>{"pool history_peers_load 3"}), peer_loads());
    start();
    EXPECT_EQ((std::vector<std::string>{"pool history_peers_load 3"}), peer_loads());
    stop();

    fs::copy_file(dir_.file("detail.xml"), dir_.file("other.xml"));
    add_peers(2, "other.xml");
    owner_->set_detail_file_path(dir_.wfile("other.xml"));
    start();
    EXPECT_EQ((std::vector<std::string>{"pool history_peers_load 2"}), peer_loads());
}

}  // namespace
}  // namespace qv_test
