#include "core/network/http_form.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Core_HTTPClient::http_form_t;
using Core_HTTPClient::parse_post_form_data;

const std::string multipart = "multipart/form-data; boundary=----XyZ";

std::string field(const std::string& name, const std::string& value) {
    return "------XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string file(const std::string& name, const std::string& file_name, const std::string& data) {
    return "------XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file_name +
           "\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" + data + "\r\n";
}

const std::string closing = "------XyZ--\r\n";

struct form_case_t {
    const char* what;
    std::string content_type;
    std::string body;
    std::map<std::string, std::string> fields;
    std::string file_data;
    std::string file_name;
    std::string file_field_name;
};

TEST(HttpFormTest, ParsesBodiesAndStopsAtTheFirstUnreadablePart) {
    const std::string torrent = std::string("d4:info\0\r\n--\r\nXyZe", 19);  // binary, with line breaks
    const std::vector<form_case_t> cases = {
        {"url-encoded", "application/x-www-form-urlencoded", "a=1&save_path=%2Ftmp%2Fx+y&a=2",
         {{"a", "2"}, {"a[0]", "1"}, {"a[1]", "2"}, {"save_path", "/tmp/x y"}}, "", "", ""},
        {"url-encoded with a charset is not recognised", "application/x-www-form-urlencoded; charset=UTF-8",
         "a=1", {}, "", "", ""},
        {"unknown content type", "text/plain", "a=1", {}, "", "", ""},
        {"multipart needs its exact lower-case prefix", "Multipart/form-data; boundary=----XyZ",
         field("a", "1") + closing, {}, "", "", ""},
        {"fields and a file", multipart,
         field("save_path", "/tmp/dl") + file("torrent_file", "a.torrent", torrent) + field("b", "2") + closing,
         {{"save_path", "/tmp/dl"}, {"b", "2"}}, torrent, "a.torrent", "torrent_file"},
        {"header names in any case, doubled blanks", multipart,
         "------XyZ\r\nCONTENT-DISPOSITION:  form-data;  name=\"a\" \r\n\r\nv\r\n" + closing, {{"a", "v"}}, "", "",
         ""},
        {"quoted boundary keeps its quotes and matches nothing", "multipart/form-data; boundary=\"----XyZ\"",
         field("a", "1") + closing, {}, "", "", ""},
        {"no boundary", "multipart/form-data; charset=UTF-8", field("a", "1") + closing, {}, "", "", ""},
        {"empty boundary", "multipart/form-data; boundary=", field("a", "1") + closing, {}, "", "", ""},
        {"a value keeps its first line only", multipart, field("a", "one\r\ntwo") + field("b", "2") + closing,
         {{"a", "one"}, {"b", "2"}}, "", "", ""},
        {"an unquoted name ends the parse", multipart,
         field("a", "1") + "------XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\n2\r\n" + field("c", "3") +
             closing,
         {{"a", "1"}}, "", "", ""},
        {"a field with a Content-Type line ends the parse", multipart,
         field("a", "1") + "------XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\nContent-Type: text/plain"
                           "\r\n\r\n2\r\n" + closing,
         {{"a", "1"}}, "", "", ""},
        {"a part without a disposition line ends the parse", multipart,
         field("a", "1") + "------XyZ\r\nContent-Type: text/plain\r\n\r\n2\r\n" + field("c", "3") + closing,
         {{"a", "1"}}, "", "", ""},
        {"a file without Content-Type is not stored", multipart,
         field("a", "1") + "------XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.torrent\"\r\n"
                           "\r\nDATA\r\n" + closing,
         {{"a", "1"}}, "", "", ""},
        {"a file with an unquoted name is not stored", multipart,
         "------XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=x.torrent\r\n"
         "Content-Type: application/octet-stream\r\n\r\nDATA\r\n" + closing,
         {}, "", "", ""},
        {"two files: the second is kept", multipart,
         file("f1", "one.torrent", "first") + file("f2", "two.torrent", "second") + closing, {}, "second",
         "two.torrent", "f2"},
        {"an empty file", multipart, file("f", "e.torrent", "") + closing, {}, "", "e.torrent", "f"},
        {"a file whose boundary never comes again is not stored", multipart,
         field("a", "1") + file("f", "x.torrent", "DATA"), {{"a", "1"}}, "", "", ""},
        {"a field whose value has no line break is not stored", multipart, field("a", "1") + "------XyZ\r\n"
         "Content-Disposition: form-data; name=\"b\"\r\n\r\nno end", {{"a", "1"}}, "", "", ""},
        {"a file name sent with a path keeps its last element", multipart,
         file("f", "C:\\Users\\me\\a.torrent", "x") + closing, {}, "x", "a.torrent", "f"},
        {"a file name cannot climb out of a folder", multipart, file("f", "../../etc/passwd", "x") + closing, {},
         "x", "passwd", "f"},
        {"a file named .. has no name", multipart, file("f", "..", "x") + closing, {}, "x", "", "f"},
    };
    for (const form_case_t& c : cases) {
        SCOPED_TRACE(c.what);
        http_form_t form;
        form.fields["stale"] = "old";
        form.file_data = "old";
        parse_post_form_data(form, c.content_type, c.body);
        EXPECT_EQ(form.fields, c.fields);
        EXPECT_EQ(form.wide_fields.size(), c.fields.size());
        EXPECT_EQ(form.file_data, c.file_data);
        EXPECT_EQ(form.file_name, c.file_name);
        EXPECT_EQ(form.file_field_name, c.file_field_name);
    }
}

TEST(HttpFormTest, WideFieldsAreReadAsUtf8) {
    http_form_t form;
    parse_post_form_data(form, multipart, field("\xE5\x90\x8D", "\xE4\xBD\xA0\xE5\xA5\xBD") + closing);
    EXPECT_EQ(form.wide_fields.at(L"\u540D"), L"\u4F60\u597D");
    parse_post_form_data(form, "application/x-www-form-urlencoded", "save_path=%E4%BD%A0+%2F");
    EXPECT_EQ(form.wide_fields.at(L"save_path"), L"\u4F60 /");
}

// Every prefix of a well-formed body, as a peer that stops sending or a
// hostile one would give it: never a read past the end (the sanitizers
// watch), and only parts that arrived whole are kept.
TEST(HttpFormTest, TruncatedBodiesKeepOnlyWholeParts) {
    const std::string body = field("a", "1") + file("f", "x.torrent", "0123\r\n456789") + field("b", "2") + closing;
    http_form_t whole;
    parse_post_form_data(whole, multipart, body);
    ASSERT_EQ(whole.fields.size(), 2u);
    ASSERT_EQ(whole.file_data, "0123\r\n456789");
    for (std::size_t length = 0; length < body.size(); ++length) {
        http_form_t form;
        parse_post_form_data(form, multipart, body.substr(0, length));
        for (const auto& [name, value] : form.fields) EXPECT_EQ(whole.fields.at(name), value) << length;
        if (!form.file_name.empty()) {
            EXPECT_EQ(form.file_data, whole.file_data) << length;
        }
    }
}

}  // namespace
