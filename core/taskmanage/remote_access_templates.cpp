/*
 * Holds the panel's HTML as constant strings, built by the compiler from joined literals, with no
 * code of its own. Some strings are whole documents, others are fragments: home stays open until
 * page_end is added, task_list_row makes the rows for task_list, and the two summaries are bare
 * table rows. The "${NAME}" marks are a contract with whatever fills them, so a name changed here
 * must change there too. Links and form targets use absolute paths under /panel/, so they work
 * from any page of the panel.
 */
#include "core/taskmanage/remote_access_templates.h"

namespace Core_RemoteAccess::templates {

// A macro and not a constant, because only literals can be joined at compile time. It leaves html
// and body open, so each page built on it has to close them. The note inside must stay a block
// comment: after "//" the joined continuation lines would all become part of the comment.
#define QV_PANEL_HEAD                                                                  \
    "<html>\r\n<head>\r\n"                                                             \
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"      \
    "<title>Quillmar Remote Download</title>\r\n"                                    \
    /* The panel has no icon: the browser is told so instead of asking. */           \
    "<link rel=\"icon\" href=\"data:,\">\r\n</head>\r\n<body>\r\n"
// Holds no placeholders, so any page can use it without filling anything. The bare ">" is visible
// text, the separator between the two links.
#define QV_PANEL_NAV "<a href=\"/panel/\">Home</a>\r\n>\r\n<a href=\"/panel/task_list\">Tasks</a>\r\n<br><br>\r\n"

// Not a complete document: the closing tags come from page_end, which leaves room for home_debug
// in between.
const char* const home = QV_PANEL_HEAD QV_PANEL_NAV
    "Version: ${VERSION_ASCII}<br>\r\n"
    "Build Date: ${BUILD_DATE}<br>\r\n";

// Belongs after home and before page_end. The pre element keeps the line breaks and spacing of the
// status text, yet the browser still reads markup inside it.
const char* const home_debug =
    "<br>Debug info:<br>\r\n"
    "<a href=\"/panel/http_share_list\">HTTP Shares</a><br>\r\n"
    "Status: <pre>${SYSTEM_STATUS}</pre>\r\n";

// Closes the body and html elements that QV_PANEL_HEAD opened.
const char* const page_end = "</body>\r\n</html>";

// Complete in itself, with a plain Home link in place of the navigation line; the version is the
// one value it needs.
const char* const bad_request = QV_PANEL_HEAD
    "Bad Request!<br>\r\n"
    "<a href=\"/panel/\">Home</a><br>\r\n"
    "Version: ${VERSION_ASCII}\r\n"
    "</body>\r\n</html>";

// TBODY_TASKLIST stands directly inside the table, so its value has to be whole rows of nine
// cells, as task_list_row gives. An empty value leaves just the heading row.
const char* const task_list = QV_PANEL_HEAD QV_PANEL_NAV
    "Up Time: ${HOUR}h${MINUTE}m${SECOND}s<br>\r\n"
    "Download Rate: ${G_DOWNLOAD_RATE_KB} kB/s<br>\r\n"
    "Upload Rate: ${G_UPLOAD_RATE_KB} kB/s<br>\r\n"
    "Running Tasks: ${RUNNING_TASK_NUM}<br>\r\n"
    "Total Tasks: ${TOTAL_TASK_NUM}<br>\r\n"
    "<a href=\"/panel/task_add_bt\">Add BT Task</a> | "
    "<a href=\"/panel/task_add_httpftp\">Add Http/Ftp/QMLink/MagnetURI</a><br>\r\n"
    "<table border=\"1\" cellspacing=\"0\" cellpadding=\"2\">\r\n"
    "<tr><th>Type</th><th>Name</th><th>State</th><th>Action</th><th>Size</th><th>Progress</th>"
    "<th>Down Rate</th><th>Up Rate</th><th>Delete Task</th></tr>\r\n"
    "${TBODY_TASKLIST}"
    "</table>\r\n"
    "</body>\r\n</html>";

// One row for task_list, its nine cells in the order of that table's headings. TASK_ID occurs four
// times and TASK_ACTION twice, so filling must replace every occurrence. The action is both query
// value and link text: with id 7 and action stop the link is /panel/task_action?id=7&action=stop
// and reads "stop". Returning the result of confirm() makes Cancel stop the browser from following
// the delete link.
const char* const task_list_row =
    "<tr><td>${TASK_TYPE}</td>"
    "<td><a href=\"/panel/task_detail?id=${TASK_ID}\">${TASK_NAME}</a></td>"
    "<td>${TASK_STATE}</td>"
    "<td><a href=\"/panel/task_action?id=${TASK_ID}&action=${TASK_ACTION}\">${TASK_ACTION}</a></td>"
    "<td>${TASK_SIZE}</td><td>${TASK_PROGRESS}</td><td>${TASK_DOWNSPEED}</td><td>${TASK_UPSPEED}</td>"
    "<td><a href=\"/panel/task_delete?id=${TASK_ID}&action=delete_task\" "
    "onclick=\"return confirm('Delete Task?')\">delete</a>/"
    "<a href=\"/panel/task_delete?id=${TASK_ID}&action=delete_all\" "
    "onclick=\"return confirm('Delete Task and Downloaded Files?')\">incl files</a></td></tr>\r\n";

// Writes out its own navigation because QV_PANEL_NAV already ends in line breaks, and the task's
// name has to follow on the same line. The four TASK_DETAIL parts stand directly in the body, so
// each value must bring the markup it needs, including a table around any summary rows.
const char* const task_detail = QV_PANEL_HEAD
    "<a href=\"/panel/\">Home</a>\r\n>\r\n<a href=\"/panel/task_list\">Tasks</a>\r\n>\r\n"
    "<a href=\"/panel/task_detail?id=${TASK_ID}\">${TASK_NAME}</a>\r\n<br><br>\r\n"
    "${TASK_DETAIL_TAB_LIST}<br>\r\n"
    "${TASK_DETAIL_STATUS}\r\n"
    "${TASK_DETAIL_ACTION_LIST}\r\n"
    "${TASK_DETAIL_INFO}\r\n"
    "</body>\r\n</html>";

// TBODY_SHARES takes whole rows of three cells, matching the headings.
const char* const http_share_list = QV_PANEL_HEAD QV_PANEL_NAV
    "HTTP Shares<br>\r\n"
    "<table border=\"1\" cellspacing=\"0\" cellpadding=\"2\">\r\n"
    "<tr><th>Name</th><th>Shared</th><th>Average Rate</th></tr>\r\n"
    "${TBODY_SHARES}"
    "</table>\r\n"
    "</body>\r\n</html>";

// Rows without a table element, which the user of this text has to supply. The unit "kB/s" is part
// of the template, so the _KB values must be bare numbers, while the _AUTO values must bring their
// own unit.
const char* const summary_running =
    "<tr><td>Save location</td><td>${T_SAVE_LOCATION}</td></tr>\r\n"
    "<tr><td>Files size</td><td>${T_SEL_SIZE_AUTO} / ${T_SIZE_AUTO}</td></tr>\r\n"
    "<tr><td>Progress</td><td>${T_SELECTION_PERCENT}</td></tr>\r\n"
    "<tr><td>Torrent</td><td>${T_TORRENTFILE}</td></tr>\r\n"
    "<tr><td>InfoHash</td><td>${T_INFOHASH} (piece size: ${T_PIECE_SIZE_AUTO})</td></tr>\r\n"
    "<tr><td>Comment</td><td>${T_COMMENT}</td></tr>\r\n"
    "<tr><td>Connections</td><td>${T_CONNECTED_PEERS} peers, ${T_CONNECTED_SEEDS} seeds, "
    "${T_CONNECTING_PEERS} connecting</td></tr>\r\n"
    "<tr><td>Download Rate</td><td>${T_DOWNLOAD_RATE_KB} kB/s (average ${T_AVERAGE_DOWNLOAD_RATE_KB} kB/s)</td></tr>\r\n"
    "<tr><td>Upload Rate</td><td>${T_UPLOAD_RATE_KB} kB/s (average ${T_AVERAGE_UPLOAD_RATE_KB} kB/s)</td></tr>\r\n"
    "<tr><td>Created time</td><td>${T_CREATE_TIME}</td></tr>\r\n"
    "<tr><td>Finish time</td><td>${T_FINISH_TIME}</td></tr>\r\n"
    "<tr><td>Time elapsed</td><td>${T_TIME_ELAPSED} (downloading ${T_TIME_DL_ELAPSED})</td></tr>\r\n"
    "<tr><td>Downloaded</td><td>${T_DOWNLOADED_AUTO} (total ${T_ALL_DOWNLOADED_AUTO})</td></tr>\r\n"
    "<tr><td>Uploaded</td><td>${T_UPLOADED_AUTO} (total ${T_ALL_UPLOADED_AUTO})</td></tr>\r\n";

// The running summary without its connection and two rate rows. Progress is filled from
// T_PROGRESS_PERCENT here, not T_SELECTION_PERCENT, so code that fills both summaries needs both
// names.
const char* const summary_stopped =
    "<tr><td>Save location</td><td>${T_SAVE_LOCATION}</td></tr>\r\n"
    "<tr><td>Files size</td><td>${T_SEL_SIZE_AUTO} / ${T_SIZE_AUTO}</td></tr>\r\n"
    "<tr><td>Progress</td><td>${T_PROGRESS_PERCENT}</td></tr>\r\n"
    "<tr><td>Torrent</td><td>${T_TORRENTFILE}</td></tr>\r\n"
    "<tr><td>InfoHash</td><td>${T_INFOHASH} (piece size: ${T_PIECE_SIZE_AUTO})</td></tr>\r\n"
    "<tr><td>Comment</td><td>${T_COMMENT}</td></tr>\r\n"
    "<tr><td>Created time</td><td>${T_CREATE_TIME}</td></tr>\r\n"
    "<tr><td>Finish time</td><td>${T_FINISH_TIME}</td></tr>\r\n"
    "<tr><td>Time elapsed</td><td>${T_TIME_ELAPSED} (downloading ${T_TIME_DL_ELAPSED})</td></tr>\r\n"
    "<tr><td>Downloaded</td><td>${T_DOWNLOADED_AUTO} (total ${T_ALL_DOWNLOADED_AUTO})</td></tr>\r\n"
    "<tr><td>Uploaded</td><td>${T_UPLOADED_AUTO} (total ${T_ALL_UPLOADED_AUTO})</td></tr>\r\n";

// The multipart encoding is required: with a form's default encoding the browser would send the
// torrent's file name but not its contents. DEFAULT_SAVE_PATH lands inside a double-quoted
// attribute, where a quote character in the value would end it early.
const char* const add_bt_form = QV_PANEL_HEAD QV_PANEL_NAV
    "<form action=\"/panel/task_add_bt_result\" method=\"post\" enctype=\"multipart/form-data\">\r\n"
    "Torrent file: <input type=\"file\" name=\"torrent_file\"><br>\r\n"
    "Save path: <input type=\"text\" name=\"save_path\" size=\"60\" value=\"${DEFAULT_SAVE_PATH}\"><br>\r\n"
    "<input type=\"submit\" value=\"Add Task\">\r\n"
    "</form>\r\n"
    "</body>\r\n</html>";

// A browser sends neither disabled fields nor unticked boxes, so the limit, user name and password
// arrive only when their box is ticked: a ticked limit of 200 gives checkboxSpeedLimit=on and
// textSpeedLimit=200. qvLoad clears both boxes, whose ticks a browser may restore on reload, and
// then lets qvSync disable the fields to match. It is called after the form because the form must
// exist by then.
const char* const add_httpftp_form = QV_PANEL_HEAD QV_PANEL_NAV
    "<script type=\"text/javascript\">\r\n"
    "function qvSync() {\r\n"
    "  var f = document.forms['add_link'];\r\n"
    "  f.textSpeedLimit.disabled = !f.checkboxSpeedLimit.checked;\r\n"
    "  f.textUsername.disabled = !f.checkboxNeedUsernameAndPassword.checked;\r\n"
    "  f.textPassword.disabled = !f.checkboxNeedUsernameAndPassword.checked;\r\n"
    "}\r\n"
    "function qvLoad() {\r\n"
    "  var f = document.forms['add_link'];\r\n"
    "  f.checkboxSpeedLimit.checked = false;\r\n"
    "  f.checkboxNeedUsernameAndPassword.checked = false;\r\n"
    "  qvSync();\r\n"
    "}\r\n"
    "</script>\r\n"
    "<form name=\"add_link\" action=\"/panel/task_add_httpftp_result\" method=\"post\">\r\n"
    "URL: <input type=\"text\" name=\"url\" size=\"80\"><br>\r\n"
    "Save path: <input type=\"text\" name=\"save_path\" size=\"60\" value=\"${DEFAULT_SAVE_PATH}\"><br>\r\n"
    "Connections: <input type=\"text\" name=\"connection\" size=\"4\" value=\"5\"><br>\r\n"
    "Refer page: <input type=\"text\" name=\"ReferPage\" size=\"60\"><br>\r\n"
    "<input type=\"checkbox\" name=\"checkboxSpeedLimit\" onclick=\"qvSync()\">Speed limit: "
    "<input type=\"text\" name=\"textSpeedLimit\" size=\"6\" value=\"0\"> kB/s<br>\r\n"
    "<input type=\"checkbox\" name=\"checkboxNeedUsernameAndPassword\" onclick=\"qvSync()\">"
    "User name: <input type=\"text\" name=\"textUsername\" autocomplete=\"off\"> "
    "Password: <input type=\"password\" name=\"textPassword\" autocomplete=\"new-password\"><br>\r\n"
    "<input type=\"submit\" value=\"Add Task\">\r\n"
    "</form>\r\n"
    "<script type=\"text/javascript\">qvLoad();</script>\r\n"
    "</body>\r\n</html>";

// TASK_ADD_RESULT is placed straight into the body; the link above it leads back to the form for
// another torrent.
const char* const add_bt_result = QV_PANEL_HEAD QV_PANEL_NAV
    "<a href=\"/panel/task_add_bt\">Add BT Task</a><br>\r\n"
    "${TASK_ADD_RESULT}\r\n"
    "</body>\r\n</html>";

// Same layout as add_bt_result, but leading back to the link form.
const char* const add_httpftp_result = QV_PANEL_HEAD QV_PANEL_NAV
    "<a href=\"/panel/task_add_httpftp\">Add Http/Ftp/QMLink/MagnetURI</a><br>\r\n"
    "${TASK_ADD_RESULT}\r\n"
    "</body>\r\n</html>";

}  // namespace Core_RemoteAccess::templates
