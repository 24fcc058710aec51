/*
 * Covers a tree node that parses XML from memory or file, offers typed access to attributes and
 * text, finds descendants by path and writes itself back. Text and attribute values are held as
 * UTF-8, while names of elements and the typical accessors are wide. Most tests build or parse a
 * small tree and compare fields or exact output. The file tests add the promises that a failed
 * save keeps the old file and a failed open keeps the node. The closing tests build the same tree
 * with libxml2 and use its dump as the measure for the node's own writer.
 */
#include "core/common/xml_node.h"

#include "core/common/string_utils.h"
#include "core/common/vector_buffer.h"
#include "fuzz/xml_round_trip.h"
#include "tests/support/fuzz_inputs.h"
#include "tests/support/temp_dir.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <libxml/tree.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace Core_Common;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

namespace {

// Binary mode keeps the bytes exact. A file that cannot be opened yields an empty string, not an
// error.
std::string read_all(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream truncates the file, and closes it at the end of the statement, so the data
// is on hand for the next call that opens it.
void write_all(const std::string& file, const std::string& data) {
    std::ofstream(file, std::ios::binary) << data;
}

}  // namespace

TEST(XmlNode, ParseKeepsAttributesChildrenAndDropsMixedText) {
    xml_node_t node;
    // Text beside child elements is dropped, here both "hi" and "there", and the comment and the
    // processing instruction produce no child.
    ASSERT_TRUE(node.parse_string("<a x=\"1\" y=''>hi<b/>there<!-- c --><?pi x?></a>"));
    EXPECT_EQ(node.name, L"a");
    EXPECT_EQ(node.utf8_text, "");
    ASSERT_EQ(node.attributes.size(), 2u);
    EXPECT_EQ(node.attributes[0], (std::pair<std::string, std::string>{"x", "1"}));
    EXPECT_EQ(node.attributes[1], (std::pair<std::string, std::string>{"y", ""}));
    ASSERT_EQ(node.children.size(), 1u);
    EXPECT_EQ(node.children[0]->name, L"b");

    // Blanks are kept; CDATA and the predefined entities are text.
    ASSERT_TRUE(node.parse_string("<r>  a &amp; <![CDATA[<b>]]> \xC3\xA9 </r>"));
    EXPECT_EQ(node.utf8_text, "  a & <b> \xC3\xA9 ");
    EXPECT_EQ(node.text(), L"  a & <b> \u00E9 ");
    EXPECT_TRUE(node.children.empty());

    // Duplicate names keep their order; find_child gives the first.
    ASSERT_TRUE(node.parse_string("<r><i n='1'/><j/><i n='2'/></r>"));
    ASSERT_EQ(node.children.size(), 3u);
    std::wstring n;
    ASSERT_TRUE(node.find_child(L"i")->get_attribute(L"n", n));
    EXPECT_EQ(n, L"1");
    // Names are matched with regard to case.
    EXPECT_EQ(node.find_child(L"I"), nullptr);
    const xml_node_t& cnode = node;
    EXPECT_EQ(cnode.find_child_const(L"j"), node.children[1]);
}

TEST(XmlNode, ParseFailuresLeaveTheNodeEmpty) {
    const std::vector<std::string> bad = {
        "",
        "<a x='1' x='2'/>",  // a repeated attribute is not well-formed
        "<a><b></a>",
        "not xml",
        "<a/><b/>",
        "<a>&undefined;</a>",
        "<?xml version='1.0'?>",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        // The node is filled beforehand, because only then do the checks below show that a failed
        // parse clears it.
        xml_node_t node;
        node.name = L"old";
        node.utf8_text = "old";
        node.attributes.emplace_back("k", "v");
        node.add_child(L"c");
        EXPECT_FALSE(node.parse_string(text));
        EXPECT_TRUE(node.name.empty());
        EXPECT_TRUE(node.utf8_text.empty());
        EXPECT_TRUE(node.attributes.empty());
        EXPECT_TRUE(node.children.empty());
    }
    xml_node_t node;
    // Null data and a zero length are refused as a failure; "<a/>" with length 0 is not read up to
    // its terminator.
    EXPECT_FALSE(node.parse_memory(nullptr, 5));
    EXPECT_FALSE(node.parse_memory("<a/>", 0));
}

TEST(XmlNode, ExternalEntitiesAreNeverFetched) {
    qv_test::TempDir dir;
    write_all(dir.file("secret"), "SECRET");
    // A server on the loopback address stands for one the document names:
    // it counts and drops every connection, so a fetch fails fast and shows.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_NE(listener, -1);
    // The port is left at 0, so the system picks a free one. getsockname() reads it back for the
    // addresses in the document.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    // The assertions that can leave the test early all stand before this line: returning while the
    // thread is joinable would destroy it and end the program.
    std::thread server_thread([&] {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            // The 10 ms timeout brings the loop back to its stop flag; a wait without limit would
            // hang the join below.
            if (::poll(&p, 1, 10) != 1) continue;
            const int c = ::accept(listener, nullptr, nullptr);
            if (c == -1) continue;
            ++connections;
            ::close(c);
        }
    });
    const std::string server = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // Three ways out are tried at once: an external DTD, an entity naming a local file and an
    // entity naming the server.
    const std::string doc = "<!DOCTYPE a SYSTEM \"" + server + "/a.dtd\" [<!ENTITY e SYSTEM \"file://" +
                            dir.file("secret") + "\"><!ENTITY n SYSTEM \"" + server + "/n\">]><a>&e;&n;</a>";
    xml_node_t node;
    // Either refusing the document or parsing it without the entity's content is acceptable, so
    // the result of the parse itself is not checked.
    if (node.parse_string(doc)) {
        EXPECT_EQ(node.utf8_text.find("SECRET"), std::string::npos);
    }
    stop = true;
    server_thread.join();
    ::close(listener);
    // The count is read after the join, so the server thread can no longer change it.
    EXPECT_EQ(connections, 0);
}

