// The program as a user meets it on a Linux desktop, started through its own
// application object under Xvfb: its window in each of its four languages
// (every text at least its natural size, the window as large as its
// contents, a screenshot per language left in the build's test-artefacts
// folder), and Download Now! pressed with Enter downloading a torrent seeded
// by aria2 through opentracker on 127.0.0.1 into the user's download folder.
#include "app/about_dlg.h"
#include "app/core_holder.h"
#include "app/dialog_exit_reminder.h"
#include "app/dialog_options.h"
#include "app/ctrl_task_manage.h"
#include "app/gui_quillmar_vuru_app.h"
#include "app/language_table.h"
#include "app/quillmar_lit_frame.h"
#include "app/torrent_info_hash.h"
#include "app/web_links.h"
#include "core/common/load_resource.h"
#include "core/common/string_utils.h"
#include "core/common/xml_node.h"
#include "core/network/interface_socket.h"
#include "tests/app/config_home.h"
#include "tests/app/gui/assert_failure.h"
#include "tests/app/gui/program_start.h"
#include "tests/app/gui/x11_window.h"
#include "tests/app/package_folder.h"
#include "tests/app/process_helpers.h"
#include "tests/app/zip_bytes.h"
#include "tests/core/services/open_tracker.h"
#include "tests/support/aria2_seeder.h"
#include "tests/support/event_pump.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/gauge.h>
#include <wx/iconbndl.h>
#include <wx/hyperlink.h>
#include <wx/modalhook.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/testing.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>
#include <wx/toplevel.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The toolkit's warnings while a test runs (GTK reports a widget given less
// room than its contents as "Negative content height").
class ToolkitWarnings {
public:
    ToolkitWarnings() { g_log_set_writer_func(&ToolkitWarnings::write, nullptr, nullptr); }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(mutex());
        return std::exchange(messages(), {});
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& messages() {
        static std::vector<std::string> m;
        return m;
    }
    static GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
        if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
            for (gsize i = 0; i < count; ++i) {
                if (std::string(fields[i].key) != "MESSAGE") continue;
                std::lock_guard<std::mutex> lock(mutex());
                messages().emplace_back(fields[i].length < 0 ? static_cast<const char*>(fields[i].value)
                                                             : std::string(static_cast<const char*>(fields[i].value),
                                                                           static_cast<std::size_t>(fields[i].length)));
            }
        }
        return g_log_writer_default(level, fields, count, data);
    }
};

// The writer can be set once per process.
ToolkitWarnings& toolkit_warnings() {
    static ToolkitWarnings warnings;
    return warnings;
}

template <class F>
void visit(wxWindow* w, F f) {
    f(w);
    for (wxWindow* child : w->GetChildren()) visit(child, f);
}

std::string describe(wxWindow* w) {
    return wxString(w->GetClassInfo()->GetClassName()).ToStdString() + " \"" + std::string(w->GetLabel().utf8_str()) + "\"";
}

// What is wrong with the window's layout: a shown control smaller than its
// best size or reaching out of its parent, a window or panel smaller than
// what its sizer needs.
std::vector<std::string> layout_faults(wxWindow* frame) {
    std::vector<std::string> faults;
    visit(frame, [&](wxWindow* w) {
        if (!w->IsShownOnScreen()) return;
        if (wxSizer* sizer = w->GetSizer()) {
            const wxSize needed = sizer->GetMinSize();
            const wxSize has = w->GetClientSize();
            if (has.x < needed.x || has.y < needed.y)
                faults.push_back(describe(w) + " is " + std::to_string(has.x) + "x" + std::to_string(has.y) +
                                 ", its contents need " + std::to_string(needed.x) + "x" + std::to_string(needed.y));
        }
        if (w == frame || !dynamic_cast<wxControl*>(w)) return;
        const wxSize best = w->GetBestSize();
        const wxSize size = w->GetSize();
        if (size.x < best.x || size.y < best.y)
            faults.push_back(describe(w) + " is " + std::to_string(size.x) + "x" + std::to_string(size.y) +
                             ", narrower or lower than its best " + std::to_string(best.x) + "x" +
                             std::to_string(best.y));
        const wxRect rect = w->GetRect();
        const wxSize room = w->GetParent()->GetClientSize();
        if (rect.x < 0 || rect.y < 0 || rect.GetRight() >= room.x || rect.GetBottom() >= room.y)
            faults.push_back(describe(w) + " reaches out of its parent");
    });
    return faults;
}

