#include "app/core_holder.h"
#include "app/gui_quillmar_vuru_app.h"
#include "app/language_table.h"
#include "core/common/interface_timer.h"
#include "core/network/interface_socket.h"

#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/modalhook.h>
#include <wx/testing.h>
#include <wx/toplevel.h>

#include <cstdlib>
#include <string>

namespace {

// Answers the error box with OK and keeps what it said.
class CaptureMessageBox : public wxExpectModalBase<wxMessageDialog> {
public:
    CaptureMessageBox(wxString* message, wxString* caption, long* style)
        : message_(message), caption_(caption), style_(style) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override {
        *message_ = dialog->GetMessage();
        *caption_ = dialog->GetTitle();
        *style_ = dialog->GetMessageDialogStyle();
        return wxID_OK;
    }

private:
    wxString* message_;
    wxString* caption_;
    long* style_;
};

// This test program carries no download package, like the plain program.
TEST(StartUpTest, WithoutAPackageTheBoxIsShownInTheUsersLanguageAndNoCoreIsCreated) {
    struct case_t {
        const char* lang;
        const wchar_t* text;
    };
    const case_t cases[] = {
        {"en_US.UTF-8", L"corrupt execute file."},
        {"es_ES.UTF-8", L"Prompt_BadExecute"},  // the key has no Spanish text
        {"zh_CN.UTF-8", L"\u7a0b\u5e8f\u6587\u4ef6\u5df2\u635f\u574f\u3002"},
    };
    auto* app = get_app();
    ASSERT_NE(app, nullptr);
    for (const case_t& c : cases) {
        setenv("LANG", c.lang, 1);
        unsetenv("LC_ALL");
        unsetenv("LANGUAGE");
        unsetenv("LC_MESSAGES");
        get_language_table().set_language(LanguageTable::lang_none);
        wxString message, caption;
        long style = 0;
        bool started = true;
        wxTEST_DIALOG(started = app->OnInit(), CaptureMessageBox(&message, &caption, &style));
        EXPECT_FALSE(started) << c.lang;
        EXPECT_EQ(message, wxString(c.text)) << c.lang;
        EXPECT_EQ(caption, "QuillmarVuru");
        EXPECT_TRUE(style & wxICON_ERROR);
        EXPECT_EQ(CoreHolder::instance(), nullptr);
        EXPECT_EQ(Core_Common::InterfaceTimer::instance(), nullptr);
        EXPECT_EQ(Core_Socket::InterfaceSocket::instance(), nullptr);
        EXPECT_TRUE(wxTopLevelWindows.empty());
    }
}

}  // namespace