TEST(XmlNode, AttributeSetters) {
    xml_node_t node;
    node.set_attribute(L"a", L"1");
    node.set_attribute(L"b", L"2");
    node.set_attribute(L"a", L"");  // empty: the old value stays
    EXPECT_EQ(node.attributes[0].second, "1");
    node.set_attribute(L"a", L"3");  // in place, keeping its position
    node.set_attribute_ansi(L"c", "\xC3\xA9");
    // The empty-value rule holds for this setter as well, and the null pointer two lines below is
    // treated the same way: the earlier value stays.
    node.set_attribute_ansi(L"c", "");
    node.set_attribute_wchars(L"d", L"w");
    node.set_attribute_wchars(L"d", nullptr);
    node.set_attribute_bool(L"e", false);
    node.set_attribute(L"\u00E9", L"\u20AC");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "3"}, {"b", "2"}, {"c", "\xC3\xA9"}, {"d", "w"}, {"e", "false"},
        {"\xC3\xA9", "\xE2\x82\xAC"}};
    // Comparing the whole vector checks the order too: attributes stand in the order in which they
    // were first set.
    EXPECT_EQ(node.attributes, expected);

    std::wstring w = L"untouched";
    // The name is matched with regard to case, and a failed read leaves the output alone.
    EXPECT_FALSE(node.get_attribute(L"A", w));
    EXPECT_EQ(w, L"untouched");
    EXPECT_TRUE(node.get_attribute(L"\u00E9", w));
    EXPECT_EQ(w, L"\u20AC");
    std::string s;
    EXPECT_TRUE(node.get_attribute_ansi(L"c", s));
    EXPECT_EQ(s, "\xC3\xA9");
}