// Runs the program's own start-up over a download package and waits for its
// window to open the package's torrent; closes the window and runs the exit
// steps when it goes.
class RunningProgram {
public:
    explicit RunningProgram(const std::string& zip) : package_(zip) {
        set_web_link_host(L"127.0.0.1:9");
        app_ = get_app();
        if (!app_ || !app_->OnInit()) return;
        frame_ = dynamic_cast<QuillmarLitFrame*>(app_->GetTopWindow());
        if (frame_)
            qv_test::pump_until(
                [this] {
                    return frame_->window_state() != QuillmarLitFrame::window_preparing && !frame_->opening_pending();
                },
                20000);
    }
    ~RunningProgram() {
        if (frame_) {
            frame_->Close(true);
            qv_test::pump_until([] { return wxTopLevelWindows.empty(); }, 30000);
        }
        if (app_ && CoreHolder::instance()) app_->OnExit();
        Core_Socket::set_configured_listen_port(0);
        set_web_link_host(L"");
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    QuillmarLitFrame* frame() const { return frame_; }
    template <class T>
    T* control(int id) const {
        return dynamic_cast<T*>(wxWindow::FindWindowById(id, frame_));
    }
    // Lets the window draw itself.
    void settle() const {
        frame_->Raise();
        frame_->Update();
        qv_test::pump_until([] { return false; }, 500);
    }

private:
    qv_test::OwnRuntimeDir runtime_;
    qv_test::PackageResource package_;
    GUI_QuillmarVuruApp* app_ = nullptr;
    QuillmarLitFrame* frame_ = nullptr;
};

// Chooses the program's language the way a user's session does.
class SessionLanguage {
public:
    explicit SessionLanguage(const char* language)
        : language_("LANGUAGE", language), lang_("LANG", "C.UTF-8") {
        for (const char* name : {"LC_ALL", "LC_MESSAGES"}) unsetenv(name);
        get_language_table().set_language(LanguageTable::lang_none);
    }
    ~SessionLanguage() { get_language_table().set_language(LanguageTable::lang_none); }

private:
    qv_test::ScopedEnvironment language_;
    qv_test::ScopedEnvironment lang_;
};

const std::string long_title =
    "A download whose title is far longer than the room the window has for it, so its link ends in an ellipsis";

std::string package_zip(const std::string& title, const std::string& torrent) {
    return qv_test::make_zip({{"defines.xml", qv_test::defines_xml(qv_test::good_defines(title))},
                              {"a.torrent", torrent}});
}

struct language_case_t {
    const char* language;  // the LANGUAGE value
    int code;              // the language the program then speaks
    const char* name;      // of the screenshot
};

void PrintTo(const language_case_t& c, std::ostream* os) { *os << c.language; }

const language_case_t four_languages[] = {{"en_US", LanguageTable::lang_en_us, "en_US"},
                                         {"zh_CN", LanguageTable::lang_zh_cn, "zh_CN"},
                                         {"zh_TW", LanguageTable::lang_zh_tw, "zh_TW"},
                                         {"es_ES", LanguageTable::lang_es_es, "es_ES"}};

std::string language_case_name(const testing::TestParamInfo<language_case_t>& info) { return info.param.name; }

class WindowLayout : public testing::TestWithParam<language_case_t> {};

// The long title cut to `head`: a start of it that ends after a whole word
// (before a space, the punctuation before it dropped).
bool cut_after_a_word(const wxString& head) {
    const wxString title = wxString::FromUTF8(long_title);
    if (head.empty() || !title.StartsWith(head) || head.size() >= title.size()) return false;
    const wxString rest = title.Mid(head.size());
    return rest.find_first_not_of(",.;:!?") != wxString::npos && rest[rest.find_first_not_of(",.;:!?")] == ' ';
}

// The window's layout as the user sees it: its client size and every shown
// control's class, text and place.
std::vector<std::string> layout_of(wxWindow* frame) {
    std::vector<std::string> layout = {"client " + std::to_string(frame->GetClientSize().x) + "x" +
                                       std::to_string(frame->GetClientSize().y)};
    visit(frame, [&](wxWindow* w) {
        if (w == frame || !w->IsShownOnScreen()) return;
        const wxRect r = w->GetRect();
        layout.push_back(describe(w) + " at " + std::to_string(r.x) + "," + std::to_string(r.y) + " " +
                         std::to_string(r.width) + "x" + std::to_string(r.height));
    });
    return layout;
}

// The reachability check (against a closed port) has ended: the status
// link's text no longer changes.
void wait_reachability_settled(QuillmarLitFrame* frame) {
    qv_test::pump_until([frame] { return frame->reachability_state() != QuillmarLitFrame::reach_checking; }, 20000);
}

// The layout a fresh start in the language gives, with the long title.
std::vector<std::string> fresh_layout(const language_case_t& c) {
    SessionLanguage language(c.language);
    qv_test::TempDir home;
    qv_test::ScopedEnvironment user_home("HOME", home.path());
    RunningProgram program(package_zip(long_title, qv_test::sample_torrent()));
    if (!program.frame()) return {"no window"};
    wait_reachability_settled(program.frame());
    program.settle();
    return layout_of(program.frame());
}

class WindowLayoutAfterSwitch : public testing::TestWithParam<language_case_t> {};

// Chosen in the Language menu while the program runs, first from another
// language and again after a round through all four, a language gives the
// window the layout a fresh start in it gives: the same size, every text
// as high and wide.
TEST_P(WindowLayoutAfterSwitch, EqualsAFreshStartInThatLanguage) {
    const language_case_t& c = GetParam();
    qv_test::AssertsFail asserts_fail;
    const std::vector<std::string> fresh = fresh_layout(c);
    ASSERT_GT(fresh.size(), 1u) << fresh.front();

    const language_case_t& first = c.code == LanguageTable::lang_en_us ? four_languages[1] : four_languages[0];
    SessionLanguage language(first.language);
    qv_test::TempDir home;
    qv_test::ScopedEnvironment user_home("HOME", home.path());
    RunningProgram program(package_zip(long_title, qv_test::sample_torrent()));
    QuillmarLitFrame* frame = program.frame();
    ASSERT_NE(frame, nullptr);
    wait_reachability_settled(frame);
    const auto choose = [&](int code) {
        wxCommandEvent event(wxEVT_MENU, QuillmarLitFrame::id_menu_language_first + code - 1);
        frame->GetEventHandler()->ProcessEvent(event);
        EXPECT_EQ(get_language_table().language(), code);
        program.settle();
    };
    // The lines that differ from the fresh start's, both ways. GTK sized the
    // stock Cancel button 85 to 91 wide for "Cancelar" after a switch (the
    // window now makes it a plain button, whose size follows its text); a
    // control's place and size may still differ by at most 2 pixels;
    // the faults this catches (a window a few pixels wider at every switch,
    // a clipped line of text) differ by more, and the client size must match.
    const auto near = [](const std::string& a, const std::string& b) {
        const std::size_t at_a = a.rfind(" at "), at_b = b.rfind(" at ");
        if (at_a == std::string::npos || at_b == std::string::npos || a.substr(0, at_a) != b.substr(0, at_b))
            return false;
        int xa = 0, ya = 0, wa = 0, ha = 0, xb = 0, yb = 0, wb = 0, hb = 0;
        if (std::sscanf(a.c_str() + at_a, " at %d,%d %dx%d", &xa, &ya, &wa, &ha) != 4 ||
            std::sscanf(b.c_str() + at_b, " at %d,%d %dx%d", &xb, &yb, &wb, &hb) != 4)
            return false;
        return std::abs(xa - xb) <= 2 && std::abs(ya - yb) <= 2 && std::abs(wa - wb) <= 2 && std::abs(ha - hb) <= 2;
    };
    const auto differences = [&fresh, &near](const std::vector<std::string>& now) {
        std::string text;
        for (std::size_t i = 0; i < std::max(now.size(), fresh.size()); ++i) {
            const std::string a = i < now.size() ? now[i] : "-";
            const std::string b = i < fresh.size() ? fresh[i] : "-";
            if (a != b && !near(a, b)) text += "\n  now:   " + a + "\n  fresh: " + b;
        }
        return text;
    };
    choose(c.code);
    EXPECT_EQ(differences(layout_of(frame)), "") << "switched from " << first.name;
    for (const language_case_t& other : four_languages)
        if (other.code != c.code) choose(other.code);
    choose(c.code);
    EXPECT_EQ(differences(layout_of(frame)), "") << "after a round through the four";
}

INSTANTIATE_TEST_SUITE_P(
    FourLanguages, WindowLayoutAfterSwitch,
    testing::ValuesIn(four_languages), language_case_name);

TEST_P(WindowLayout, EveryTextHasItsNaturalSizeAndTheWindowFitsItsContents) {
    const language_case_t& c = GetParam();
    qv_test::AssertsFail asserts_fail;
    wxTestingModalHook no_dialog(__FILE__, __LINE__, "layout");
    // Without a CJK font the Chinese window shows boxes (the test setup
    // installs fonts-noto-cjk).
    EXPECT_NE(qv_test::run_program({"fc-list", ":lang=zh-cn"}).output, "") << "no Chinese font";
    toolkit_warnings().taken();
    SessionLanguage language(c.language);
    qv_test::TempDir home;
    qv_test::ScopedEnvironment user_home("HOME", home.path());
    RunningProgram program(package_zip(long_title, qv_test::sample_torrent()));
    QuillmarLitFrame* frame = program.frame();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->window_state(), QuillmarLitFrame::window_task_open);
    EXPECT_EQ(get_language_table().language(), c.code);
    EXPECT_EQ(program.control<wxButton>(QuillmarLitFrame::id_begin)->GetLabel(),
              wxString(language_text(L"Main_BeginDownload")));
    program.settle();

