// Reply framing of the FTP control connection, the two limit replies and the
// texts of the "ftpclient" error category.
#include "core/network/ftp_reply.h"
#include "core/network/ftpclient_category.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Core_FTPClient;

// One row of the framing table. For any result but ftp_reply_complete, consumed is 0, so the
// caller's bytes stay where they are, and code is a mere filler that the loop does not compare.
struct framing_case_t {
    const char* name;
    std::string bytes;
    ftp_reply_read_enum result;
    int code;
    std::size_t consumed;
};

TEST(FTPReply, FramesOneReplyAtATime) {
    // The hyphen after 220 keeps the reply open; the blank after the last 220 closes it, so all
    // three lines are consumed together.
    const std::string multi = "220-Welcome\r\n220-second line\r\n220 ready\r\n";
    // A buffer of exactly max_ftp_reply_size bytes with no end of reply is already too long, as
    // the "endless line" row shows. The row after it has one finished line first, which does not
    // help, as that line carries no code.
    const framing_case_t cases[] = {
        {"single line", "200 ok\r\n", ftp_reply_complete, 200, 8},
        {"multi-line greeting is one reply", multi, ftp_reply_complete, 220, multi.size()},
        {"second reply left for the next delivery", "331 pw\r\n230 in\r\n", ftp_reply_complete, 331, 8},
        {"line without its CR LF yet", "220 almost", ftp_reply_incomplete, 0, 0},
        {"bare LF does not end a line", "220-a\n220 b\n", ftp_reply_incomplete, 0, 0},
        {"bare LF inside a continuation line", "220-a\n220 b\r\n221 c\r\n", ftp_reply_complete, 221,
         std::string("220-a\n220 b\r\n221 c\r\n").size()},
        {"code 000 does not end a reply", "000 x\r\n", ftp_reply_incomplete, 0, 0},
        {"digits without a blank do not end it", "220\r\n2200 x\r\n", ftp_reply_incomplete, 0, 0},
        {"text before the code line is kept", "hello\r\n250 done\r\n", ftp_reply_complete, 250, 17},
        {"endless line", std::string(max_ftp_reply_size, 'x'), ftp_reply_too_long, 0, 0},
        {"endless continuation lines", std::string(max_ftp_reply_size / 8, 'a') + "\r\n" +
                                           std::string(max_ftp_reply_size, '2'),
         ftp_reply_too_long, 0, 0},
    };
    for (const framing_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ftp_reply_t reply;
        // No row expects 99, so a reader that left consumed untouched on an incomplete or overlong
        // reply would fail here.
        std::size_t consumed = 99;
        EXPECT_EQ(read_ftp_reply(c.bytes.data(), c.bytes.size(), reply, consumed), c.result);
        EXPECT_EQ(consumed, c.consumed);
        if (c.result == ftp_reply_complete) {
            EXPECT_EQ(reply.code, c.code);
            // The text keeps its line ends and any lines before the code line, but nothing of a
            // following reply: "331 pw" with its CR LF is 8 bytes, and "230 in" stays out.
            EXPECT_EQ(reply.text, c.bytes.substr(0, c.consumed));
        }
    }
}

// The tail from CR LF to CR LF is 9 bytes. With 8 fewer filler bytes than the limit the reply ends
// one byte past it and is refused although its end has arrived; with 9 fewer it ends exactly on
// the limit. The trailing "more" does not count against it.
TEST(FTPReply, ReplyEndingJustInsideTheLimitIsComplete) {
    std::string bytes = std::string(max_ftp_reply_size - 8, 'a') + "\r\n226 x\r\n" + "more";
    ftp_reply_t reply;
    std::size_t consumed = 0;
    ASSERT_EQ(read_ftp_reply(bytes.data(), bytes.size(), reply, consumed), ftp_reply_too_long);
    bytes = std::string(max_ftp_reply_size - 9, 'a') + "\r\n226 x\r\n" + "more";
    ASSERT_EQ(read_ftp_reply(bytes.data(), bytes.size(), reply, consumed), ftp_reply_complete);
    EXPECT_EQ(consumed, max_ftp_reply_size);
    EXPECT_EQ(reply.code, 226);
}

TEST(FTPReply, LimitRepliesMatchWholeTextInAnyCase) {
    EXPECT_TRUE(is_session_limit_reply("530 Not logged in, only 2 sessions from same IP allowed concurrently.\r\n"));
    // Lower case, a two-digit count and a blank and tab in place of the full stop still match.
    EXPECT_TRUE(is_session_limit_reply("530 not logged in, only 10 sessions from same ip allowed concurrently \t\r\n"));
    // The code alone does not decide: 530 here and 425 below also come with other texts.
    EXPECT_FALSE(is_session_limit_reply("530 Login incorrect.\r\n"));
    // Only a whole match counts: a second line is not part of the pattern.
    EXPECT_FALSE(is_session_limit_reply(
        "530-Not logged in, only 2 sessions from same IP allowed concurrently.\r\n530 bye\r\n"));
    EXPECT_TRUE(is_pending_pasv_reply("425 Unable to listen, too many pending PASV requests from same client IP.\r\n"));
    EXPECT_FALSE(is_pending_pasv_reply("425 Can't open data connection.\r\n"));
}

TEST(FTPClientCategory, NamesAndMessages) {
    const boost::system::error_category& category = ftpclient_category();
    EXPECT_STREQ(category.name(), "ftpclient");
    // Codes 0 and 6 lie just outside the range 1 to 5 and share the fallback text.
    const std::pair<int, const char*> messages[] = {
        {1, "ftp refuse login"},          {2, "ftp too many users"},
        {3, "ftp reuest file not found"}, {4, "ftp serve not allow pasv mode"},
        {5, "ftp server response errors"}, {0, "ftp unkown error"},
        {6, "ftp unkown error"},
    };
    for (const auto& [code, text] : messages) EXPECT_EQ(category.message(code), text) << code;
    EXPECT_EQ(make_ftpclient_error(ftpclient_file_not_found).category(), category);
}

}  // namespace