TEST(XmlNode, BoolReadersTable) {
    struct Case {
        std::string value;
        bool attr_result;
        bool attr_value;  // out after the call, starting from the opposite of text_value
        bool text_value;
    };
    // The attribute reader accepts only the words true and false, in any case, and reports failure
    // for the rest. The text reader has no failure: 1, x5 and -2 read as true, while 0, the empty
    // text and yes read as false. The third column is compared only where the second is true.
    const std::vector<Case> cases = {
        {"TRUE", true, true, true},   {"true", true, true, true},   {"False", true, false, false},
        {"1", false, false, true},    {"x5", false, true, true},   {"0", false, true, false},
        {"", false, true, false},     {"yes", false, true, false}, {"-2", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        xml_node_t node;
        node.attributes.emplace_back("f", c.value);
        node.utf8_text = c.value;
        // Starting from the opposite of the expected value exposes a reader that reports success
        // but writes nothing.
        bool out = !c.text_value;
        EXPECT_EQ(node.get_attribute_bool(L"f", out), c.attr_result);
        if (c.attr_result) {
            EXPECT_EQ(out, c.attr_value);
        } else {
            EXPECT_EQ(out, !c.text_value);  // untouched
        }
        bool text_out = !c.text_value;
        node.get_text_bool(text_out);
        EXPECT_EQ(text_out, c.text_value);
    }
    xml_node_t node;
    bool out = true;
    EXPECT_FALSE(node.get_attribute_bool(L"missing", out));
    EXPECT_TRUE(out);
}

TEST(XmlNode, TimeAndIpAttributes) {
    xml_node_t node;
    const ptime t = time_from_string("2011-03-15 14:25:30");
    node.set_attribute_time(L"t", t);
    EXPECT_EQ(node.attributes[0].second, "2011-03-15 14:25:30");
    node.set_attribute_time(L"t", ptime(boost::posix_time::not_a_date_time));  // sets nothing
    node.attributes.emplace_back("empty", "");
    // 1300199130 seconds after 1970 is 2011-03-15 14:25:30 in UTC, the same moment as t.
    node.attributes.emplace_back("unix", "1300199130");
    node.attributes.emplace_back("junk", "yesterday");

    ptime out = t;
    // Unlike the bool reader, this one resets its output when the attribute is missing.
    EXPECT_FALSE(node.get_attribute_time(L"missing", out));
    EXPECT_TRUE(out.is_not_a_date_time());
    EXPECT_TRUE(node.get_attribute_time(L"t", out));
    EXPECT_EQ(out, t);
    EXPECT_TRUE(node.get_attribute_time(L"empty", out));
    EXPECT_TRUE(out.is_not_a_date_time());
    EXPECT_TRUE(node.get_attribute_time(L"unix", out));  // the fallback parser
    EXPECT_EQ(out, t);
    // The result tells only whether the attribute exists. An unreadable value still returns true,
    // so a caller must test the time itself as well.
    EXPECT_TRUE(node.get_attribute_time(L"junk", out));
    EXPECT_TRUE(out.is_not_a_date_time());

    node.attributes.emplace_back("ip", "1.2.3.4");
    node.attributes.emplace_back("bad_ip", "abc");
    std::uint32_t ip = 7;
    EXPECT_TRUE(node.get_attribute_ip(L"ip", ip));
    // The address is kept in network byte order: the first octet is first in memory, whatever the
    // byte order of the machine.
    const unsigned char* octets = reinterpret_cast<const unsigned char*>(&ip);
    EXPECT_EQ(octets[0], 1);
    EXPECT_EQ(octets[3], 4);
    // As with times, an unreadable address returns true and gives 0; a missing one returns false
    // and also gives 0.
    EXPECT_TRUE(node.get_attribute_ip(L"bad_ip", ip));
    EXPECT_EQ(ip, 0u);
    ip = 7;
    EXPECT_FALSE(node.get_attribute_ip(L"missing", ip));
    EXPECT_EQ(ip, 0u);
}

TEST(XmlNode, NumericAttributes) {
    xml_node_t node;
    xml_set_int(node, L"i", -5);
    // 4000000000 does not fit a signed 32-bit int, so it shows that the unsigned path is used
    // throughout; the next line does the same for 64 bits with the largest value.
    xml_set_uint(node, L"u", 4000000000u);
    xml_set_uint64(node, L"u64", 18446744073709551615ull);
    xml_set_attribute_u16(node, L"p", 65535);
    xml_set_attribute_i64(node, L"i64", -9223372036854775807ll);
    xml_set_attribute_u64(node, L"a64", 5);
    node.attributes.emplace_back("big", "70000");
    node.attributes.emplace_back("text", "12x");
    node.attributes.emplace_back("negative", "-1");
    node.attributes.emplace_back("long", "99999999999999999999999999");

    int i = 0;
    unsigned u = 0;
    std::uint64_t u64 = 0;
    std::uint16_t p = 0;
    EXPECT_TRUE(xml_get_int(node, L"i", i));
    EXPECT_EQ(i, -5);
    EXPECT_TRUE(xml_get_uint(node, L"u", u));
    EXPECT_EQ(u, 4000000000u);
    EXPECT_TRUE(xml_get_uint64(node, L"u64", u64));
    EXPECT_EQ(u64, 18446744073709551615ull);
    EXPECT_TRUE(xml_get_attribute_u16(node, L"p", p));
    EXPECT_EQ(p, 65535);
    std::string s;
    node.get_attribute_ansi(L"i64", s);
    EXPECT_EQ(s, "-9223372036854775807");
    EXPECT_TRUE(xml_get_uint64(node, L"a64", u64));
    EXPECT_EQ(u64, 5u);

    // Values that do not convert leave the target alone.
    p = 9;
    // Each name fails for its own reason: 70000 is above 65535, -1 has a sign, the long one
    // overflows every integer type, and 12x has characters left after the number.
    for (const wchar_t* name : {L"big", L"negative", L"long", L"text"})
        EXPECT_FALSE(xml_get_attribute_u16(node, name, p)) << name;
    EXPECT_EQ(p, 9);
    // A sign never wraps to a huge unsigned value.
    u64 = 9;
    u = 9;
    EXPECT_FALSE(xml_get_uint64(node, L"negative", u64));
    EXPECT_FALSE(xml_get_uint(node, L"negative", u));
    EXPECT_EQ(u64, 9u);
    EXPECT_EQ(u, 9u);
    i = 9;
    EXPECT_FALSE(xml_get_int(node, L"text", i));
    EXPECT_FALSE(xml_get_int(node, L"missing", i));
    EXPECT_EQ(i, 9);
}

TEST(XmlNode, TextAccessorsAndUrls) {
    xml_node_t node;
    node.set_text(L"\u20AC x");
    EXPECT_EQ(node.utf8_text, "\xE2\x82\xAC x");
    // A null pointer empties the text, unlike set_attribute_wchars, which keeps the old value.
    node.set_text_wchars(nullptr);
    EXPECT_EQ(node.utf8_text, "");
    node.set_text_ansi("caf\xC3\xA9");
    std::string ansi;
    node.get_text_ansi(ansi);
    EXPECT_EQ(ansi, "caf\xC3\xA9");

    // Addresses are stored readable and handed out in wire form.
    node.set_text_url("http://h/dir%20name/%E2%82%AC");
    EXPECT_EQ(node.text(), L"http://h/dir name/\u20AC");
    std::string url;
    node.get_text_url(url);
    EXPECT_EQ(url, "http://h/dir%20name/%E2%82%AC");

    // The path is decoded for storage and encoded again on reading, but the query keeps its %20 in
    // both directions.
    node.set_attribute_url(L"u", "http://h/a%20b?q=%20");
    EXPECT_EQ(node.attributes[0].second, "http://h/a b?q=%20");
    EXPECT_TRUE(node.get_attribute_url(L"u", url));
    EXPECT_EQ(url, "http://h/a%20b?q=%20");
    // A missing attribute clears the output here, where get_attribute leaves it as it was.
    EXPECT_FALSE(node.get_attribute_url(L"missing", url));
    EXPECT_EQ(url, "");

    // Characters XML does not allow read back as "_".
    node.set_text(L"a\u0001b");
    std::wstring w;
    node.get_text(w);
    EXPECT_EQ(w, L"a_b");
}

TEST(XmlNode, FindPath) {
    xml_node_t root;
    root.name = L"r";
    xml_node_t* x = root.add_child(L"x");
    xml_node_t* y = x->add_child(L"y");
    // A second y makes the lookups below prove that the first match is returned.
    x->add_child(L"y");
    // Empty steps from doubled, leading or trailing slashes are skipped, so this is the path x/y.
    EXPECT_EQ(root.find_path(L"x//y/"), y);
    EXPECT_EQ(root.find_path(L"/x/y"), y);
    EXPECT_EQ(root.find_path(L"x"), x);
    // A path without a single step finds nothing; it does not stand for the node itself.
    EXPECT_EQ(root.find_path(L""), nullptr);
    EXPECT_EQ(root.find_path(L"/"), nullptr);
    EXPECT_EQ(root.find_path(L"//"), nullptr);
    EXPECT_EQ(root.find_path(L"x/z"), nullptr);
    EXPECT_EQ(root.find_path(L"x/z/y"), nullptr);
    // The search starts among the children, so the root's own name is not a step.
    EXPECT_EQ(root.find_path(L"r/x"), nullptr);
}

TEST(XmlNode, SerialisesExactBytes) {
    xml_node_t root;
    root.name = L"Settings";
    root.set_text(L"root text is not written");
    root.set_attribute(L"Version", L"0.1");
    xml_node_t* item = root.add_child(L"Item");
    item->set_attribute(L"name", L"a\"b");
    item->set_text(L"x<y & \u00E9");
    xml_node_t* group = root.add_child(L"Group");
    group->attributes.emplace_back("empty", "");
    group->add_child(L"Leaf");
    // An element with both text and children is written on one line even when indenting, since
    // added blanks would become part of its content.
    xml_node_t* both = group->add_child(L"Both");
    both->set_text(L"t");
    both->add_child(L"In");

    std::string out;
    root.to_string(out, true);
    EXPECT_EQ(out,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<Settings Version=\"0.1\">\n"
              "  <Item name=\"a&quot;b\">x&lt;y &amp; \xC3\xA9</Item>\n"
              "  <Group empty=\"\">\n"
              "    <Leaf/>\n"
              "    <Both>t<In/></Both>\n"
              "  </Group>\n"
              "</Settings>\n");

    // Without indentation the line breaks after the declaration and at the end of the document
    // remain.
    root.to_string(out, false);
    EXPECT_EQ(out,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<Settings Version=\"0.1\"><Item name=\"a&quot;b\">x&lt;y &amp; \xC3\xA9</Item>"
              "<Group empty=\"\"><Leaf/><Both>t<In/></Both></Group></Settings>\n");

    vector_buffer buffer;
    // The buffer gets the flat form: out still holds the result of to_string with false.
    root.to_buffer(buffer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), out);

    // Read back: the element with text and children loses its text.
    xml_node_t again;
    ASSERT_TRUE(again.parse_buffer(buffer));
    EXPECT_EQ(again.utf8_text, "");
    EXPECT_EQ(again.find_path(L"Item")->text(), L"x<y & \u00E9");
    std::wstring name;
    EXPECT_TRUE(again.find_path(L"Item")->get_attribute(L"name", name));
    EXPECT_EQ(name, L"a\"b");
    xml_node_t* back = again.find_path(L"Group/Both");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->utf8_text, "");
    EXPECT_EQ(back->children.size(), 1u);

    // The root's text is left out even when there is nothing else to write, so the element closes
    // itself.
    xml_node_t lone;
    lone.name = L"only";
    lone.set_text(L"abc");
    lone.to_string(out, true);
    EXPECT_EQ(out, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<only/>\n");
}