    for (const std::string& fault : layout_faults(frame)) ADD_FAILURE() << c.name << ": " << fault;

    // The long title is cut with an ellipsis; its tooltip holds all of it.
    wxHyperlinkCtrl* title_link = nullptr;
    visit(frame, [&](wxWindow* w) {
        auto* link = dynamic_cast<wxHyperlinkCtrl*>(w);
        if (link && link->GetURL() == "http://127.0.0.1:1/title") title_link = link;
    });
    ASSERT_NE(title_link, nullptr);
    EXPECT_TRUE(title_link->GetLabel().EndsWith("...")) << title_link->GetLabel();
    EXPECT_LE(title_link->GetTextExtent(title_link->GetLabel()).x, QuillmarLitFrame::title_link_max_width);
    ASSERT_NE(title_link->GetToolTip(), nullptr);
    EXPECT_EQ(title_link->GetToolTip()->GetTip(), wxString::FromUTF8(long_title));
    // The link and the sentence above cut the title alike: after a whole
    // word.
    const wxString link_head = title_link->GetLabel().BeforeLast('.').BeforeLast('.').BeforeLast('.');
    EXPECT_TRUE(cut_after_a_word(link_head)) << title_link->GetLabel();
    wxStaticText* sentence = nullptr;
    visit(frame, [&](wxWindow* w) {
        auto* text = dynamic_cast<wxStaticText*>(w);
        if (text && text->GetLabelText().Contains(wxString::FromUTF8(long_title.substr(0, 20)))) sentence = text;
    });
    ASSERT_NE(sentence, nullptr);
    const wxString sentence_text = sentence->GetLabelText();
    const int title_at = sentence_text.Find(wxString::FromUTF8(long_title.substr(0, 20)));
    const int ellipsis_at = sentence_text.Find("...");
    ASSERT_GT(ellipsis_at, title_at) << sentence_text;
    EXPECT_TRUE(cut_after_a_word(sentence_text.Mid(title_at, ellipsis_at - title_at))) << sentence_text;