TEST(XmlNode, CharactersXmlForbidsAreWrittenReadably) {
    // A control character in a value must not make the whole file unreadable.
    xml_node_t root;
    root.name = L"r";
    root.set_attribute(L"a", L"x\u0001y");
    // U+FFFE is not a control character, but XML forbids it just the same, so it must be replaced
    // along with U+0002.
    root.add_child(L"c")->set_text(L"p\u0002q\uFFFEr");
    std::string out;
    root.to_string(out, true);
    xml_node_t back;
    ASSERT_TRUE(back.parse_string(out));
    std::wstring a;
    back.get_attribute(L"a", a);
    EXPECT_EQ(a, L"x_y");
    EXPECT_EQ(back.find_child(L"c")->text(), L"p_q_r");
}

TEST(XmlNode, UnnamedRootIsFatal) {
    xml_node_t root;
    root.add_child(L"c");
    std::string out;
    // Without a name there is no valid root tag, so writing throws instead of producing a document
    // that could not be read back.
    EXPECT_THROW(root.to_string(out, false), std::runtime_error);
}

TEST(XmlNode, ClearAndDestroyFreeTheTree) {
    auto* root = new xml_node_t;
    root->name = L"r";
    // Three levels under each of 50 children make clear() free grandchildren and deeper nodes, not
    // just the direct children.
    for (int i = 0; i < 50; ++i) root->add_child(L"c")->add_child(L"d")->add_child(L"e");
    root->clear();
    EXPECT_TRUE(root->children.empty());
    EXPECT_TRUE(root->name.empty());
    // The node is filled again after clear(), which shows that it stays usable and gives the
    // destructor a tree of its own to free.
    root->add_child(L"again")->add_child(L"deeper");
    delete root;  // the sanitizer reports anything left behind
}