    // A gauge of the platform's own height.
    wxGauge* gauge = nullptr;
    visit(frame, [&](wxWindow* w) { if (!gauge) gauge = dynamic_cast<wxGauge*>(w); });
    ASSERT_NE(gauge, nullptr);
    EXPECT_EQ(gauge->GetSize().y, gauge->GetBestSize().y);

    // Drawn pictures: the window's icon in the sizes a desktop asks for, and
    // the reachability state's status icon (clear corners, a coloured disc).
    EXPECT_EQ(frame->GetIcons().GetIconCount(), 7u);
    EXPECT_EQ(frame->GetIcons().GetIcon(48).GetSize(), wxSize(48, 48));
    wxStaticBitmap* status_icon = nullptr;
    visit(frame, [&](wxWindow* w) {
        auto* picture = dynamic_cast<wxStaticBitmap*>(w);
        if (picture && picture->GetSize() == wxSize(16, 16)) status_icon = picture;
    });
    ASSERT_NE(status_icon, nullptr);
    const wxImage status_picture = status_icon->GetBitmap().ConvertToImage();
    ASSERT_TRUE(status_picture.HasAlpha());
    EXPECT_EQ(status_picture.GetAlpha(0, 0), 0);
    EXPECT_EQ(status_picture.GetAlpha(8, 3), 255);