TEST(XmlNode, LoadAndSaveFile) {
    qv_test::TempDir dir;
    xml_node_t root;
    root.name = L"Task";
    root.add_child(L"Name")->set_text(L"\u00E9t\u00E9");
    ASSERT_TRUE(root.save_file(dir.wfile("task.xml")));
    // A saved file has exactly the bytes of the indented text form.
    std::string saved;
    root.to_string(saved, true);
    EXPECT_EQ(read_all(dir.file("task.xml")), saved);

    xml_node_t loaded;
    ASSERT_TRUE(loaded.load_file(dir.wfile("task.xml")));
    EXPECT_EQ(loaded.find_path(L"Name")->text(), L"\u00E9t\u00E9");

    // A missing file or a folder leaves the node as it was.
    EXPECT_FALSE(loaded.load_file(dir.wfile("missing.xml")));
    EXPECT_FALSE(loaded.load_file(std::wstring(dir.path().begin(), dir.path().end())));
    EXPECT_EQ(loaded.name, L"Task");

    // A file that is not XML empties the node.
    write_all(dir.file("bad.xml"), "<Task>");
    EXPECT_FALSE(loaded.load_file(dir.wfile("bad.xml")));
    EXPECT_TRUE(loaded.name.empty());

    // Saving replaces the old contents whole (no tail of a longer old file).
    write_all(dir.file("task.xml"), std::string(10000, 'x'));
    ASSERT_TRUE(root.save_file(dir.wfile("task.xml")));
    EXPECT_EQ(read_all(dir.file("task.xml")), saved);

    // Saving does not create the folder; it reports failure.
    EXPECT_FALSE(root.save_file(dir.wfile("no_such_folder/task.xml")));
}

TEST(XmlNode, FailedSaveLeavesTheOldFileIntact) {
    qv_test::TempDir dir;
    const std::string old = "<?xml version=\"1.0\"?><Old/>";
    write_all(dir.file("settings.xml"), old);

    xml_node_t root;
    root.name = L"New";
    // 65536 characters are far more than the 4096 bytes allowed below, so the write is bound to
    // hit the limit.
    root.add_child(L"Big")->set_text(std::wstring(64 * 1024, L'z'));

    // The file system refuses to take the new contents (a file size limit
    // stands in for a full disk): the write fails part-way.
    struct rlimit saved_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    // By default SIGXFSZ ends the process. With the signal ignored, the write that passes the
    // limit fails with an error that save_file can report.
    const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved_limit;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is stored, and the limit and handler are put back before anything is checked,
    // because the limit applies to every file this process writes, test reports included.
    const bool saved_ok = root.save_file(dir.wfile("settings.xml"));
    setrlimit(RLIMIT_FSIZE, &saved_limit);
    std::signal(SIGXFSZ, saved_handler);

    EXPECT_FALSE(saved_ok);
    EXPECT_EQ(read_all(dir.file("settings.xml")), old);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind

    xml_node_t loaded;
    ASSERT_TRUE(loaded.load_file(dir.wfile("settings.xml")));
    EXPECT_EQ(loaded.name, L"Old");
}