    const wxRect on_screen = frame->GetScreenRect();
    const std::string shot = std::string(QV_ARTEFACT_DIR) + "/main-window-" + c.name + ".png";
    fs::create_directories(QV_ARTEFACT_DIR);
    EXPECT_TRUE(qv_test::save_screen_area(on_screen.x, on_screen.y, on_screen.width, on_screen.height, shot));

    for (const std::string& warning : toolkit_warnings().taken())
        EXPECT_EQ(warning.find("Negative content"), std::string::npos) << warning;
    no_dialog.CheckUnmetExpectations();
}

INSTANTIATE_TEST_SUITE_P(
    FourLanguages, WindowLayout,
    testing::ValuesIn(four_languages), language_case_name);

TEST(WindowLayoutSwitch, ChoosingAnotherLanguageInTheMenuFitsTheWindowToTheNewTexts) {
    qv_test::AssertsFail asserts_fail;
    SessionLanguage language("en_US");
    qv_test::TempDir home;
    qv_test::ScopedEnvironment user_home("HOME", home.path());
    RunningProgram program(package_zip("Short", qv_test::sample_torrent()));
    QuillmarLitFrame* frame = program.frame();
    ASSERT_NE(frame, nullptr);
    for (int code : {LanguageTable::lang_es_es, LanguageTable::lang_zh_tw, LanguageTable::lang_en_us}) {
        wxCommandEvent choose(wxEVT_MENU, QuillmarLitFrame::id_menu_language_first + code - 1);
        frame->GetEventHandler()->ProcessEvent(choose);
        EXPECT_EQ(get_language_table().language(), code);
        program.settle();
        for (const std::string& fault : layout_faults(frame)) ADD_FAILURE() << code << ": " << fault;
    }
}

// What the process writes to its standard error while it lives (GTK prints
// its warnings there).
class CapturedStderr {
public:
    CapturedStderr() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int file = ::open(file_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 2);
        ::close(file);
    }
    ~CapturedStderr() { restore(); }
    // Gives stderr back and returns what was written meanwhile.
    std::string take() {
        restore();
        return qv_test::read_bytes(file_.file("stderr"));
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    qv_test::TempDir file_;
    int saved_ = -1;
};

// The language table's document, as the program carries it.
void load_language_document(Core_Common::xml_node_t& root) {
    std::string bytes;
    EXPECT_TRUE(Core_Common::load_resource(nullptr, 109, "XML", bytes));
    EXPECT_TRUE(root.parse_string(bytes));
}

// The keys whose text in the current language is not the key itself: shown
// raw, such a key is a text that was never looked up or has no translation.
std::vector<wxString> keys_with_texts() {
    std::vector<wxString> keys;
    Core_Common::xml_node_t root;
    load_language_document(root);
    for (const Core_Common::xml_node_t* entry : root.children)
        if (language_text(entry->name) != entry->name) keys.emplace_back(entry->name);
    return keys;
}

// The key stands in the text as a word of its own ("Cancel" is not in
// "Cancelar").
bool shows_word(const wxString& text, const wxString& key) {
    const auto part_of_word = [&text](size_t at) { return at < text.size() && (wxIsalnum(text[at]) || text[at] == '_'); };
    for (size_t at = text.find(key); at != wxString::npos; at = text.find(key, at + 1))
        if ((at == 0 || !part_of_word(at - 1)) && !part_of_word(at + key.size())) return true;
    return false;
}

// What is wrong with the texts of a window: a label whose text is wider
// than the room it was given yet does not end in an ellipsis (it is cut
// where the reader cannot tell), or a label showing a key of the table.
std::vector<std::string> text_faults(wxWindow* top, const std::vector<wxString>& keys) {
    std::vector<std::string> faults;
    visit(top, [&](wxWindow* w) {
        if (!w->IsShown() || !dynamic_cast<wxControl*>(w)) return;
        // The typed-in fields are the user's, not labels.
        if (dynamic_cast<wxTextCtrl*>(w) || dynamic_cast<wxComboBox*>(w)) return;
        const wxString label = static_cast<wxControl*>(w)->GetLabelText();
        if (label.empty()) return;
        for (const wxString& key : keys)
            if (shows_word(label, key)) faults.push_back(describe(w) + " shows the key " + std::string(key.utf8_str()));
        // Buttons and boxes frame their labels: their room is their width.
        const int room = w->GetClientSize().x;
        int widest = 0;
        for (const wxString& line : wxSplit(label, '\n', '\0')) widest = std::max(widest, w->GetTextExtent(line).x);
        if (widest > room && !label.EndsWith("..."))
            faults.push_back(describe(w) + " is cut: its text is " + std::to_string(widest) + " px wide, its room " +
                             std::to_string(room) + " px, and no ellipsis says so");
    });
    return faults;
}

class WindowTexts : public testing::TestWithParam<language_case_t> {};

// The window and its three dialogs in each language, with a title far
// longer than the room for it: every text shown whole or visibly shortened,
// none a raw key, and nothing printed by GTK.
TEST_P(WindowTexts, EveryTextIsWholeOrEllipsisedInItsLanguageAndGtkPrintsNoWarning) {
    const language_case_t& c = GetParam();
    qv_test::AssertsFail asserts_fail;
    wxTestingModalHook no_dialog(__FILE__, __LINE__, "texts");
    CapturedStderr captured;
    SessionLanguage language(c.language);
    qv_test::TempDir home;
    qv_test::ScopedEnvironment user_home("HOME", home.path());
    RunningProgram program(package_zip(long_title, qv_test::sample_torrent()));
    QuillmarLitFrame* frame = program.frame();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->window_state(), QuillmarLitFrame::window_task_open);
    ASSERT_EQ(get_language_table().language(), c.code);
    program.settle();
    const std::vector<wxString> keys = keys_with_texts();
    ASSERT_GT(keys.size(), 30u);

    // The title is cut at a word, after which the ellipsis stands.
    wxStaticText* instruction = nullptr;
    visit(frame, [&](wxWindow* w) {
        auto* text = dynamic_cast<wxStaticText*>(w);
        if (text && text->GetLabelText().Contains("A download whose")) instruction = text;
    });
    ASSERT_NE(instruction, nullptr);
    const wxString sentence = instruction->GetLabelText();
    const int dots = sentence.Find("...");
    ASSERT_NE(dots, wxNOT_FOUND) << sentence;
    const wxString kept = sentence.Mid(static_cast<size_t>(sentence.Find("A download whose")),
                                       static_cast<size_t>(dots - sentence.Find("A download whose")));
    EXPECT_TRUE(wxString::FromUTF8(long_title).StartsWith(kept + " ")) << "cut inside a word: " << kept;
    EXPECT_LE(instruction->GetTextExtent(sentence).x, instruction->GetClientSize().x);
    ASSERT_NE(instruction->GetToolTip(), nullptr);
    EXPECT_EQ(instruction->GetToolTip()->GetTip(), wxString::FromUTF8(long_title));

    for (const std::string& fault : text_faults(frame, keys)) ADD_FAILURE() << c.name << ", window: " << fault;
    const auto check_dialog = [&](wxDialog& dialog, const char* name) {
        dialog.Show();
        qv_test::pump_until([] { return false; }, 300);
        for (const std::string& fault : text_faults(&dialog, keys)) ADD_FAILURE() << c.name << ", " << name << ": " << fault;
        for (const std::string& fault : layout_faults(&dialog)) ADD_FAILURE() << c.name << ", " << name << ": " << fault;
        dialog.Hide();
    };
    {
        DialogOptions options(frame, wxString(language_text(L"Option_Title")), wxSize(400, 300), L"http://127.0.0.1:9/faq");
        check_dialog(options, "options");
    }
    {
        AboutDlg about(frame, wxString(language_text(L"About_Title")), wxSize(400, 300));
        check_dialog(about, "about");
    }
    {
        DialogExitReminder reminder(frame, wxString(language_text(L"ExitReminder_Title")));
        check_dialog(reminder, "exit reminder");
    }
    // The menus too.
    wxMenuBar* bar = frame->GetMenuBar();
    for (std::size_t m = 0; m < bar->GetMenuCount(); ++m) {
        for (const wxString& key : keys) EXPECT_FALSE(shows_word(bar->GetMenuLabelText(m), key)) << key;
        for (const wxMenuItem* item : bar->GetMenu(m)->GetMenuItems())
            for (const wxString& key : keys) EXPECT_FALSE(shows_word(item->GetItemLabelText(), key)) << key;
    }

    const std::string printed = captured.take();
    for (const char* mark : {"-WARNING", "-CRITICAL", "Gtk-Message"})
        EXPECT_EQ(printed.find(mark), std::string::npos) << c.name << ": GTK printed\n" << printed;
    no_dialog.CheckUnmetExpectations();
}