// Every seed and every input the fuzzer found trouble with reads, writes and
// reads back as the fuzz target checks.
TEST(XmlNode, FuzzInputsRoundTrip) {
    const auto inputs = qv_test::fuzz_inputs("fuzz_xml", "xml");
    for (const auto& input : inputs) {
        EXPECT_TRUE(qv_fuzz::xml_round_trip(read_all(input))) << input;
    }
    // Without inputs the loop would check nothing and still pass.
    EXPECT_FALSE(inputs.empty());
}

namespace {

// What libxml2's formatted dump writes for a tree, built the way the
// written files were built with it: the oracle the direct writer must
// match byte for byte, or files written before read differently.
void dump_like_libxml(xmlNodePtr element, const xml_node_t& node) {
    // xmlSetProp replaces the value of a name that is already set and keeps its position, so a
    // repeated attribute ends up once, with the last value.
    for (const auto& [attr, value] : node.attributes) {
        xmlSetProp(element, BAD_CAST attr.c_str(),
                   value.empty() ? nullptr : BAD_CAST xml_safe(value).c_str());
    }
    for (const xml_node_t* child : node.children) {
        // Characters that XML forbids are replaced before the text reaches libxml2, and the
        // emptiness test then applies to the cleaned text. The local string also keeps the bytes
        // alive during the call below.
        const std::string text = xml_safe(child->utf8_text);
        // xmlNewTextChild escapes '&' and '<' in the content itself, where xmlNewChild would take
        // '&' as the start of an entity reference. The text becomes the element's first child, so
        // the elements added by the recursion follow it.
        xmlNodePtr added = xmlNewTextChild(element, nullptr, BAD_CAST wide_to_utf8(child->name).c_str(),
                                           text.empty() ? nullptr : BAD_CAST text.c_str());
        dump_like_libxml(added, *child);
    }
}

std::string libxml_text(const xml_node_t& root, bool indent) {
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    doc->standalone = 1;
    // The root gets no content, matching the node's writer, which leaves out the root's text.
    xmlNodePtr element = xmlNewDocNode(doc, nullptr, BAD_CAST wide_to_utf8(root.name).c_str(), nullptr);
    xmlDocSetRootElement(doc, element);
    dump_like_libxml(element, root);
    xmlChar* bytes = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &bytes, &size, "UTF-8", indent ? 1 : 0);
    // If the dump fails, bytes is still null and the string is empty; the parse in the caller then
    // fails and shows it.
    std::string out(reinterpret_cast<const char*>(bytes), bytes ? static_cast<std::size_t>(size) : 0);
    // The dump's memory belongs to libxml2's allocator and needs xmlFree. xmlFreeDoc releases the
    // tree, including every element attached to the root.
    xmlFree(bytes);
    xmlFreeDoc(doc);
    return out;
}

// What a reader takes from a document: names, attributes in order, text and
// children.
void expect_same_tree(const xml_node_t& expected, const xml_node_t& actual, const std::string& where) {
    EXPECT_EQ(expected.name, actual.name) << where;
    EXPECT_EQ(expected.attributes, actual.attributes) << where;
    EXPECT_EQ(expected.utf8_text, actual.utf8_text) << where;
    // This has to be an assertion, since the loop below indexes both lists by the expected count.
    // It leaves only this call; the comparison of the siblings goes on.
    ASSERT_EQ(expected.children.size(), actual.children.size()) << where;
    for (std::size_t i = 0; i < expected.children.size(); ++i)
        expect_same_tree(*expected.children[i], *actual.children[i], where + "/" + wide_to_utf8(actual.name));
}

// The written document reads back as the document libxml2's tree dump
// wrote did, so files written before and after read alike.
void expect_written_like_libxml(const xml_node_t& root, const std::string& what) {
    // The trees read back are compared here, not the bytes, so two spellings of the same character
    // count as equal. Indentation is tried both ways because added blanks could turn into text.
    for (const bool indent : {true, false}) {
        std::string written;
        root.to_string(written, indent);
        xml_node_t from_written;
        xml_node_t from_dump;
        ASSERT_TRUE(from_written.parse_string(written)) << what << "\n" << written;
        ASSERT_TRUE(from_dump.parse_string(libxml_text(root, indent))) << what;
        expect_same_tree(from_dump, from_written, what + (indent ? " (indented)" : ""));
    }
}