INSTANTIATE_TEST_SUITE_P(
    FourLanguages, WindowTexts,
    testing::ValuesIn(four_languages), language_case_name);

// Every key of the table has a text in each of the four languages, with the
// placeholders of its English text.
TEST(LanguageDocument, EveryKeyHasATextInEveryLanguageWithTheSamePlaceholders) {
    Core_Common::xml_node_t root;
    load_language_document(root);
    ASSERT_GT(root.children.size(), 30u);
    for (const Core_Common::xml_node_t* entry : root.children) {
        const Core_Common::xml_node_t* english = entry->find_child_const(L"en_us");
        ASSERT_NE(english, nullptr) << Core_Common::wide_to_utf8(entry->name);
        std::vector<std::wstring> placeholders;
        const std::wstring english_text = english->text();
        for (std::size_t at = english_text.find(L"${"); at != std::wstring::npos; at = english_text.find(L"${", at + 2))
            placeholders.push_back(english_text.substr(at, english_text.find(L'}', at) - at + 1));
        for (const wchar_t* language : {L"zh_cn", L"zh_tw", L"es_es"}) {
            const Core_Common::xml_node_t* text = entry->find_child_const(language);
            ASSERT_NE(text, nullptr) << Core_Common::wide_to_utf8(entry->name) << " has no "
                                     << Core_Common::wide_to_utf8(language);
            for (const std::wstring& placeholder : placeholders)
                EXPECT_NE(text->text().find(placeholder), std::wstring::npos)
                    << Core_Common::wide_to_utf8(entry->name) << " in " << Core_Common::wide_to_utf8(language);
        }
    }
}

// A small torrent seeded by aria2, announced through opentracker, both on
// 127.0.0.1 with ports of their own.
class SeededTorrent {
public:
    SeededTorrent() {
        std::mt19937 random(14);
        content_.resize(300001);
        for (char& byte : content_) byte = static_cast<char>(random());
        fs::create_directories(dir_.file("seed"));
        qv_test::write_bytes(dir_.file("seed/payload.bin"), content_);
        // The tracker's whitelist needs the info hash, which does not depend
        // on the announce address: a first torrent gives the hash.
        make_torrent("http://127.0.0.1:1/announce");
        const std::string hash = Core_Common::wide_to_utf8(torrent_info_hash_text(torrent_));
        std::string hash_hex;
        for (char c : hash) hash_hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        tracker_ = std::make_unique<qv_test::OpenTracker>(hash_hex);
        make_torrent(tracker_->url());
        seeder_ = std::make_unique<qv_test::Aria2Seeder>(dir_.file("payload.torrent"), dir_.file("seed"));
    }
    bool ready() const { return !torrent_.empty() && tracker_->ready() && seeder_->running(); }
    const std::string& torrent() const { return torrent_; }
    const std::string& content() const { return content_; }

private:
    void make_torrent(const std::string& announce) {
        fs::remove(dir_.file("payload.torrent"));
        const qv_test::run_result_t made =
            qv_test::run_program({"mktorrent", "-a", announce, "-l", "15", "-n", "payload.bin", "-o",
                                  dir_.file("payload.torrent"), dir_.file("seed/payload.bin")});
        torrent_ = made.status == 0 ? qv_test::read_bytes(dir_.file("payload.torrent")) : std::string();
    }

    qv_test::TempDir dir_;
    std::string content_;
    std::string torrent_;
    std::unique_ptr<qv_test::OpenTracker> tracker_;
    std::unique_ptr<qv_test::Aria2Seeder> seeder_;
};