// Every fuzz input that parses, and trees the parser never makes: text
// beside child elements, every character escaped somewhere, characters XML
// does not allow, bytes that are not UTF-8, an attribute set twice, empty
// values, and nesting deeper than the indentation goes.
TEST(XmlNode, WritesWhatLibxml2sTreeDumpWrote) {
    int parsed = 0;
    for (const auto& input : qv_test::fuzz_inputs("fuzz_xml", "xml")) {
        xml_node_t node;
        // Inputs that do not parse have no tree to write, and a root without a name would make
        // to_string throw.
        if (!node.parse_string(read_all(input)) || node.name.empty()) continue;
        ++parsed;
        expect_written_like_libxml(node, input);
    }
    // If every input were skipped, the loop would prove nothing.
    EXPECT_GT(parsed, 0);

    xml_node_t root;
    root.name = L"Root";
    root.utf8_text = "the root's own text is not written";
    // The name twice appears with 1 and then 2; libxml2 keeps a single attribute with 2 in the
    // first position, and the writer's result must read the same.
    root.attributes = {{"a", "<&>\"'\t\n\r end"}, {"empty", ""}, {"twice", "1"}, {"b", "x"}, {"twice", "2"}};
    xml_node_t* mixed = root.add_child(L"Mixed");
    mixed->utf8_text = "text <&> \"quoted\"\t\n\r and children";
    mixed->add_child(L"Inner")->add_child(L"Deeper")->set_attribute(L"k", L"v");
    mixed->add_child(L"Empty");
    xml_node_t* odd = root.add_child(L"Odd");
    // Control characters, two bytes that cannot occur in UTF-8, valid two- and three-byte
    // characters, and last the encoding of U+FFFE, which is valid UTF-8 but forbidden in XML.
    odd->utf8_text = "ctl\x01\x1f bad\xff\xfe utf8 \xc3\xa9\xe2\x82\xac \xef\xbf\xbe";
    odd->attributes = {{"v", "\x02\x80 \xe6\x97\xa5"}};
    root.add_child(L"Plain")->set_attribute(L"n", L"1");
    xml_node_t* deep = &root;
    // Each step descends into the child just added, giving a single chain of 40 elements from L0
    // to L39 with text only at the end.
    for (int level = 0; level < 40; ++level) deep = deep->add_child(L"L" + std::to_wstring(level));
    deep->utf8_text = "bottom";
    expect_written_like_libxml(root, "hand-made tree");
}

// A document of the program's own shape (elements with attributes, the
// odd character escaped) keeps the bytes the tree dump wrote.
TEST(XmlNode, ADocumentOfAttributesKeepsTheTreeDumpsBytes) {
    xml_node_t root;
    root.name = L"Task";
    // A parser turns a raw tab or line break in an attribute value into a blank, so both have to
    // be written as character references to survive.
    root.set_attribute(L"Name", L"a <b> & \"c\"\tline\nend");
    xml_node_t* files = root.add_child(L"Files");
    for (int i = 0; i < 3; ++i) {
        xml_node_t* file = files->add_child(L"File");
        file->set_attribute(L"Path", L"dir/f" + std::to_wstring(i));
        file->set_attribute(L"Size", std::to_wstring(512 * i));
    }
    files->add_child(L"Empty");
    // A raw carriage return in text would be read back as a line feed, so it needs a character
    // reference as well.
    root.add_child(L"Note")->utf8_text = "text <&> \r kept";
    for (const bool indent : {true, false}) {
        std::string written;
        root.to_string(written, indent);
        // Here the bytes themselves must agree, which is stricter than the comparison of trees in
        // the test above.
        EXPECT_EQ(libxml_text(root, indent), written) << (indent ? "indented" : "flat");
    }
}

}  // namespace