// Presses a key (xdotool's name) through the X server, as the user's
// keyboard does, into the top-level window once it holds the keyboard focus
// (the control focused inside it takes the key); false when the window
// would not take the focus.
bool press_key(wxTopLevelWindow* window, const std::string& key) {
    const unsigned long id = qv_test::find_window("^" + std::string(window->GetTitle().utf8_str()) + "$", 10000);
    return id != 0 && qv_test::focus_window(id, 10000) && qv_test::press_keys_in(id, {key}) == 1;
}

struct download_case_t {
    const char* what;
    const char* user_dirs;    // the contents of user-dirs.dirs; null: no file
    const char* folder;       // where the download goes, under the home folder
    bool focus_folder_field;  // Enter pressed in the save folder field
    const char* stored;       // DefaultDownloadPath in the settings, under the home folder; null: none
};

void PrintTo(const download_case_t& c, std::ostream* os) { *os << c.what; }

class DownloadNow : public testing::TestWithParam<download_case_t> {};

TEST_P(DownloadNow, EnterPressesDownloadNowWhichDownloadsIntoTheUsersDownloadFolder) {
    const download_case_t& c = GetParam();
    if (!qv_test::Aria2Seeder::installed()) GTEST_SKIP() << "aria2c is not installed (scripts/install_deps.sh installs it)";
    qv_test::AssertsFail asserts_fail;
    wxTestingModalHook no_dialog(__FILE__, __LINE__, "download");  // "Invalid Path!" would fail
    SessionLanguage language("en_US");
    // A fresh home folder: no settings, no stored save folder.
    qv_test::TempDir home;
    qv_test::ScopedEnvironment user_home("HOME", home.path());
    qv_test::ScopedConfigHome config(home.file(".config"));
    if (c.user_dirs) {
        fs::create_directories(home.file(".config"));
        qv_test::write_bytes(home.file(".config/user-dirs.dirs"), c.user_dirs);
    }
    if (c.stored) {
        fs::create_directories(home.file(".config/QuillmarVuru"));
        qv_test::write_bytes(home.file(".config/QuillmarVuru/settings.xml"),
                             "<?xml version=\"1.0\"?><QuillmarVuru><Settings><DefaultDownloadPath>" +
                                 home.file(c.stored) + "</DefaultDownloadPath></Settings></QuillmarVuru>");
    }
    SeededTorrent seeded;
    ASSERT_TRUE(seeded.ready());

    RunningProgram program(package_zip("Payload", seeded.torrent()));
    QuillmarLitFrame* frame = program.frame();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->window_state(), QuillmarLitFrame::window_task_open);
    auto* folder_field = program.control<wxTextCtrl>(QuillmarLitFrame::id_save_folder);
    auto* begin = program.control<wxButton>(QuillmarLitFrame::id_begin);
    const std::string folder = home.file(c.folder);
    EXPECT_EQ(std::string(folder_field->GetValue().utf8_str()), folder);
    EXPECT_FALSE(fs::exists(folder));  // made by Download Now!
    EXPECT_EQ(frame->GetDefaultItem(), begin);

    program.settle();
    if (c.focus_folder_field) folder_field->SetFocus();
    ASSERT_TRUE(press_key(frame, "Return"));
    ASSERT_TRUE(qv_test::pump_until([&] { return !begin->IsEnabled(); }, 10000)) << "Enter did not press Download Now!";
    ASSERT_NE(CtrlTaskManage::instance(), nullptr);

    const std::string file = folder + "/payload.bin";
    EXPECT_TRUE(qv_test::pump_until([&] { return qv_test::read_bytes(file) == seeded.content(); }, 90000))
        << file << " holds " << qv_test::read_bytes(file).size() << " bytes";
    no_dialog.CheckUnmetExpectations();
}

INSTANTIATE_TEST_SUITE_P(
    FreshHome, DownloadNow,
    testing::Values(
        download_case_t{"UserDirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched here\"\n", "Fetched here", false, nullptr},
        download_case_t{"NoUserDirs", nullptr, "Downloads", true, nullptr},
        // The folder the user chose for earlier downloads still comes first.
        download_case_t{"StoredFolderWins", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched here\"\n", "chosen/before", false,
                        "chosen/before"}),
    [](const testing::TestParamInfo<download_case_t>& info) { return std::string(info.param.what); });

}  // namespace
